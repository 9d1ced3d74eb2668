import { useEffect, useState } from "react";
import { HeaderPopover } from "../components/HeaderPopover";
import { Icon } from "../components/Icon";
import { useDocumentVisible } from "../lib/documentVisible";
import { fileActivity, fileActivityDropped, indexingLine, indexingProgress, processingCount, syncProgress, type SyncPhase } from "../lib/events";
import { useStore } from "../lib/store";
import { baseName, elapsedLabel, plural } from "../lib/text";

const phaseLabels: Record<string, string> = { documents: "files", tasks: "tasks", records: "facts & applications" };

// The newest files; the menu is a glance, not the Files page.
const ACTIVITY_ROWS_SHOWN = 200;

const counts = (done: number, total: number) => (total > 0 ? ` ${Math.min(done, total)}/${total}` : "");

export function phaseLine(phase: SyncPhase): string {
  const label = phaseLabels[phase.phase] ?? phase.phase;
  const device = phase.deviceId.slice(0, 8);
  return phase.role === "pull" ? `Syncing ${label} from ${device}…${counts(phase.done, phase.total)}` : `Sending ${label} to ${device}…`;
}

/** Re-renders once a second while the document is visible and a file is processing. */
function useClock(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

export function ActivityMenu() {
  const phases = useStore(syncProgress);
  const files = useStore(fileActivity);
  const dropped = useStore(fileActivityDropped).count;
  const pass = useStore(indexingProgress);
  const visible = useDocumentVisible();
  const processing = processingCount(files);
  const now = useClock(visible && processing > 0);

  let stateClass = "text-ink-muted";
  let tooltip = "Activity: idle";
  if (phases.length > 0) {
    stateClass = "text-accent-blue animate-pulse";
    tooltip = `Syncing${counts(phases[0].done, phases[0].total)}`;
  } else if (pass?.running) {
    stateClass = "text-accent-orange animate-pulse";
    tooltip = indexingLine(pass);
  } else if (processing > 0) {
    stateClass = "text-accent-orange animate-pulse";
    tooltip = `Indexing ${plural(processing, "file")}`;
  }

  return (
    <HeaderPopover label="Activity" tooltip={tooltip} stateClass={stateClass} icon={<Icon name="transfer" size="lg" />}>
      <h3 className="mb-1 text-sm font-semibold text-ink">Device sync</h3>
      {phases.length === 0 ? (
        <p className="mb-3 text-sm text-ink-faint">No sync in progress.</p>
      ) : (
        <ul className="mb-3 text-sm text-ink">
          {phases.map((phase) => (
            <li key={phase.key}>{phaseLine(phase)}</li>
          ))}
        </ul>
      )}
      <h3 className="mb-1 text-sm font-semibold text-ink">File activity</h3>
      {files.length === 0 ? (
        <p className="text-sm text-ink-faint">No files indexed this session.</p>
      ) : (
        <ul className="max-h-[18rem] overflow-y-auto text-sm">
          {files.slice(0, ACTIVITY_ROWS_SHOWN).map((file) => (
            <li key={file.filePath} className="border-b border-border py-1.5 last:border-0">
              <div className="flex items-center justify-between gap-2">
                <span className="truncate font-medium text-ink" title={file.filePath}>
                  {baseName(file.filePath)}
                </span>
                {file.status === "processing" ? (
                  <span className="flex shrink-0 items-center gap-1 text-accent-orange">
                    <Icon name="busy" size="xs" />
                    {elapsedLabel(file.processingStartedAt, now)}
                  </span>
                ) : file.status === "completed" ? (
                  <span className="flex shrink-0 items-center gap-1 text-accent-green">
                    <Icon name="check" size="xs" />
                    Added
                  </span>
                ) : file.status === "failed" ? (
                  <span className="flex shrink-0 items-center gap-1 text-accent-red">
                    <Icon name="failure" size="xs" />
                    Failed
                  </span>
                ) : null}
              </div>
              {file.status === "processing" && file.progressMessage ? <div className="text-xs text-ink-faint">{file.progressMessage}</div> : null}
              {file.status === "failed" && file.error ? <div className="text-xs text-accent-red">{file.error}</div> : null}
            </li>
          ))}
          {files.length + dropped > ACTIVITY_ROWS_SHOWN ? (
            <li className="py-1.5 text-xs text-ink-faint">
              …and {(Math.max(0, files.length - ACTIVITY_ROWS_SHOWN) + dropped).toLocaleString()} more
            </li>
          ) : null}
        </ul>
      )}
    </HeaderPopover>
  );
}
