import { Card } from "../../components/Card";
import { FactValues } from "./FactValues";
import { differingNames, sourcesLine, type Fact } from "./factList";

export function DisputeCard({
  members,
  busy,
  onKeep,
  onEditKeep,
  onReject,
  onDismiss,
}: {
  members: Fact[];
  busy: boolean;
  onKeep(fact: Fact): void;
  onEditKeep(fact: Fact): void;
  onReject(fact: Fact): void;
  onDismiss(first: Fact): void;
}) {
  const first = members[0];
  const differs = differingNames(members);
  return (
    <Card accent="orange" className="mb-3">
      <div data-testid="dispute-card">
        <div className="flex flex-wrap items-center gap-2 text-xs text-ink-faint">
          <span className="badge border-accent-orange/60 text-accent-orange">sources disagree</span>
          <span className="badge border-border">{first.domain}</span>
          <span>
            {first.kind}
            {differs.length > 0 ? ` · differs in: ${differs.join(", ")}` : ""}
          </span>
        </div>
        <p className="mt-2 text-sm text-ink-muted">
          These can’t all be right. Pick the version to keep — the others will be rejected — or say they’re not actually in conflict.
        </p>
        <div className="mt-3 grid gap-3 md:grid-cols-2">
          {members.map((m) => {
            const sources = sourcesLine(m);
            return (
              <div key={m.id} className="rounded-md border border-border bg-base p-3" data-testid="dispute-member">
                <div className="text-xs text-ink-faint">{m.status === "user_confirmed" ? `Confirmed · v${m.version}` : "Proposed"}</div>
                <p className="mt-1 text-sm text-ink">{m.statement}</p>
                <FactValues fields={m.fields} highlight={differs} />
                {sources !== "" ? <p className="mt-1 text-xs text-ink-faint">Source: {sources}</p> : null}
                <div className="mt-2 flex flex-wrap gap-2">
                  <button type="button" className="btn-primary" disabled={busy} onClick={() => onKeep(m)}>
                    Keep this one
                  </button>
                  <button type="button" className="btn-secondary" disabled={busy} onClick={() => onEditKeep(m)}>
                    Edit &amp; keep
                  </button>
                  {m.status !== "user_confirmed" ? (
                    <button type="button" className="btn-secondary" disabled={busy} onClick={() => onReject(m)}>
                      Reject
                    </button>
                  ) : null}
                </div>
              </div>
            );
          })}
        </div>
        <button type="button" className="btn-secondary mt-3" disabled={busy} onClick={() => onDismiss(first)}>
          Not a conflict — keep all as separate facts
        </button>
      </div>
    </Card>
  );
}
