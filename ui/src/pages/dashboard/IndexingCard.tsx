import { Card } from "../../components/Card";
import { indexingLine, indexingProgress } from "../../lib/events";
import { useStore } from "../../lib/store";

/** "Indexing N of M" while a pass runs: what the user watches on a big drop of files. */
export function IndexingCard() {
  const progress = useStore(indexingProgress);
  if (!progress || !progress.running) return null;
  const share = progress.total > 0 ? Math.min(100, Math.round((progress.done / progress.total) * 100)) : 0;
  return (
    <Card accent="green" className="mb-6">
      <div role="status" aria-label="Indexing progress">
        <p className="text-sm font-bold text-accent-green">{indexingLine(progress)}</p>
        {progress.root ? (
          <p className="truncate text-xs text-ink-faint" title={progress.root}>
            {progress.root}
          </p>
        ) : null}
        <div className="mt-2 h-1.5 w-full overflow-hidden rounded bg-surface-alt">
          <div className="h-full bg-accent-green" style={{ width: `${share}%` }} />
        </div>
      </div>
    </Card>
  );
}
