import { useQuery } from "@tanstack/react-query";
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { Card } from "../../components/Card";
import { useOneAtATime } from "../../components/useOneAtATime";
import { useAction } from "../../lib/actions";
import { dialogs } from "../../shell/adapter";
import { errorText } from "../../lib/api";
import { appState } from "../../lib/appState";
import { useDocumentVisible } from "../../lib/documentVisible";
import { showToast } from "../../lib/notifications";
import { queries } from "../../lib/queries";
import { useStore } from "../../lib/store";
import { isRetired, retirementStatus } from "../../lib/updates";
import { OneClickConnect } from "./OneClickConnect";
import { ConfigCard } from "./ConfigCard";
import {
  bridgeServerConfig,
  codexConfig,
  connectionAddresses,
  connectorEndpoints,
  groupLabels,
  LOOPBACK,
  urlServerConfig,
  type AddressGroup,
  type SetupInfo,
} from "./connect";
import { useCopyWithFeedback } from "./copy";

// The files the one-click connect writes, as the back end reports them; the
// same places on this system until it has answered.
const fallbackConfigPaths: Record<string, string> = {
  cursor: "~/.cursor/mcp.json",
  claude_desktop: "~/.config/Claude/claude_desktop_config.json",
};
function configPathOf(agents: unknown, id: string): string {
  const found = Array.isArray(agents) ? agents.find((a) => a && typeof a === "object" && (a as { id?: unknown }).id === id) : undefined;
  const path = (found as { config_path?: unknown } | undefined)?.config_path;
  return typeof path === "string" && path !== "" ? path : fallbackConfigPaths[id];
}

const Code = ({ children }: { children: ReactNode }) => <code className="rounded bg-base px-1 font-mono text-xs">{children}</code>;

function Labelled({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="min-w-0">
      <div className="text-xs text-ink-faint">{label}</div>
      <div className="break-all font-mono text-sm">{children}</div>
    </div>
  );
}

