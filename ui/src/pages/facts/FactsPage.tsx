import { useQuery } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { Card } from "../../components/Card";
import { EmptyState } from "../../components/EmptyState";
import { PageHeader } from "../../components/PageHeader";
import { runAction, useAction } from "../../lib/actions";
import { errorText } from "../../lib/api";
import { showToast } from "../../lib/notifications";
import { queries } from "../../lib/queries";
import { clearSearch, searchState } from "../../lib/search";
import { useStore } from "../../lib/store";
import type { FactEdits } from "../../lib/types";
import { chosenChip, plainChip } from "../tasks/statusStyle";
import { DisputeCard } from "./DisputeCard";
import { FactCard, type FactCardActions } from "./FactCard";
import { FactEditDialog } from "./FactEditDialog";
import { FactMoveDialog } from "./FactMoveDialog";
import { FactsFileDialog } from "./FactsFileDialog";
import { SeedFactsCard } from "./SeedFactsCard";
import {
  asFacts,
  bulkMessage,
  disputeGroups,
  domainsOf,
  duplicateGroups,
  factTabs,
  movedMessage,
  runInOrder,
  shownFacts,
  sourceGroups,
  tabBadge,
  type Fact,
  type FactTab,
} from "./factList";

const emptyTexts: Record<FactTab, [string, string]> = {
  pending: [
    "Nothing waiting for review",
    "When a connected agent calls propose_fact — for example while putting together a resume or a form — its proposals land here. Agents can’t use a fact until you confirm it.",
  ],
  disputes: [
    "No disputes",
    "When two of your documents disagree (different dates, titles or numbers) the agent proposes both versions and they appear here side by side, for you to pick the right one.",
  ],
  confirmed: [
    "No confirmed facts yet",
    "Confirmed facts are what agents build resumes, forms and summaries from, instead of copying earlier generated documents.",
  ],
  rejected: ["Nothing rejected", "Facts you reject stay here so an agent that proposes them again is told you already said no."],
};

