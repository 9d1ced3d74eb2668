import { describe, expect, it } from "vitest";
import {
  asFacts,
  bulkMessage,
  differingNames,
  disputeGroups,
  factDuplicateKey,
  factMatchesSearch,
  moveExplanation,
  movedMessage,
  normalizeFactLabel,
  factEditProblem,
  parseExactValue,
  runInOrder,
  sourceGroups,
  tabBadge,
  validFactLabel,
  type Fact,
} from "../../src/pages/facts/factList";
import { exportWarning, importLabel, previewLine, resultLine } from "../../src/pages/facts/factsFile";

const fact = (id: string, extra: Record<string, unknown> = {}): Fact => asFacts([{ id, statement: id, domain: "career", kind: "job", status: "inferred", ...extra }])[0];

describe("fact search and grouping", () => {
  const cv = fact("f-1", { statement: "Led the team", tags: ["lead"], sources: [{ file: "/docs/old/cv.pdf" }, { file: "/x/y.md", note: "Page Two" }] });
  it.each([
    ["", true],
    ["cv.pdf", true],
    ["page two", true],
    ["lead", true],
    ["career", true],
    ["f-1", true],
    ["nowhere", false],
  ])("search %j matches: %s", (search, expected) => expect(factMatchesSearch(cv, search)).toBe(expected));

  it("counts a search against the unsearched count, leaves disputed facts to Disputes", () => {
    const facts = [
      cv,
      ...["a", "b", "c", "d"].map((id) => fact(id)),
      fact("d1", { disputed: true, dispute_group: "g" }),
      fact("d2", { disputed: true, dispute_group: "g", status: "user_confirmed" }),
    ];
    expect(tabBadge(facts, "pending", "Pending review", "", "cv.pdf")).toBe("Pending review (1 of 5)");
    expect(tabBadge(facts, "disputes", "Disputes", "", "")).toBe("Disputes (1)");
    expect(tabBadge(facts, "disputes", "Disputes", "health", "")).toBe("Disputes (0)");
    expect(disputeGroups(facts, "", "").map((g) => g.map((f) => f.id))).toEqual([["d1", "d2"]]);
  });

  it("groups by first source, unknown when there is none", () => {
    const groups = sourceGroups([cv, fact("n"), fact("m", { sources: [{ file: "/docs/old/cv.pdf" }] })]);
    expect(groups.map((g) => [g.label, g.facts.map((f) => f.id)])).toEqual([
      ["cv.pdf", ["f-1", "m"]],
      ["Unknown source", ["n"]],
    ]);
  });

  it.each([
    [{ kind: "Job", fields: { start: 2019, org: "A" } }, { kind: "job", fields: { org: "A", start: 2019 } }, true],
    [{ kind: "job", fields: { start: 2019 } }, { kind: "job", fields: { start: "2019" } }, false],
    [{ statement: "Lives in Oslo" }, { statement: "lives in oslo" }, true],
    [{ statement: "Lives in Oslo", domain: "personal" }, { statement: "Lives in Oslo" }, false],
  ])("duplicate key of %j and %j equal: %s", (a, b, same) => expect(factDuplicateKey(fact("a", a)) === factDuplicateKey(fact("b", b))).toBe(same));

  it("names the values that differ, a missing value counting as null", () => {
    const members = [fact("a", { fields: { start: 2019, title: "Dev", end: null } }), fact("b", { fields: { start: 2020, title: "Dev" } })];
    expect(differingNames(members)).toEqual(["start"]);
  });
});

