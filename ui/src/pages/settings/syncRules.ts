// Device-sync panel rules: names of devices and the summary of a sync result.

export const shortDeviceId = (id: string) => (id.length > 10 ? `${id.slice(0, 10)}…` : id);

export interface PairedDevice {
  device_id: string;
  label: string | null;
  paired_at: string;
  last_seen_at: string | null;
  last_synced_at: string | null;
  revoked_at: string | null;
}

export const deviceName = (d: Pick<PairedDevice, "device_id" | "label">) => d.label || shortDeviceId(d.device_id);

export interface SyncResult {
  downloaded?: string[];
  deleted?: string[];
  conflicts?: string[];
  conflict_backups?: string[];
  failed?: string[];
  skipped_too_large?: string[];
  size_limit?: number;
  tasks_inserted?: string[];
  tasks_updated?: string[];
  tasks_deleted?: string[];
  task_conflicts?: unknown[];
  facts_inserted?: number;
  facts_updated?: number;
  facts_deleted?: number;
  facts_status_changed?: number;
  fact_conflicts?: number;
  disputes_created?: number;
  postings_inserted?: number;
  postings_updated?: number;
  postings_deleted?: number;
  posting_conflicts?: number;
  provenance_updated?: number;
  records_sync_error?: string | null;
  task_sync_error?: string | null;
}

const len = (list: unknown[] | undefined) => (Array.isArray(list) ? list.length : 0);
const num = (n: number | undefined) => (typeof n === "number" ? n : 0);

export function syncCounts(r: SyncResult) {
  return {
    downloaded: len(r.downloaded),
    deleted: len(r.deleted),
    conflicts: len(r.conflicts),
    failed: Array.isArray(r.failed) ? r.failed : [],
    tasks: [len(r.tasks_inserted), len(r.tasks_updated), len(r.tasks_deleted)] as const,
    taskConflicts: len(r.task_conflicts),
    facts: [num(r.facts_inserted), num(r.facts_updated), num(r.facts_deleted)] as const,
    factsStatus: num(r.facts_status_changed),
    factConflicts: num(r.fact_conflicts),
    disputes: num(r.disputes_created),
    postings: [num(r.postings_inserted), num(r.postings_updated), num(r.postings_deleted)] as const,
    postingConflicts: num(r.posting_conflicts),
    provenance: num(r.provenance_updated),
  };
}

const sum = (list: readonly number[]) => list.reduce((a, b) => a + b, 0);

export interface SyncToast {
  message: string;
  kind: "success" | "error";
  durationMs?: number;
}

/** The toast after "Sync now": problems make it an error shown for 8 s. */
export function syncNowToast(name: string, r: SyncResult): SyncToast {
  const c = syncCounts(r);
  const problems: string[] = [];
  if (c.conflicts > 0) problems.push(`${c.conflicts} file conflict(s) — see ${(r.conflict_backups ?? []).join(", ")}`);
  if (c.failed.length > 0)
    problems.push(`${c.failed.length} file(s) skipped: ${c.failed.slice(0, 2).join("; ")}${c.failed.length > 2 ? "; …" : ""}`);
  if (c.disputes > 0) problems.push(`${c.disputes} fact dispute(s) created (see Facts > Disputes)`);
  if (r.records_sync_error) problems.push(`Records sync: ${r.records_sync_error}`);
  if (r.task_sync_error) problems.push(`Task sync: ${r.task_sync_error}`);

  const changes: string[] = [];
  if (c.downloaded > 0 || c.deleted > 0) changes.push(`Files: ${c.downloaded} updated, ${c.deleted} deleted`);
  if (sum(c.tasks) > 0) changes.push(`Tasks: ${c.tasks[0]} added, ${c.tasks[1]} updated, ${c.tasks[2]} deleted`);
  if (sum(c.facts) + c.factsStatus > 0) changes.push(`Facts: ${c.facts[0]} added, ${c.facts[1]} updated, ${c.facts[2]} deleted`);
  if (sum(c.postings) > 0) changes.push(`Applications: ${c.postings[0]} added, ${c.postings[1]} updated, ${c.postings[2]} deleted`);
  if (c.provenance > 0) changes.push(`Provenance: ${c.provenance} updated`);

  if (problems.length > 0) {
    const lead = changes.length > 0 ? `${changes.join("; ")}; ` : "";
    return { message: `Synced with ${name}: ${lead}${problems.join("; ")}`, kind: "error", durationMs: 8000 };
  }
  if (changes.length > 0) return { message: `Synced with ${name}: ${changes.join("; ")}.`, kind: "success" };
  return { message: `Synced with ${name}: already up to date.`, kind: "success" };
}

