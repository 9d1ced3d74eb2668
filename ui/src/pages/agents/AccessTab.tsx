import { useQuery } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { Card } from "../../components/Card";
import { CodeBox } from "../../components/CodeBox";
import { Icon } from "../../components/Icon";
import { ListTable } from "../../components/ListTable";
import { useConfirmedAction } from "../../components/useConfirmedAction";
import { AccessRequestsPanel } from "../../header/AccessRequests";
import { useAction } from "../../lib/actions";
import { errorText } from "../../lib/api";
import { showToast } from "../../lib/notifications";
import { queries } from "../../lib/queries";
import { activeTokens, ALL_DOMAINS, domainListId, isPendingApproval, withAddedDomain, type AgentScopeRow, type AgentToken } from "./access";

const code = (text: string) => <code className="rounded bg-base px-1 font-mono text-xs">{text}</code>;

function AgentTokensCard() {
  const tokensQuery = useQuery(queries.agentTokens());
  const create = useAction("createAgentToken");
  const revoke = useConfirmedAction("revokeAgentToken");
  const [agentId, setAgentId] = useState("");
  const [label, setLabel] = useState("");
  const [minted, setMinted] = useState<string | null>(null);
  const tokens = activeTokens(Array.isArray(tokensQuery.data) ? (tokensQuery.data as AgentToken[]) : []);

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    const id = agentId.trim();
    if (id === "") {
      showToast("Enter an agent id to mint a token for.", "error");
      return;
    }
    const name = label.trim();
    create.mutate([id, name === "" ? null : name], {
      onSuccess: (token) => {
        setMinted(token);
        setAgentId("");
        setLabel("");
      },
      onError: (err) => showToast(`Failed to create token: ${errorText(err)}`, "error"),
    });
  };
  const onRevoke = (token: AgentToken) =>
    revoke.run(
      {
        title: "Revoke token?",
        message: `Revoke the token "${token.label ?? token.agent_id}"? Any agent using it will lose access immediately.`,
        okLabel: "Revoke",
      },
      [token.token_id],
      "Token revoked.",
      "Failed to revoke token",
    );

  return (
    <Card>
      <h2 className="mb-1 font-semibold text-accent-blue">Agents &amp; Tokens</h2>
      <p className="mb-3 text-sm text-ink-muted">
        Mint a bearer token to give a specific remote agent a stable, individually-revocable identity — send it as an{" "}
        {code("Authorization: Bearer <token>")} header. No agent is granted access on its own — one with a token, one on this computer or one with
        the pairing code alike shows up "Pending approval" in Agents &amp; Access below until you approve it.{" "}
        <b>A token also locks that agent id to itself:</b> once one has been minted, a request that merely announces the name (any local
        process can do that, or any LAN client with the pairing code) is refused — only the token proves it. Revoking the token cuts the
        agent off but keeps the name locked; removing the agent from Agents &amp; Access releases it. Agents without a token are identified
        by the name they announce, so keep sensitive fact domains for token-protected agents.
      </p>
      {minted !== null ? (
        <CodeBox code={minted} copiedText="Token copied." onDismiss={() => setMinted(null)} testId="minted-token" className="mb-3">
          Copy this token now — it won't be shown again.
        </CodeBox>
      ) : null}
      <form className="mb-3 flex flex-wrap items-end gap-2" onSubmit={onSubmit}>
        <label className="text-sm">
          Agent id
          <input className="text-field block" placeholder="e.g. laptop-claude-code" value={agentId} onChange={(e) => setAgentId(e.target.value)} />
        </label>
        <label className="text-sm">
          Label (optional)
          <input className="text-field block" placeholder="e.g. work laptop" value={label} onChange={(e) => setLabel(e.target.value)} />
        </label>
        <button type="submit" className="btn-primary" disabled={create.isPending}>
          + New token
        </button>
      </form>
      <ListTable
        label="Tokens"
        headings={["Agent", "Label", "Created", "Last used", ""]}
        empty="No tokens minted yet."
        isEmpty={tokens.length === 0}
      >
        {tokens.map((t) => (
          <tr key={t.token_id} className="border-t border-border">
            <td className="px-2 py-1">{t.agent_id}</td>
            <td className="px-2 py-1">{t.label ?? "—"}</td>
            <td className="px-2 py-1">{t.created_at}</td>
            <td className="px-2 py-1">{t.last_used_at ?? "never"}</td>
            <td className="px-2 py-1 text-right">
              <button type="button" className="btn-danger" disabled={revoke.isPending} onClick={() => void onRevoke(t)}>
                Revoke
              </button>
            </td>
          </tr>
        ))}
      </ListTable>
    </Card>
  );
}

