import { Icon } from "../../components/Icon";
import { isAgentWritten } from "../../lib/text";
import type { GraphItem, Relationship } from "./graphData";

const heading = "mb-1 text-xs font-bold uppercase tracking-wider text-ink-faint";

export function ItemDrawer({ item, relationships, onClose }: { item: GraphItem; relationships: Relationship[]; onClose: () => void }) {
  const own = relationships.filter((r) => r.subject_id === item.entity_id || r.object_id === item.entity_id);
  const metadata = item.metadata;
  const hasMetadata = metadata !== null && metadata !== undefined && (typeof metadata !== "object" || Object.keys(metadata).length > 0);
  return (
    <aside
      className="absolute inset-y-0 right-0 z-10 flex w-full max-w-[24rem] flex-col border-l border-border bg-surface-alt shadow-2xl"
      aria-label="Item details"
    >
      <div className="flex items-start justify-between gap-2 border-b border-border p-4">
        <div className="min-w-0">
          <h2 className="truncate font-bold text-accent-blue">{item.display_name}</h2>
          <p className="text-xs text-ink-faint">{item.entity_type}</p>
        </div>
        <button type="button" aria-label="Close" className="px-2 text-xl text-ink-muted hover:text-ink" onClick={onClose}>
          ×
        </button>
      </div>
      <div className="flex flex-col gap-3 overflow-y-auto p-4 text-sm">
        {isAgentWritten(item) ? (
          <span className="badge self-start gap-1 border-accent-green text-accent-green">
            <Icon name="agents" size="xs" /> Agent-created
          </span>
        ) : null}
        <p className="break-all font-mono text-xs text-ink-faint">{item.entity_id}</p>
        {hasMetadata ? (
          <section>
            <h3 className={heading}>Metadata</h3>
            <pre className="overflow-x-auto whitespace-pre-wrap break-all rounded bg-base p-2 font-mono text-xs text-ink">{JSON.stringify(metadata, null, 2)}</pre>
          </section>
        ) : null}
        <section>
          <h3 className={heading}>Relationships ({own.length})</h3>
          {own.length === 0 ? (
            <p className="italic text-ink-faint">No relationships recorded for this item.</p>
          ) : (
            <ul className="flex flex-col gap-1" aria-label="Item relationships">
              {own.map((r, i) => (
                <li key={i} className="break-all font-mono text-xs text-ink">
                  {r.subject_id} <span className="font-sans italic text-accent-orange">{r.predicate}</span> {r.object_id}
                </li>
              ))}
            </ul>
          )}
        </section>
      </div>
    </aside>
  );
}
