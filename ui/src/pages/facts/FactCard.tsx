import { Icon } from "../../components/Icon";
import { showToast } from "../../lib/notifications";
import { FactValues } from "./FactValues";
import { sourcesLine, type Fact } from "./factList";

export interface FactCardActions {
  confirm(fact: Fact): void;
  edit(fact: Fact): void;
  reject(fact: Fact): void;
  restore(fact: Fact): void;
  remove(fact: Fact): void;
  move(fact: Fact): void;
  showDisputes(): void;
  arm(id: string | null): void;
}

async function copyId(id: string) {
  try {
    await navigator.clipboard.writeText(id);
    showToast("Fact ID copied.", "success");
  } catch {
    showToast("Couldn’t copy the fact ID.", "error");
  }
}

export function FactCard({ fact, facts, armed, actions }: { fact: Fact; facts: Fact[]; armed: boolean; actions: FactCardActions }) {
  const parent = fact.parent_id !== null ? (facts.find((f) => f.id === fact.parent_id)?.statement ?? fact.parent_id) : null;
  const sources = sourcesLine(fact);
  return (
    <div className="rounded-md border border-border bg-base p-3" data-testid="fact-card">
      <div className="flex flex-wrap items-center gap-2 text-xs text-ink-faint">
        <span className="badge border-border">{fact.domain}</span>
        <span>{fact.kind}</span>
        <span className="font-mono" title={fact.id}>
          {fact.id.slice(-8)}
        </span>
        <button
          type="button"
          title="Copy full fact ID"
          aria-label={`Copy full ID for fact ${fact.id}`}
          className="hover:text-ink"
          onClick={() => void copyId(fact.id)}
        >
          <Icon name="copy" size="sm" />
        </button>
        {fact.status === "user_confirmed" ? <span>· v{fact.version}</span> : null}
        {fact.disputed ? (
          <button
            type="button"
            className="badge border-accent-orange/60 text-accent-orange"
            title="Another source disagrees with this fact. Resolve it in the Disputes tab."
            onClick={actions.showDisputes}
          >
            disputed
          </button>
        ) : null}
      </div>
      <p className="mt-1 text-sm text-ink">{fact.statement}</p>
      {parent !== null ? <p className="text-xs text-ink-faint">Supersedes: {parent}</p> : null}
      <FactValues fields={fact.fields} />
      {fact.tags.length > 0 ? (
        <div className="mt-1 flex flex-wrap gap-1">
          {fact.tags.map((t) => (
            <span key={t} className="badge border-border text-ink-muted">
              {t}
            </span>
          ))}
        </div>
      ) : null}
      {sources !== "" ? <p className="mt-1 text-xs text-ink-faint">Source: {sources}</p> : null}
      <div className="mt-2 flex flex-wrap gap-2">
        {fact.status === "inferred" ? (
          <>
            <button type="button" className="btn-primary" onClick={() => actions.confirm(fact)}>
              Confirm
            </button>
            <button type="button" className="btn-secondary" onClick={() => actions.edit(fact)}>
              Edit &amp; confirm
            </button>
            <button type="button" className="btn-secondary" onClick={() => actions.reject(fact)}>
              Reject
            </button>
          </>
        ) : null}
        {fact.status === "user_confirmed" ? (
          <>
            <button type="button" className="btn-secondary" onClick={() => actions.edit(fact)}>
              Edit
            </button>
            <button type="button" className="btn-secondary" onClick={() => actions.restore(fact)}>
              Unconfirm
            </button>
            <button type="button" className="btn-secondary" onClick={() => actions.reject(fact)}>
              Reject
            </button>
          </>
        ) : null}
        {fact.status === "rejected" ? (
          <button type="button" className="btn-secondary" onClick={() => actions.restore(fact)}>
            Restore
          </button>
        ) : null}
        {fact.status !== "inferred" ? (
          <button
            type="button"
            className={armed ? "btn-danger" : "btn-secondary"}
            onClick={() => (armed ? actions.remove(fact) : actions.arm(fact.id))}
            onBlur={() => {
              if (armed) actions.arm(null);
            }}
          >
            {armed ? "Really delete?" : "Delete"}
          </button>
        ) : null}
        <button type="button" className="btn-secondary" title="Change this fact's domain or kind" onClick={() => actions.move(fact)}>
          Move…
        </button>
      </div>
    </div>
  );
}
