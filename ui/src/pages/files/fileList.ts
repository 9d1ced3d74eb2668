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

const ascending: Record<FileSortColumn, (a: IndexedFile, b: IndexedFile) => number> = {
  name: (a, b) => baseName(a.path).localeCompare(baseName(b.path)),
  chunks: (a, b) => (a.chunks_count ?? 0) - (b.chunks_count ?? 0),
  date: (a, b) => dateKey(a) - dateKey(b),
};

/** A sorted copy; rows that compare equal keep the order received. */
export function sortFiles(files: IndexedFile[], sort: FileSort): IndexedFile[] {
  const compare = ascending[sort.column];
  return [...files].sort((a, b) => (sort.desc ? compare(b, a) : compare(a, b)));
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
  const root = watchPath.replace(/\\/g, "/").replace(/\/+$/, "");
  if (root === "") return false;
  const file = path.replace(/\\/g, "/");
  return ["tasks", "outcomes"].some((folder) => {
    const prefix = `${root}/${folder}/`;
    return file.startsWith(prefix) && !file.slice(prefix.length).includes("/") && file.toLowerCase().endsWith(".md");
  });
}

/** The indexed files split into the user's documents and the task and outcome notes. */
export function splitTaskMirrors(files: IndexedFile[], watchPath: string): { documents: IndexedFile[]; mirrors: IndexedFile[] } {
  const documents: IndexedFile[] = [];
  const mirrors: IndexedFile[] = [];
  for (const file of files) (isTaskMirror(file.path, watchPath) ? mirrors : documents).push(file);
  return { documents, mirrors };
}