export function ConnectTab({ onStart, onStop, stopping = false }: { onStart: () => void; onStop: () => void; stopping?: boolean }) {
  const asking = useOneAtATime();
  const { mcpServerStatus, mcpPort } = useStore(appState);
  const retired = isRetired(useStore(retirementStatus));
  const visible = useDocumentVisible();
  const infoQuery = useQuery({ ...queries.mcpSetupInfo(), refetchInterval: visible ? 15_000 : false });
  const codeQuery = useQuery(queries.mcpPairingCode());
  const agentsQuery = useQuery(queries.detectedAgents());
  const lan = useAction("setMcpLanAccess");
  const regenerate = useAction("regenerateMcpPairingCode");
  const pairingCopy = useCopyWithFeedback();
  const [host, setHost] = useState(LOOPBACK);

  const info = infoQuery.data as SetupInfo | undefined;
  const options = useMemo(() => connectionAddresses(info), [info]);
  useEffect(() => {
    if (!options.some((o) => o.host === host)) setHost(options[0].host);
  }, [options, host]);
  const selected = options.find((o) => o.host === host) ?? options[0];
  const port = typeof info?.port === "number" ? info.port : mcpPort;
  const code = typeof codeQuery.data === "string" ? codeQuery.data : null;
  const ends = connectorEndpoints(selected.host, port, code);
  const lanOn = info?.lan_access === true;
  const local = selected.host === LOOPBACK;

  const changeLan = async () => {
    const enable = !lanOn;
    const yes = await dialogs.ask({
      title: enable ? "Allow network access?" : "Turn off network access?",
      message: enable
        ? "Other devices on your network will be able to use the AI tool connector (they still need the pairing code)."
        : "Only this computer will be able to use the AI tool connector. An agent on another device will stop working and be told to ask you to turn network access back on.",
      kind: "warning",
      okLabel: enable ? "Allow" : "Turn off",
      cancelLabel: "Cancel",
    });
    if (!yes) return;
    lan.mutate([enable], {
      onSuccess: () => showToast(enable ? "Network access turned on." : "Network access turned off.", "success"),
      onError: (err) => showToast(`Could not change network access: ${errorText(err)}`, "error"),
    });
  };

  const regenerateCode = async () => {
    const yes = await dialogs.ask({
      title: "Regenerate pairing code?",
      message:
        "This invalidates the current pairing code. Any agent already configured with it (on another device, or over LAN) will need the new one before it can connect again.",
      kind: "warning",
      okLabel: "Regenerate",
      cancelLabel: "Cancel",
    });
    if (!yes) return;
    regenerate.mutate([], {
      onSuccess: () => showToast("Pairing code regenerated.", "success"),
      onError: (err) => showToast(`Failed to regenerate pairing code: ${errorText(err)}`, "error"),
    });
  };

  const hint =
    selected.group === "computer"
      ? "Best for Cursor, Claude Desktop, and other agents running on this computer."
      : selected.group === "virtual"
        ? "Virtual adapter — only use if you know another device routes through this network."
        : "Use when an agent on another device (phone, tablet, or another PC) must reach Rodazavur Adure over your LAN. Requires the pairing code below.";
  const groups = (["computer", "lan", "virtual"] as AddressGroup[]).filter((g) => options.some((o) => o.group === g));
  const cursorPath = configPathOf(agentsQuery.data, "cursor");
  const claudePath = configPathOf(agentsQuery.data, "claude_desktop");

  return (
    <div className="flex flex-col gap-6">
      {infoQuery.isError ? (
        <div className="rounded-md border border-accent-red/50 bg-alert-bg p-3 text-sm text-alert-ink">
          Could not read network info: {errorText(infoQuery.error)}
        </div>
      ) : null}
      {mcpServerStatus === "stopped" ? (
        <div className="flex flex-wrap items-center gap-3 rounded-md border border-accent-orange/50 bg-warn-bg p-3 text-sm text-warn-ink">
          <span className="flex-1">
            The AI tool connector isn't running. Start it before connecting agents.
            {retired ? " This version has been retired, so the connector cannot start. Update Rodazavur Adure." : null}
          </span>
          <button type="button" className="btn-primary" disabled={retired} onClick={onStart}>
            Start Connector
          </button>
        </div>
      ) : null}
      {info ? (
        <>
          <Card>
            <div className="mb-3 flex items-center justify-between gap-3">
              <h2 className="font-semibold text-accent-blue">Live connection info</h2>
              <button type="button" className="btn-secondary" onClick={() => void infoQuery.refetch()}>
                Refresh IPs
              </button>
            </div>
            <label className="mb-1 block text-sm" htmlFor="connection-address">
              Connection address
            </label>
            <select id="connection-address" className="text-field w-full" value={selected.host} onChange={(e) => setHost(e.target.value)}>
              {groups.map((g) => (
                <optgroup key={g} label={groupLabels[g]}>
                  {options
                    .filter((o) => o.group === g)
                    .map((o) => (
                      <option key={o.host} value={o.host}>
                        {o.label}
                      </option>
                    ))}
                </optgroup>
              ))}
            </select>
            <p className="mt-1 text-xs text-ink-faint">{hint}</p>
            <div className="mt-4 grid gap-3 md:grid-cols-2">
              <Labelled label="Connector status">
                {mcpServerStatus === "running" ? (
                  <span>
                    <b className="text-accent-green">Running on port {port}</b>{" "}
                    <button type="button" className="btn-secondary px-2 py-0.5 text-xs" disabled={stopping} onClick={onStop}>
                      Turn off
                    </button>
                  </span>
                ) : (
                  <span className="text-accent-orange">Stopped</span>
                )}
              </Labelled>
              <Labelled label="Computer name">{info.hostname ?? ""}</Labelled>
              <Labelled label="Base URL">{ends.base}</Labelled>
              <Labelled label="Streamable HTTP (Cursor)">{ends.streamable_http}</Labelled>
              <Labelled label="SSE endpoint">{ends.sse}</Labelled>
              <Labelled label="Health check">{ends.health}</Labelled>
            </div>
            <p className="mt-3 text-xs text-ink-faint">
              {lanOn ? (
                <>
                  Rodazavur Adure binds to <Code>0.0.0.0:{port}</Code> (all interfaces), but only callers on this computer are trusted
                  automatically. Windows Firewall may prompt the first time — allow access on private networks.
                </>
              ) : (
                <>
                  Rodazavur Adure listens on <Code>0.0.0.0:{port}</Code> but only lets this computer use it. A request from another device is
                  refused with a message saying how to get access.
                </>
              )}
            </p>
            {lanOn ? (
              <div className="mt-3 rounded-md border border-accent-orange/50 bg-warn-bg p-3 text-sm text-warn-ink">
                <p>
                  Pairing code — with network access on, any request from another device (a phone, another PC, or an agent like Tolvar
                  reaching Rodazavur Adure over the network) needs this. Pick a LAN address above to have it added to the config blocks below as{" "}
                  <Code>?pairing_code=...</Code>, or send it as an <Code>X-Vellumark-Pairing-Code</Code> header.
                </p>
                <div className="mt-2 flex flex-wrap items-center gap-2">
                  <span className="font-mono" data-testid="pairing-code">
                    {code ?? "Loading…"}
                  </span>
                  <button type="button" className="btn-secondary" disabled={code === null} onClick={() => code && void pairingCopy.copy(code)}>
                    {pairingCopy.label}
                  </button>
                  <button type="button" className="btn-secondary" disabled={regenerate.isPending || asking.running} onClick={() => asking.run(regenerateCode)}>
                    Regenerate
                  </button>
                </div>
              </div>
            ) : null}
          </Card>
          <Card>
            <h2 className="mb-2 font-semibold text-accent-blue">Network access</h2>
            <p className="mb-3 text-sm text-ink-muted">
              {lanOn
                ? "Other devices on your network can reach the connector, using the pairing code. Turn this off unless you need it: anyone on the same network can try to connect."
                : "Only this computer can use the connector. Agents on this PC (Claude Desktop, Cursor and similar) are unaffected, and an agent on another device is told to ask you to allow network access. Turn this on only if an agent on another device (a phone, a tablet, another PC) must connect over your network."}
            </p>
            <button
              type="button"
              className={lanOn ? "btn-secondary" : "btn-primary"}
              disabled={lan.isPending || asking.running || (retired && !lanOn)}
              onClick={() => asking.run(changeLan)}
            >
              {lanOn ? "Turn off network access" : "Allow network access"}
            </button>
          </Card>
          <OneClickConnect streamableHttp={ends.streamable_http} sse={ends.sse} />
          <div>
            <h2 className="font-semibold text-accent-blue">Copy-paste agent configs</h2>
            <p className="mb-3 text-sm text-ink-faint">
              Manual fallback for the one-click connect above — use these for clients it doesn't cover, or if you'd rather edit the file
              yourself.
            </p>
            <div className="flex flex-col gap-4">
              <ConfigCard
                title="Cursor — Streamable HTTP"
                description="Best option for Cursor. Add this to Cursor's config file, fully quit Cursor, then re-open and enable the server under Settings → Tools & MCP."
                path={cursorPath}
                config={urlServerConfig(ends.streamable_http)}
                notes={[
                  local ? "Recommended when Cursor runs on this PC." : "Use when Cursor on another machine points at this Rodazavur Adure instance.",
                  "Debug connection issues: Cursor → Output → MCP Logs",
                ]}
              />
              <ConfigCard
                title="Claude Desktop — stdio bridge"
                description="Claude Desktop can't connect to a URL directly — the mcp-remote bridge connects it to Rodazavur Adure's server instead."
                path={claudePath}
                config={bridgeServerConfig(ends.sse)}
                notes={["Requires Node.js / npx on your PATH", "Fully quit and restart Claude Desktop after editing the config"]}
              />
              <ConfigCard
                title="Cursor fallback — mcp-remote bridge"
                description="Use if direct Streamable HTTP URL connection fails in Cursor."
                path={cursorPath}
                config={bridgeServerConfig(ends.sse)}
              />
              <ConfigCard
                title="Tolvar / SSE clients"
                description="Connect to the SSE URL below. The server assigns a session and routes tool calls over HTTP."
                config={`SSE URL: ${ends.sse}\n\nLegacy JSON-RPC POST: ${ends.legacy_rpc}`}
                notes={[
                  local
                    ? "For LAN/mobile clients, switch the address selector to your Wi‑Fi IP."
                    : "The other device must be on the same LAN (or VPN) as this PC.",
                ]}
              />
              <ConfigCard
                title="ChatGPT desktop"
                description="ChatGPT desktop shares its config with the Codex CLI and IDE extension. Add this table to the file, then fully quit and reopen ChatGPT — it only reads the file at startup."
                path="~/.codex/config.toml"
                config={codexConfig(ends.streamable_http)}
                notes={["Equivalent CLI command: codex mcp add rodazavur-adure --url <the URL above>"]}
              />
            </div>
          </div>
        </>
      ) : null}
      <Card>
        <h2 className="mb-2 font-semibold text-accent-blue">Troubleshooting</h2>
        <ul className="list-disc space-y-1 pl-5 text-sm text-ink-muted">
          <li>Start Rodazavur Adure first, then start or verify the AI tool connector is running (status pill in the top bar).</li>
          <li>Cloud agents cannot reach 127.0.0.1 — only local desktop agents can.</li>
          <li>
            Test health in a browser: <Code>{ends.health}</Code>
          </li>
          <li>If LAN clients cannot connect, check Windows Firewall → Allow an app → Rodazavur Adure.</li>
          <li>Logs: %TEMP%\vellumark_mcp_debug.log</li>
        </ul>
      </Card>
    </div>
  );
}
