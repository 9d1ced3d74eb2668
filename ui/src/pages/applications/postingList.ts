// The Applications page's derived values: filters, search, the lines of a
// posting card and of a document check.
import { timeOf, localDate } from "../../lib/dates";
import { plural, postingStatuses } from "../../lib/text";

export interface PostingDocument {
  file: string;
  document_type: string | null;
  fact_refs: string[];
  linked_at: string | null;
}
export interface Posting {
  id: string;
  company: string;
  title: string;
  status: string;
  url: string;
  notes: string | null;
  created_by: string | null;
  applied_at: string | null;
  updated_at: string | null;
  has_text: boolean;
  text?: string;
  documents: PostingDocument[];
}
export interface CheckIssue {
  type: string;
  line: number;
  message: string;
  severity: string;
}
export interface CheckResult {
  ok: boolean;
  summary: { errors: number; warnings: number };
  issues: CheckIssue[];
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === "string" ? v : "");
const textOrNull = (v: unknown) => (typeof v === "string" ? v : null);

export function asPosting(p: Record<string, unknown>): Posting {
  return {
    id: text(p.id),
    company: text(p.company),
    title: text(p.title),
    status: text(p.status),
    url: text(p.url),
    notes: textOrNull(p.notes),
    created_by: textOrNull(p.created_by),
    applied_at: textOrNull(p.applied_at),
    updated_at: textOrNull(p.updated_at),
    has_text: p.has_text === true,
    text: typeof p.text === "string" ? p.text : undefined,
    documents: Array.isArray(p.documents)
      ? p.documents.filter(isObject).map((d) => ({
          file: text(d.file),
          document_type: typeof d.document_type === "string" && d.document_type !== "" ? d.document_type : null,
          fact_refs: Array.isArray(d.fact_refs) ? d.fact_refs.filter((r): r is string => typeof r === "string") : [],
          linked_at: textOrNull(d.linked_at),
        }))
      : [],
  };
}

export const asPostings = (data: unknown): Posting[] => (Array.isArray(data) ? data.filter(isObject).map(asPosting) : []);

/** `search` is the raw search text; it is trimmed and lower-cased here. */
export function shownPostings(postings: Posting[], status: string, search: string): Posting[] {
  const s = search.trim().toLowerCase();
  return postings.filter(
    (p) => (status === "" || p.status === status) && (s === "" || [p.company, p.title, p.notes ?? ""].some((t) => t.toLowerCase().includes(s))),
  );
}

/** The filter badges: "All (n)" then each status; counts ignore the search. */
export function filterBadges(postings: Posting[]): Array<{ value: string; label: string }> {
  return [
    { value: "", label: `All (${postings.length})` },
    ...postingStatuses.map((s) => ({ value: s, label: `${s} (${postings.filter((p) => p.status === s).length})` })),
  ];
}

/** A stored time as a local date; nothing when it is empty or unreadable. */
export const postingDate = (t: string | null | undefined) => (Number.isNaN(timeOf(t)) ? "" : localDate(t));

export const savedBy = (p: Posting) => (p.created_by && !p.created_by.startsWith("user") ? `saved by ${p.created_by}` : "");

export function documentLine(d: PostingDocument): string {
  const cites = `cites ${plural(d.fact_refs.length, "fact")} · linked ${postingDate(d.linked_at)}`;
  return d.document_type ? `${d.document_type} · ${cites}` : cites;
}

export const checkHeadline = (r: CheckResult) =>
  r.ok ? "Matches your facts — no issues found." : `${r.summary.errors} error(s), ${r.summary.warnings} warning(s) against your facts:`;

export const issueHead = (i: CheckIssue) => `${i.type.replace(/_/g, " ")}${i.line > 0 ? ` (line ${i.line})` : ""}`;
export const issueLine = (i: CheckIssue) => `${issueHead(i)}: ${i.message}`;

export function asCheckResult(v: unknown): CheckResult {
  const r = isObject(v) ? v : {};
  const summary = isObject(r.summary) ? r.summary : {};
  return {
    ok: r.ok === true,
    summary: { errors: Number(summary.errors) || 0, warnings: Number(summary.warnings) || 0 },
    issues: Array.isArray(r.issues)
      ? r.issues.filter(isObject).map((i) => ({ type: text(i.type), line: Number(i.line) || 0, message: text(i.message), severity: text(i.severity) }))
      : [],
  };
}

const statusStyles: Record<string, string> = {
  saved: "border-border text-ink-muted",
  applied: "border-accent-blue/50 text-accent-blue",
  interviewing: "border-accent-blue/50 text-accent-blue",
  offer: "border-accent-green/50 text-accent-green",
  rejected: "border-accent-red/50 text-accent-red",
  withdrawn: "border-border text-ink-faint",
};
export const postingStatusStyle = (s: string) => statusStyles[s] ?? "border-border text-ink-muted";

/** What the form sends: every text trimmed, the id only for an existing posting. */
export function postingInput(id: string | null, values: { company: string; title: string; url: string; status: string; notes: string; text: string }) {
  const input: Record<string, string> = {
    company: values.company.trim(),
    title: values.title.trim(),
    url: values.url.trim(),
    status: values.status,
    notes: values.notes.trim(),
    text: values.text.trim(),
  };
  return id ? { id, ...input } : input;
}