function FactDomainGrants({ row, known }: { row: AgentScopeRow; known: string[] }) {
  const change = useAction("setAgentFactDomains");
  const [typed, setTyped] = useState("");
  const granted = row.fact_domains ?? [];
  const send = (domains: string[]) =>
    change.mutate([row.agent_id, domains], {
      onError: (err) => showToast(`Couldn’t update fact domains: ${errorText(err)}`, "error"),
    });
  const add = () => {
    const next = withAddedDomain(granted, typed);
    setTyped("");
    if (next) send(next);
  };
  const listId = domainListId(row.agent_id);
  const suggestions = known.filter((d) => !granted.includes(d));
  return (
    <div className="min-w-[11rem]">
      <div className="mb-1 flex flex-wrap gap-1">
        {granted.length === 0 ? <span className="text-xs text-ink-faint">none</span> : null}
        {granted.map((d) => (
          <span key={d} className="badge inline-flex items-center gap-1 text-xs">
            {d === ALL_DOMAINS ? "all domains" : d}
            <button
              type="button"
              aria-label={`Revoke ${d}`}
              disabled={change.isPending}
              onClick={() => send(granted.filter((g) => g !== d))}
            >
              ×
            </button>
          </span>
        ))}
      </div>
      <div className="flex items-center gap-1">
        <input
          className="text-field w-28 px-1 py-0.5 text-xs"
          placeholder="add domain"
          aria-label={`Grant ${row.agent_id} a fact domain`}
          list={listId}
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              add();
            }
          }}
        />
        <datalist id={listId}>
          {suggestions.map((d) => (
            <option key={d} value={d} />
          ))}
        </datalist>
        <button type="button" className="btn-secondary px-2 py-0.5 text-xs" disabled={change.isPending || typed.trim() === ""} onClick={add}>
          Add
        </button>
        {!granted.includes(ALL_DOMAINS) ? (
          <button
            type="button"
            className="btn-secondary px-2 py-0.5 text-xs"
            title="Grant every fact domain, including any created later"
            disabled={change.isPending}
            onClick={() => send([ALL_DOMAINS])}
          >
            All
          </button>
        ) : null}
      </div>
    </div>
  );
}

type Flag = "profile_scope" | "communication_scope" | "full_rw_scope";