export function FactsPage() {
  const [tab, setTab] = useState<FactTab>("pending");
  const [domain, setDomain] = useState("");
  const [editing, setEditing] = useState<{ fact: Fact; dispute: boolean } | null>(null);
  const [armed, setArmed] = useState<string | null>(null);
  const [seedShown, setSeedShown] = useState(false);
  const [moving, setMoving] = useState<Fact | null>(null);
  const [fileOpen, setFileOpen] = useState(false);
  const [bulkRunning, setBulkRunning] = useState(false);
  const { searchText } = useStore(searchState);
  const typed = searchText.trim();
  const search = typed.toLowerCase();

  const list = useQuery(queries.facts());
  const facts = useMemo(() => (list.isError ? [] : asFacts(list.data)), [list.data, list.isError]);
  const confirm = useAction("confirmFact");
  const reject = useAction("rejectFact");
  const restore = useAction("restoreFact");
  const remove = useAction("deleteFact");
  const resolve = useAction("resolveFactDispute");
  const dismiss = useAction("dismissFactDispute");
  const move = useAction("recategorizeFact");

  const domains = useMemo(() => domainsOf(facts), [facts]);
  const shown = useMemo(() => shownFacts(facts, { tab, domain, search }), [facts, tab, domain, search]);
  const disputes = useMemo(() => disputeGroups(facts, domain, search), [facts, domain, search]);

  const attempt = async (run: () => Promise<unknown>, success: string) => {
    try {
      await run();
      showToast(success, "success");
    } catch (err) {
      showToast(`Couldn’t update the fact: ${errorText(err)}`, "error");
    }
  };
  const actions: FactCardActions = {
    confirm: (f) => void attempt(() => confirm.mutateAsync([f.id]), "Fact confirmed."),
    edit: (f) => setEditing({ fact: f, dispute: false }),
    reject: (f) => void attempt(() => reject.mutateAsync([f.id]), "Fact rejected."),
    restore: (f) => void attempt(() => restore.mutateAsync([f.id]), "Moved back to pending review."),
    remove: (f) => {
      setArmed(null);
      void attempt(() => remove.mutateAsync([f.id]), "Fact deleted.");
    },
    move: (f) => setMoving(f),
    showDisputes: () => setTab("disputes"),
    arm: setArmed,
  };
  const kept = "Kept this version; the conflicting ones were rejected.";

  const bulk = async (group: Fact[], verb: "Confirmed" | "Rejected") => {
    setBulkRunning(true);
    try {
      const outcome = await runInOrder(
        group.map((f) => f.id),
        (id) => (verb === "Confirmed" ? runAction("confirmFact", id) : runAction("rejectFact", id)),
      );
      showToast(bulkMessage(verb, group.length, outcome), outcome.error === null ? "success" : "error");
    } finally {
      setBulkRunning(false);
    }
  };
  const saveEdit = async (edits: Required<FactEdits>) => {
    if (!editing) return;
    const { fact, dispute } = editing;
    if (dispute) await attempt(() => resolve.mutateAsync([fact.id, edits]), kept);
    else await attempt(() => confirm.mutateAsync([fact.id, edits]), "Fact confirmed.");
    setEditing(null);
  };
  const saveMove = async (newDomain: string, newKind: string) => {
    if (!moving) return;
    try {
      const result = await move.mutateAsync([moving.id, newDomain, newKind]);
      showToast(movedMessage(newDomain, newKind, result), "success");
      setMoving(null);
    } catch (err) {
      showToast(`Couldn’t move the fact: ${errorText(err)}`, "error");
    }
  };

  const tabInfo = factTabs.find((t) => t.id === tab) ?? factTabs[0];
  const busyBulk = bulkRunning || confirm.isPending || reject.isPending;
  const busyDispute = resolve.isPending || dismiss.isPending || reject.isPending;
  const showSeed = seedShown || (list.isSuccess && facts.length === 0);

  const empty = () => {
    const [title, text] = emptyTexts[tab];
    return (
      <EmptyState
        icon="facts"
        title={typed !== "" ? `No facts match “${typed}”` : domain !== "" ? `No ${tabInfo.label.toLowerCase()} facts in ${domain}` : title}
        description={
          typed !== ""
            ? "Try a different search, or clear it to see matching facts."
            : domain !== ""
              ? "Choose another domain or clear the domain filter to see facts from all domains."
              : text
        }
        action={
          typed !== "" || domain !== "" ? (
            <div className="mt-2 flex gap-2">
              {typed !== "" ? (
                <button type="button" className="btn-secondary" onClick={clearSearch}>
                  Clear search
                </button>
              ) : null}
              {domain !== "" ? (
                <button type="button" className="btn-secondary" onClick={() => setDomain("")}>
                  Clear domain
                </button>
              ) : null}
            </div>
          ) : undefined
        }
      />
    );
  };
  const card = (f: Fact) => <FactCard key={f.id} fact={f} facts={facts} armed={armed === f.id} actions={actions} />;

  let content;
  if (tab === "disputes") {
    content =
      disputes.length === 0
        ? empty()
        : disputes.map((members) => (
            <DisputeCard
              key={members[0].dispute_group}
              members={members}
              busy={busyDispute}
              onKeep={(f) => void attempt(() => resolve.mutateAsync([f.id]), kept)}
              onEditKeep={(f) => setEditing({ fact: f, dispute: true })}
              onReject={actions.reject}
              onDismiss={(first) => void attempt(() => dismiss.mutateAsync([first.id]), "Kept as separate facts.")}
            />
          ));
  } else if (shown.length === 0) {
    content = empty();
  } else if (tab === "pending") {
    content = sourceGroups(shown).map((group, i) => (
      <div key={i} className="mb-4 rounded-lg border border-border p-3" data-testid="source-group">
        <div className="mb-2 flex flex-wrap items-center justify-between gap-2">
          <span className="text-sm font-semibold text-ink">{group.label}</span>
          <div className="flex gap-2">
            <button type="button" className="btn-secondary" disabled={busyBulk} onClick={() => void bulk(group.facts, "Confirmed")}>
              Confirm all ({group.facts.length})
            </button>
            <button type="button" className="btn-secondary" disabled={busyBulk} onClick={() => void bulk(group.facts, "Rejected")}>
              Reject all ({group.facts.length})
            </button>
          </div>
        </div>
        <div className="space-y-2">{group.facts.map(card)}</div>
      </div>
    ));
  } else {
    content = duplicateGroups(shown).map((group) =>
      group.length > 1 ? (
        <div key={group[0].id} className="mb-3 rounded-lg border border-accent-orange/30 p-3" data-testid="duplicate-group">
          <p className="mb-2 text-xs text-accent-orange">{`${group.length} possible duplicates share the same kind and fields`}</p>
          <div className="space-y-2">{group.map(card)}</div>
        </div>
      ) : (
        <div key={group[0].id} className="mb-3">
          {card(group[0])}
        </div>
      ),
    );
  }

  return (
    <div>
      <PageHeader
        title="Facts"
        subtitle="Claims agents have proposed about you. Only facts you confirm are available for building resumes, forms and summaries."
        actions={
          <>
            <button type="button" className="btn-secondary" title="Review or edit your facts in a text editor" onClick={() => setFileOpen(true)}>
              Facts file…
            </button>
            <button type="button" className="btn-secondary" onClick={() => setSeedShown((s) => !s)}>
              Seed from documents
            </button>
            <button type="button" className="btn-secondary" onClick={() => void list.refetch()}>
              Refresh
            </button>
          </>
        }
      />
      {showSeed ? <SeedFactsCard onHide={seedShown ? () => setSeedShown(false) : undefined} /> : null}
      <div className="mb-4 flex flex-wrap items-center gap-2" role="group" aria-label="Fact tabs">
        {factTabs.map((t) => (
          <button
            key={t.id}
            type="button"
            aria-pressed={tab === t.id}
            className={`badge py-1 ${tab === t.id ? chosenChip : plainChip}`}
            onClick={() => setTab(t.id)}
          >
            {tabBadge(facts, t.id, t.label, domain, search)}
          </button>
        ))}
        {domains.length >= 2 ? (
          <select aria-label="Filter by domain" className="text-field w-auto py-0.5" value={domain} onChange={(e) => setDomain(e.target.value)}>
            <option value="">All domains</option>
            {domains.map((d) => (
              <option key={d} value={d}>
                {d}
              </option>
            ))}
          </select>
        ) : null}
      </div>
      <Card>{content}</Card>
      {fileOpen ? <FactsFileDialog onClose={() => setFileOpen(false)} /> : null}
      {moving ? (
        <FactMoveDialog fact={moving} facts={facts} moving={move.isPending} onMove={(d, k) => void saveMove(d, k)} onClose={() => setMoving(null)} />
      ) : null}
      {editing ? (
        <FactEditDialog
          fact={editing.fact}
          disputeMode={editing.dispute}
          saving={confirm.isPending || resolve.isPending}
          onSave={(edits) => void saveEdit(edits)}
          onClose={() => setEditing(null)}
        />
      ) : null}
    </div>
  );
}
