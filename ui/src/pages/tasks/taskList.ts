// The Tasks page's list logic: paging, the search over one page and sorting.

export interface TaskRow {
  id: string;
  title: string;
  status: string;
  priority?: string | null;
  due_date?: string | null;
  category?: string | null;
  description?: string | null;
  start_at?: string | null;
  end_at?: string | null;
  all_day?: boolean | null;
  location?: string | null;
  recurrence_rule?: string | null;
  recurrence_parent_id?: string | null;
  origin?: string | null;
}

export const PAGE_SIZE = 100;
export const taskStatuses = ["Active", "Completed", "Blocked", "Deferred", "Cancelled"] as const;

export const pageCount = (total: number) => Math.ceil(Math.max(0, total) / PAGE_SIZE);

/** The page index moved onto the last page when it lies beyond it. */
export const clampPage = (index: number, total: number) => Math.min(Math.max(0, index), Math.max(0, pageCount(total) - 1));

export function pagingLine(index: number, total: number, search: string, matches: number): string {
  if (total <= 0) return "No tasks";
  const line = `Showing ${index * PAGE_SIZE + 1}–${Math.min((index + 1) * PAGE_SIZE, total)} of ${total} tasks`;
  return search.trim() === "" ? line : `${line} · Search filters this page (${matches} matches)`;
}

export function pageLabel(index: number, total: number): string {
  const pages = pageCount(total);
  // An empty list is still one (empty) page.
  return `Page ${Math.min(index, Math.max(0, pages - 1)) + 1} of ${Math.max(1, pages)}`;
}

export function searchTasks(rows: TaskRow[], text: string): TaskRow[] {
  const needle = text.trim().toLowerCase();
  if (needle === "") return rows;
  const has = (v: string | null | undefined) => (v ?? "").toLowerCase().includes(needle);
  return rows.filter((t) => has(t.title) || has(t.description) || has(t.category));
}

export type TaskSortColumn = "title" | "status" | "priority" | "due_date";
export interface TaskSort {
  column: TaskSortColumn;
  desc: boolean;
}
export const initialTaskSort: TaskSort = { column: "due_date", desc: false };

/** The same column reverses the direction; another column starts ascending. */
export const nextTaskSort = (current: TaskSort, clicked: TaskSortColumn): TaskSort =>
  current.column === clicked ? { column: clicked, desc: !current.desc } : { column: clicked, desc: false };

/**
 * When a task falls due or takes place, as sortable text: its due date, or
 * for an event (an occurrence of a series has only a start) its start, so
 * that a series lists its occurrences in date order.
 */
const dateKey = (t: TaskRow) => t.due_date || t.start_at || "9999-12-31";

const sortText: Record<TaskSortColumn, (t: TaskRow) => string> = {
  title: (t) => t.title ?? "",
  status: (t) => t.status ?? "",
  priority: (t) => t.priority ?? "",
  due_date: dateKey,
};

// "2024-05-06T09:30:00Z" -> ["2024-05-06", "09:30"]; a bare date has no time.
function dateAndTime(text: string): [string, string] {
  const match = /^(\d{4}-\d{2}-\d{2})(?:[T ](\d{2}:\d{2}))?/.exec(text.trim());
  return match ? [match[1], match[2] ?? ""] : [text, ""];
}

/** The Due column: the due date, or the date an event takes place on. */
export const dueText = (t: TaskRow) => t.due_date || (t.start_at ? dateAndTime(t.start_at)[0] : "") || "—";

/** The When column: an event's time ("09:30 → 10:00", "all day"), or "—". */
export function whenText(t: TaskRow): string {
  if (!t.start_at) return "—";
  if (t.all_day) return "all day";
  const [startDay, start] = dateAndTime(t.start_at);
  if (!t.end_at) return start || "—";
  const [endDay, end] = dateAndTime(t.end_at);
  if (!start) return "—";
  return endDay === startDay ? `${start} → ${end}` : `${start} → ${endDay} ${end}`.trim();
}

export function sortTasks(rows: TaskRow[], sort: TaskSort): TaskRow[] {
  const key = sortText[sort.column];
  const compare = (a: TaskRow, b: TaskRow) =>
    sort.column === "due_date" ? (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0) : key(a).localeCompare(key(b));
  return [...rows].sort((a, b) => (sort.desc ? compare(b, a) : compare(a, b)));
}

/** The distinct non-blank categories, in the locale's order. */
export function categorySuggestions(rows: TaskRow[]): string[] {
  const set = new Set(rows.map((t) => t.category ?? "").filter((c) => c.trim() !== ""));
  return [...set].sort((a, b) => a.localeCompare(b));
}

/** Each word with its first letter in capitals ("laptop" -> "Laptop"). */
export const capitalizeWords = (text: string) => text.replace(/(^|\s)(\S)/g, (_m, space: string, c: string) => space + c.toUpperCase());

export function asTaskRows(data: unknown): TaskRow[] {
  if (!Array.isArray(data)) return [];
  return data.filter((t): t is TaskRow => typeof t === "object" && t !== null && typeof (t as TaskRow).id === "string");
}
