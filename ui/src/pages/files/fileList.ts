// Filtering and ordering of the indexed-file list.
import { timeOf } from "../../lib/dates";
import { baseName } from "../../lib/text";

export interface IndexedFile {
  path: string;
  chunks_count?: number | null;
  added_at?: string | null;
}

export type FileSortColumn = "name" | "chunks" | "date";
export interface FileSort {
  column: FileSortColumn;
  desc: boolean;
}

export const initialFileSort: FileSort = { column: "date", desc: true };

/** The answer of get_ingested_files as a list of records with a path; anything else is none. */
export function asIndexedFiles(data: unknown): IndexedFile[] {
  if (!Array.isArray(data)) return [];
  return data.filter((f): f is IndexedFile => typeof f === "object" && f !== null && typeof (f as IndexedFile).path === "string");
}

/** Files whose base name contains the filter, ignoring case; the folders of the path are not searched. */
export function filterFiles(files: IndexedFile[], filter: string): IndexedFile[] {
  const needle = filter.toLowerCase();
  if (needle === "") return files;
  return files.filter((f) => baseName(f.path).toLowerCase().includes(needle));
}

/** The same column reverses the direction; another column starts descending. */
export function nextFileSort(current: FileSort, clicked: FileSortColumn): FileSort {
  return current.column === clicked ? { column: clicked, desc: !current.desc } : { column: clicked, desc: true };
}

const dateKey = (f: IndexedFile) => {
  const ms = timeOf(f.added_at);
  return Number.isNaN(ms) ? 0 : ms;
};

// The order of localeCompare without arguments, without its set-up per call.
const collator = new Intl.Collator();

// Each row's key is worked out once: a sort compares every row about
// log2(n) times, and for thousands of rows the dates read in each comparison
// held the page for a good part of a second.
const sortKey: Record<FileSortColumn, (f: IndexedFile) => string | number> = {
  name: (f) => baseName(f.path),
  chunks: (f) => f.chunks_count ?? 0,
  date: dateKey,
};

/** A sorted copy; rows that compare equal keep the order received. */
export function sortFiles(files: IndexedFile[], sort: FileSort): IndexedFile[] {
  const keyOf = sortKey[sort.column];
  const keyed = files.map((file) => ({ file, key: keyOf(file) }));
  const ascending =
    sort.column === "name"
      ? (a: (typeof keyed)[number], b: (typeof keyed)[number]) => collator.compare(a.key as string, b.key as string)
      : (a: (typeof keyed)[number], b: (typeof keyed)[number]) => (a.key as number) - (b.key as number);
  keyed.sort((a, b) => (sort.desc ? ascending(b, a) : ascending(a, b)));
  return keyed.map((k) => k.file);
}

// Rows drawn at once: thousands of rows made every page change wait for the
// whole table.
export const FILE_PAGE_SIZE = 100;

export interface FilePage {
  rows: IndexedFile[];
  page: number; // from 0, clamped to the pages there are
  pages: number;
  first: number; // 1-based position of the first row shown, 0 when none
  last: number;
}

/** The page'th slice of `files`; a page past the end shows the last one. */
export function pageOfFiles(files: IndexedFile[], page: number, size = FILE_PAGE_SIZE): FilePage {
  const pages = Math.max(1, Math.ceil(files.length / size));
  const clamped = Math.min(Math.max(0, Math.floor(page)), pages - 1);
  const rows = files.slice(clamped * size, (clamped + 1) * size);
  const first = rows.length === 0 ? 0 : clamped * size + 1;
  return { rows, page: clamped, pages, first, last: first === 0 ? 0 : first + rows.length - 1 };
}

/**
 * Whether a file is one of the program's own Markdown copies of a task or an
 * outcome ("<files folder>/tasks/…", "<files folder>/outcomes/…"), which are
 * not the user's documents and are counted and listed apart from them.
 */
export function isTaskMirror(path: string, watchPath: string): boolean {
  return taskMirrorTest(watchPath)(path);
}

// The test for one files folder, its two prefixes worked out once for a whole list.
function taskMirrorTest(watchPath: string): (path: string) => boolean {
  const root = watchPath.replace(/\\/g, "/").replace(/\/+$/, "");
  if (root === "") return () => false;
  const prefixes = ["tasks", "outcomes"].map((folder) => `${root}/${folder}/`);
  return (path) => {
    const file = path.replace(/\\/g, "/");
    return prefixes.some(
      (prefix) => file.startsWith(prefix) && !file.slice(prefix.length).includes("/") && file.toLowerCase().endsWith(".md"),
    );
  };
}

/** The indexed files split into the user's documents and the task and outcome notes. */
export function splitTaskMirrors(files: IndexedFile[], watchPath: string): { documents: IndexedFile[]; mirrors: IndexedFile[] } {
  const documents: IndexedFile[] = [];
  const mirrors: IndexedFile[] = [];
  const isMirror = taskMirrorTest(watchPath);
  for (const file of files) (isMirror(file.path) ? mirrors : documents).push(file);
  return { documents, mirrors };
}