describe("edit and move values", () => {
  const original = { start: 2019, flag: false, name: "Ann" };
  it.each([
    ["start", "2019", 2019],
    ["start", "2020", 2020],
    ["start", "yes", "yes"],
    ["start", " true ", true],
    ["flag", "false", false],
    ["other", " 2.5 ", 2.5],
    ["other", " Senior Engineer ", "Senior Engineer"],
    ["other", "Infinity", "Infinity"],
    ["name", "Ann", "Ann"],
  ])("%s typed as %j is sent as %j", (name, typed, sent) => expect(parseExactValue(name, typed, original)).toStrictEqual(sent));

  it.each([
    ["Led the team", [{ name: "start", value: "2019" }], null],
    ["Led the team", [{ name: "title", value: "   " }], 'The exact value "title" is empty (only spaces); fill it in or remove it.'],
    ["Led the team", [{ name: " ", value: "x" }], "Every exact value needs a name."],
    ["   ", [], "The statement cannot be empty."],
    ["x".repeat(1000), [], null],
    ["x".repeat(1001), [], "The statement must be at most 1000 characters."],
  ])("a fact edited to %j with values %j cannot be saved because %j", (statement, rows, problem) =>
    expect(factEditProblem(statement, rows)).toBe(problem),
  );

  it.each([
    ["  Career Goals ", "career_goals", true],
    ["a".repeat(41), "a".repeat(41), false],
    ["work/life", "work/life", false],
    ["x-1", "x-1", true],
  ])("label %j normalises to %j (valid %s)", (typed, normal, valid) => {
    expect(normalizeFactLabel(typed)).toBe(normal);
    expect(validFactLabel(normalizeFactLabel(typed))).toBe(valid);
  });

  it("explains a move across domains with its consequences", () => {
    const f = fact("f", { parent_id: "p", dispute_group: "g", status: "user_confirmed" });
    const lines = moveExplanation(f, [f, fact("c1", { parent_id: "f" })], "health");
    expect(lines).toEqual([
      "The domain decides which agents can see this fact: agents granted career will no longer see it, and agents granted health will right away.",
      "Moving it across domains means it will be detached from its parent fact, its 1 child fact will be detached from it and it will leave its dispute.",
    ]);
    expect(moveExplanation(fact("g"), [], "health")).toHaveLength(1);
    expect(movedMessage("health", "job", { detached_parent: true, detached_children: 2, left_dispute: false })).toBe(
      "Moved to health / job (detached from its parent, 2 child fact(s) detached).",
    );
    expect(movedMessage("health", "job", null)).toBe("Moved to health / job.");
  });
});

describe("bulk review", () => {
  it("stops at the first failure and says where", async () => {
    const seen: string[] = [];
    const outcome = await runInOrder(["a", "b", "c"], async (id) => {
      seen.push(id);
      if (id === "b") throw "fact is locked";
    });
    expect(seen).toEqual(["a", "b"]);
    expect(bulkMessage("Confirmed", 3, outcome)).toBe("Stopped at 1 of 3: fact is locked");
    expect(bulkMessage("Rejected", 1, await runInOrder(["a"], async () => null))).toBe("Rejected 1 fact.");
    expect(bulkMessage("Confirmed", 2, { done: 2, error: null })).toBe("Confirmed 2 facts.");
  });
});

describe("facts file lines", () => {
  const summary = { create: 0, update: 0, unchanged: 4, stale: 2, errors: 1 };
  it("builds the preview and result lines", () => {
    expect(previewLine(summary)).toBe("0 new · 0 changed · 4 unchanged · 2 out of date · 1 with problems");
    expect(previewLine({ ...summary, stale: 0, errors: 0 })).toBe("0 new · 0 changed · 4 unchanged");
    expect(importLabel(summary)).toBe("Import 0 changes");
    expect(importLabel({ ...summary, update: 1 })).toBe("Import 1 change");
    expect(resultLine({ created: 0, updated: 0, stale: 2, errors: 0, failed: [{ label: "x", line: 3, error: "bad" }] })).toBe(
      "Imported: 0 new, 0 updated. 3 block(s) were not applied.",
    );
    expect(resultLine({ created: 1, updated: 2, stale: 0, errors: 0 })).toBe("Imported: 1 new, 2 updated.");
  });
  it.each([
    [{ status: "needs_import" }, "The facts file has edits that have not been imported."],
    [{ status: "needs_import", message: "3 blocks edited" }, "3 blocks edited"],
    [{ status: "written", facts: 4 }, null],
    [null, null],
  ])("export %j warns %j", (result, warning) => expect(exportWarning(result)).toBe(warning));
});