function AgentScopesCard() {
  const rowsQuery = useQuery(queries.agentScopes());
  const domainsQuery = useQuery(queries.factDomains());
  const update = useAction("updateAgentScope");
  const remove = useConfirmedAction("deleteAgentScope");
  const rows = Array.isArray(rowsQuery.data) ? (rowsQuery.data as AgentScopeRow[]) : [];
  const known = Array.isArray(domainsQuery.data) ? domainsQuery.data : [];

  const setFlag = (row: AgentScopeRow, flag: Flag, value: boolean) => {
    const next = { profile_scope: row.profile_scope, communication_scope: row.communication_scope, full_rw_scope: row.full_rw_scope, [flag]: value };
    update.mutate([row.agent_id, next.profile_scope, next.communication_scope, next.full_rw_scope]);
  };
  const onRemove = (row: AgentScopeRow) => {
    const protectedPart = row.token_protected ? " Its tokens are deleted too, so the name is no longer protected: anything can claim it again." : "";
    return remove.run(
      {
        title: "Remove agent?",
        message: `Remove "${row.agent_id}" from this list? This doesn't block it — if it connects again, it'll show up as a fresh "Pending approval" entry, same as any other new agent.${protectedPart} To deny an agent while still recognizing it, uncheck all three boxes instead of removing it.`,
        okLabel: "Remove",
      },
      [row.agent_id],
      `Removed "${row.agent_id}".`,
      "Failed to remove agent",
    );
  };
  const box = (row: AgentScopeRow, flag: Flag, name: string) => (
    <td className="px-2 py-2 text-center">
      <input
        type="checkbox"
        aria-label={`${name} for ${row.agent_id}`}
        checked={row[flag]}
        disabled={update.isPending}
        onChange={(e) => setFlag(row, flag, e.target.checked)}
      />
    </td>
  );

  return (
    <Card>
      <h2 className="mb-1 font-semibold text-accent-blue">Agents &amp; Access</h2>
      <p className="mb-3 text-sm text-ink-muted">
        A never-before-seen agent gets no access at all — it shows up here "Pending approval" until you check a box for it, whether it
        connected directly or authenticated with a token minted in Agents &amp; Tokens above. Already-granted agents from before this list
        existed keep working unchanged. Check boxes to grant what an agent can do — a denied call returns an error the agent (or you) will
        see immediately. The "Agent" name comes from what the client identifies itself as; a generic-looking name like {code("node")} means
        the client didn't send a more specific one — use the "last seen from" address underneath to tell different generically-named
        clients apart. <b>Fact domains</b> are separate from these boxes: an agent sees and can propose facts only in the domains listed for
        it (none by default, even with Full Read/Write) — grant {code("career")} to a résumé agent and it never sees {code("health")}.
      </p>
      <ListTable
        label="Agents"
        headings={["Agent", "Profile", "Communication", "Full Read/Write", "Fact domains", "Granted", ""]}
        empty="No agent has connected yet — this list fills in once one does."
        isEmpty={rows.length === 0}
      >
        {rows.map((row) => (
          <tr key={row.agent_id} className="border-t border-border align-top" data-testid="scope-row">
            <td className="px-2 py-2">
              <div className="flex flex-wrap items-center gap-1">
                <span className="font-semibold">{row.agent_id}</span>
                {isPendingApproval(row) ? (
                  <span
                    className="rounded-full bg-amber-500/20 px-2 text-xs text-amber-300"
                    title="No scopes have been granted yet — check a box above to approve it."
                  >
                    Pending approval
                  </span>
                ) : null}
                {row.token_protected ? (
                  <span
                    className="inline-flex items-center gap-1 rounded-full bg-accent-blue/20 px-2 text-xs text-accent-blue"
                    title="A token has been minted for this agent. Requests must present it (Authorization: Bearer …); a request that only claims this name is refused."
                  >
                    <Icon name="lock" size="xs" />
                    token required
                  </span>
                ) : null}
              </div>
              {row.last_seen_ip ? (
                <div className="text-xs text-ink-faint">
                  last seen from {row.last_seen_ip}
                  {row.last_seen_at ? ` at ${row.last_seen_at}` : ""}
                </div>
              ) : null}
            </td>
            {box(row, "profile_scope", "Profile")}
            {box(row, "communication_scope", "Communication")}
            {box(row, "full_rw_scope", "Full Read/Write")}
            <td className="px-2 py-2">
              <FactDomainGrants row={row} known={known} />
            </td>
            <td className="px-2 py-2 text-xs">{row.granted_at}</td>
            <td className="px-2 py-2 text-right">
              <button type="button" className="btn-danger" disabled={remove.isPending} onClick={() => void onRemove(row)}>
                Remove
              </button>
            </td>
          </tr>
        ))}
      </ListTable>
    </Card>
  );
}

export function AccessTab() {
  return (
    <div className="flex flex-col gap-6">
      <AccessRequestsPanel />
      <AgentTokensCard />
      <AgentScopesCard />
    </div>
  );
}
