// What the facts-file dialog reads from the export, preview and import
// results, and the lines it builds from them.
import { plural } from "../../lib/text";

export interface ExportResult {
  status?: string;
  message?: string;
  facts?: number;
}
export interface PreviewItem {
  action: string;
  label: string;
  line: number;
  changes?: string[];
  note?: string;
}
export interface Preview {
  digest: string;
  summary: { create: number; update: number; unchanged: number; stale: number; errors: number };
  note?: string;
  items?: PreviewItem[];
}
export interface ImportResult {
  created: number;
  updated: number;
  stale: number;
  errors: number;
  failed?: Array<{ label: string; line: number; error: string }>;
  refreshed_file?: boolean;
}

export const defaultExportWarning = "The facts file has edits that have not been imported.";

/** The warning an export answers with, or null when the file may be opened. */
export function exportWarning(result: ExportResult | null | undefined): string | null {
  if (result?.status !== "needs_import") return null;
  return result.message ? result.message : defaultExportWarning;
}

export const exportToast = (result: ExportResult | null | undefined) =>
  `Facts file written (${typeof result?.facts === "number" ? result.facts : 0} facts) and opened in your editor.`;

export function previewLine(summary: Preview["summary"]): string {
  let line = `${summary.create} new · ${summary.update} changed · ${summary.unchanged} unchanged`;
  if (summary.stale > 0) line += ` · ${summary.stale} out of date`;
  if (summary.errors > 0) line += ` · ${summary.errors} with problems`;
  return line;
}

export const importCount = (summary: Preview["summary"]) => summary.create + summary.update;
export const importLabel = (summary: Preview["summary"]) => `Import ${plural(importCount(summary), "change")}`;

export function resultLine(result: ImportResult): string {
  const notApplied = result.stale + result.errors + (result.failed?.length ?? 0);
  const line = `Imported: ${result.created} new, ${result.updated} updated.`;
  return notApplied > 0 ? `${line} ${notApplied} block(s) were not applied.` : line;
}

const actionStyles: Record<string, string> = {
  create: "border-accent-green/50 text-accent-green",
  update: "border-accent-blue/50 text-accent-blue",
  stale: "border-accent-orange/50 text-accent-orange",
  error: "border-accent-red/50 text-accent-red",
  skip: "border-border text-ink-faint",
};
export const actionStyle = (action: string) => actionStyles[action] ?? "border-border text-ink-muted";
export const actionLabel = (action: string) => (action === "skip" ? "skipped" : action);
