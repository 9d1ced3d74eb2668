import { describe, expect, it, vi } from "vitest";
import { localDate, localDateTime, timeOf } from "../../src/lib/dates";
import {
  filterFiles,
  initialFileSort,
  isTaskMirror,
  nextFileSort,
  pageOfFiles,
  splitTaskMirrors,
  sortFiles,
  type FileSort,
  type IndexedFile,
} from "../../src/pages/files/fileList";

const files: IndexedFile[] = [
  { path: "/v/reports/Report.PDF", chunks_count: 3, added_at: "2024-05-02 10:00:00" },
  { path: "/v/notes.md", chunks_count: 12, added_at: "2024-05-01 09:00:00" },
  { path: "/v/b.txt", added_at: "2024-05-02 10:00:00" },
  { path: "C:\\v\\alpha.docx", chunks_count: 3, added_at: "2024-05-03T08:00:00Z" },
];
const names = (list: IndexedFile[]) => list.map((f) => f.path.split(/[/\\]/).pop());

describe("file filter", () => {
  it.each([
    ["", ["Report.PDF", "notes.md", "b.txt", "alpha.docx"]],
    ["pdf", ["Report.PDF"]],
    ["rep", ["Report.PDF"]],
    ["reports", []], // a folder name only
    ["ALPHA", ["alpha.docx"]],
    [" notes", []], // not trimmed
  ])("%j shows %j", (filter, shown) => expect(names(filterFiles(files, filter))).toEqual(shown));
});

describe("file order", () => {
  it.each<[FileSort, string[]]>([
    [initialFileSort, ["alpha.docx", "Report.PDF", "b.txt", "notes.md"]], // equal times keep the received order
    [{ column: "date", desc: false }, ["notes.md", "Report.PDF", "b.txt", "alpha.docx"]],
    [{ column: "chunks", desc: true }, ["notes.md", "Report.PDF", "alpha.docx", "b.txt"]], // a missing count is 0
    [{ column: "chunks", desc: false }, ["b.txt", "Report.PDF", "alpha.docx", "notes.md"]],
    [{ column: "name", desc: true }, ["Report.PDF", "notes.md", "b.txt", "alpha.docx"]],
  ])("%j", (sort, order) => expect(names(sortFiles(files, sort))).toEqual(order));

  it("reverses on the same column and starts another one descending", () => {
    let sort = nextFileSort(initialFileSort, "chunks");
    expect(sort).toEqual({ column: "chunks", desc: true });
    sort = nextFileSort(sort, "chunks");
    expect(sort).toEqual({ column: "chunks", desc: false });
    expect(nextFileSort(sort, "name")).toEqual({ column: "name", desc: true });
  });

  it("reads each file's date once however many files it orders", () => {
    const many: IndexedFile[] = Array.from({ length: 2000 }, (_, i) => ({
      path: `/v/${i}.md`,
      added_at: `2024-05-${String(1 + (i % 28)).padStart(2, "0")} 09:00:00`,
    }));
    const parse = vi.spyOn(Date, "parse");
    try {
      const sorted = sortFiles(many, { column: "date", desc: true });
      expect(parse).toHaveBeenCalledTimes(many.length);
      expect(sorted[0].added_at).toBe("2024-05-28 09:00:00");
      expect(sorted[0].path).toBe("/v/27.md"); // equal dates keep the order received
    } finally {
      parse.mockRestore();
    }
  });

  it.each(["2024-05-01 09:30:00", "2024-12-31T23:59:59Z", "1999-03-28 01:30:00", "2024-05-01T09:30:00+02:00"])(
    "shows %s as the browser's own local date and time",
    (stored) => {
      expect(localDateTime(stored)).toBe(new Date(timeOf(stored)).toLocaleString());
      expect(localDate(stored)).toBe(new Date(timeOf(stored)).toLocaleDateString());
    },
  );

  it("reads stored times without a zone as UTC", () => {
    expect(timeOf("2024-05-01 09:30:00")).toBe(Date.UTC(2024, 4, 1, 9, 30));
    expect(timeOf("2024-05-01T09:30:00+02:00")).toBe(Date.UTC(2024, 4, 1, 7, 30));
    expect(timeOf("unknown")).toBeNaN();
    expect(localDateTime("unknown")).toBe("unknown");
  });
});

describe("file pages", () => {
  const list = (n: number): IndexedFile[] => Array.from({ length: n }, (_, i) => ({ path: `/v/${i}.md` }));
  it.each([
    [0, 0, { page: 0, pages: 1, first: 0, last: 0, rows: 0 }],
    [250, 0, { page: 0, pages: 3, first: 1, last: 100, rows: 100 }],
    [250, 2, { page: 2, pages: 3, first: 201, last: 250, rows: 50 }],
    [250, 7, { page: 2, pages: 3, first: 201, last: 250, rows: 50 }], // past the end: the last page
    [250, -1, { page: 0, pages: 3, first: 1, last: 100, rows: 100 }],
    [100, 1, { page: 0, pages: 1, first: 1, last: 100, rows: 100 }],
  ])("%i files, page %i", (count, asked, expected) => {
    const { rows, ...rest } = pageOfFiles(list(count), asked);
    expect({ ...rest, rows: rows.length }).toEqual(expected);
  });
});

describe("task and outcome notes", () => {
  it.each([
    ["/home/me/Notes/tasks/call_bank-ab12cd34.md", true],
    ["/home/me/Notes/outcomes/offer-ab12cd34.md", true],
    ["/home/me/Notes/tasks/sub/note.md", false], // the program writes none below
    ["/home/me/Notes/tasks/scan.pdf", false],
    ["/home/me/Notes/projects/tasks/plan.md", false],
    ["/home/me/Notes2/tasks/plan.md", false],
    ["/home/me/Notes/plan.md", false],
  ])("%s is a task or outcome note: %s", (path, mirror) => {
    expect(isTaskMirror(path, "/home/me/Notes")).toBe(mirror);
    expect(isTaskMirror(path, "/home/me/Notes/")).toBe(mirror);
  });

  it("41 notes and 3 task notes count as 41 documents", () => {
    const notes = Array.from({ length: 41 }, (_, n) => ({ path: `/v/note-${n}.md` }));
    const mirrors = Array.from({ length: 3 }, (_, n) => ({ path: `/v/tasks/task-${n}.md` }));
    const split = splitTaskMirrors([...mirrors.slice(0, 1), ...notes, ...mirrors.slice(1)], "/v");
    expect([split.documents.length, split.mirrors.length]).toEqual([41, 3]);
    expect(splitTaskMirrors([...notes, ...mirrors], "").documents).toHaveLength(44); // no folder known yet
  });
});
