import { describe, expect, it } from "vitest";
import {
  asPostings,
  checkHeadline,
  documentLine,
  filterBadges,
  issueLine,
  postingDate,
  postingInput,
  savedBy,
  shownPostings,
} from "../../src/pages/applications/postingList";

const postings = asPostings([
  { id: "1", company: "Acme", title: "Engineer", status: "offer", notes: "Referred by Kim" },
  { id: "2", company: "Globex", title: "Designer", status: "offer", notes: null },
  { id: "3", company: "Initech", title: "Offer engineer", status: "applied" },
  { id: "4", company: "Umbrella", title: "Analyst", status: "saved", created_by: "claude-desktop" },
]);

describe("posting filters", () => {
  it.each([
    ["", "", ["1", "2", "3", "4"]],
    ["offer", "", ["1", "2"]],
    ["offer", "  KIM ", ["1"]],
    ["", "engineer", ["1", "3"]],
    ["withdrawn", "", []],
    ["", "nothing", []],
  ])("status %j, search %j", (status, search, ids) => expect(shownPostings(postings, status, search).map((p) => p.id)).toEqual(ids));

  it("counts every posting whatever the search", () => {
    expect(filterBadges(postings).map((b) => b.label)).toEqual([
      "All (4)",
      "saved (1)",
      "applied (1)",
      "interviewing (0)",
      "offer (2)",
      "rejected (0)",
      "withdrawn (0)",
    ]);
  });
});

describe("posting lines", () => {
  it.each([
    ["claude-desktop", "saved by claude-desktop"],
    ["user (desktop app)", ""],
    [null, ""],
  ])("created_by %j shows %j", (createdBy, line) => expect(savedBy({ ...postings[0], created_by: createdBy })).toBe(line));

  it("describes documents and check results", () => {
    const linked = "2024-05-01 10:00:00";
    expect(documentLine({ file: "/v/cv.md", document_type: null, fact_refs: ["a"], linked_at: linked })).toBe(`cites 1 fact · linked ${postingDate(linked)}`);
    expect(documentLine({ file: "/v/cv.md", document_type: "resume", fact_refs: [], linked_at: null })).toBe("resume · cites 0 facts · linked ");
    expect(postingDate("not a time")).toBe("");
    expect(issueLine({ type: "date_mismatch", line: 0, message: "2019 vs 2020", severity: "error" })).toBe("date mismatch: 2019 vs 2020");
    expect(issueLine({ type: "unknown_fact", line: 7, message: "no such fact", severity: "warning" })).toBe("unknown fact (line 7): no such fact");
    expect(checkHeadline({ ok: false, summary: { errors: 1, warnings: 2 }, issues: [] })).toBe("1 error(s), 2 warning(s) against your facts:");
  });

  it("sends the form trimmed, with the id only for an existing posting", () => {
    const values = { company: " Acme ", title: " Dev ", url: "  ", status: "applied", notes: " n ", text: " body\n" };
    expect(postingInput(null, values)).toEqual({ company: "Acme", title: "Dev", url: "", status: "applied", notes: "n", text: "body" });
    expect(postingInput("p-1", values)).toMatchObject({ id: "p-1", company: "Acme" });
  });
});
