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