export interface SummaryLine {
  text: string;
  tone: "faint" | "amber" | "red";
  title?: string;
}

/** The lines under "Last synced" for a device's last result. */
// The file-size limit of sync in MiB, as the README states it (500 MiB).
const sizeLimitText = (bytes: number | undefined) =>
  `${Math.round((typeof bytes === "number" && bytes > 0 ? bytes : 524_288_000) / 1_048_576)} MiB`;

export function syncResultSummary(r: SyncResult): SummaryLine[] {
  const c = syncCounts(r);
  const lines: SummaryLine[] = [];
  if (c.downloaded > 0 || c.deleted > 0 || c.conflicts > 0)
    lines.push({
      text: `Files: ${c.downloaded} updated, ${c.deleted} deleted${c.conflicts > 0 ? `, ${c.conflicts} conflict(s)` : ""}`,
      tone: c.conflicts > 0 ? "amber" : "faint",
    });
  if (sum(c.tasks) > 0 || c.taskConflicts > 0)
    lines.push({
      text: `Tasks: ${c.tasks[0]} added, ${c.tasks[1]} updated, ${c.tasks[2]} deleted${c.taskConflicts > 0 ? `, ${c.taskConflicts} conflict(s)` : ""}`,
      tone: c.taskConflicts > 0 ? "amber" : "faint",
    });
  if (sum(c.facts) + c.factsStatus + c.factConflicts + c.disputes > 0)
    lines.push({
      text:
        `Facts: ${c.facts[0]} added, ${c.facts[1]} updated, ${c.facts[2]} deleted` +
        (c.factsStatus > 0 ? `, ${c.factsStatus} status changed` : "") +
        (c.factConflicts > 0 ? `, ${c.factConflicts} conflict(s)` : "") +
        (c.disputes > 0 ? ` (${c.disputes} dispute(s) created)` : ""),
      tone: c.disputes > 0 || c.factConflicts > 0 ? "amber" : "faint",
    });
  if (sum(c.postings) + c.postingConflicts > 0)
    lines.push({
      text: `Applications: ${c.postings[0]} added, ${c.postings[1]} updated, ${c.postings[2]} deleted${c.postingConflicts > 0 ? `, ${c.postingConflicts} conflict(s)` : ""}`,
      tone: c.postingConflicts > 0 ? "amber" : "faint",
    });
  if (c.provenance > 0) lines.push({ text: `Provenance: ${c.provenance} updated`, tone: "faint" });
  if (c.failed.length > 0) lines.push({ text: `Files skipped: ${c.failed.length} (first: ${c.failed[0]})`, tone: "red", title: c.failed.join("; ") });
  const tooLarge = Array.isArray(r.skipped_too_large) ? r.skipped_too_large : [];
  if (tooLarge.length > 0)
    lines.push({
      text: `Not synced, over the ${sizeLimitText(r.size_limit)} limit: ${tooLarge.length} file(s) (first: ${tooLarge[0]})`,
      tone: "amber",
      title: tooLarge.join("; "),
    });
  if (r.records_sync_error) lines.push({ text: `Records sync: ${r.records_sync_error}`, tone: "red" });
  if (r.task_sync_error) lines.push({ text: `Task sync: ${r.task_sync_error}`, tone: "red" });
  if (lines.length === 0) lines.push({ text: "Up to date", tone: "faint" });
  return lines;
}
