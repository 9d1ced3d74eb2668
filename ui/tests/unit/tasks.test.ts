import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import {
  controlTime,
  formFields,
  initialFormValues,
  parseTypedDate,
  recurrenceChoiceOf,
  taskFormProblem,
  taskTextCaps,
} from "../../src/pages/tasks/taskForm";
import { categorySuggestions, clampPage, dueText, pageLabel, pagingLine, searchTasks, sortTasks, whenText, type TaskRow } from "../../src/pages/tasks/taskList";

const task = (id: string, extra: Partial<TaskRow> = {}): TaskRow => ({ id, title: id, status: "Active", ...extra });

describe("paging", () => {
  it.each([
    [0, 250, "", 0, "Showing 1–100 of 250 tasks", "Page 1 of 3"],
    [2, 250, "", 0, "Showing 201–250 of 250 tasks", "Page 3 of 3"],
    [0, 0, "", 0, "No tasks", "Page 1 of 1"],
    [0, 100, "  research ", 4, "Showing 1–100 of 100 tasks · Search filters this page (4 matches)", "Page 1 of 1"],
    [0, 100, "   ", 100, "Showing 1–100 of 100 tasks", "Page 1 of 1"],
  ])("page %i of %i tasks", (index, total, search, matches, line, label) => {
    expect(pagingLine(index, total, search, matches)).toBe(line);
    expect(pageLabel(index, total)).toBe(label);
  });

  it.each([
    [2, 250, 2],
    [2, 200, 1], // deletions leave two pages
    [3, 0, 0],
    [-1, 50, 0],
  ])("index %i with %i tasks clamps to %i", (index, total, clamped) => expect(clampPage(index, total)).toBe(clamped));
});

describe("a recurring series", () => {
  // Occurrences carry only their start: they must read and sort by it, not as identical undated rows.
  const weekly = ["2024-05-20", "2024-05-06", "2024-05-13"].map((day, n) =>
    task(`w${n}`, { title: "Team sync", recurrence_parent_id: "tpl", start_at: `${day}T09:30:00Z`, end_at: `${day}T10:00:00Z`, all_day: false }),
  );
  const rows = [task("plain", { due_date: "2024-05-10" }), ...weekly, task("undated")];
  it("lists its occurrences by date among the dated tasks, each with its date and time", () => {
    expect(sortTasks(rows, { column: "due_date", desc: false }).map((t) => t.id)).toEqual(["w1", "plain", "w2", "w0", "undated"]);
    expect(weekly.map(dueText)).toEqual(["2024-05-20", "2024-05-06", "2024-05-13"]);
    expect(whenText(weekly[0])).toBe("09:30 → 10:00");
  });

  it.each<[Partial<TaskRow>, string, string]>([
    [{ due_date: "2024-06-01" }, "2024-06-01", "—"],
    [{ start_at: "2024-06-01", all_day: true }, "2024-06-01", "all day"],
    [{ start_at: "2024-06-01T22:00", end_at: "2024-06-02T01:00" }, "2024-06-01", "22:00 → 2024-06-02 01:00"],
    [{ start_at: "2024-06-01T08:15" }, "2024-06-01", "08:15"],
    [{}, "—", "—"],
  ])("%j reads Due %j, When %j", (fields, due, when) => {
    expect(dueText(task("x", fields))).toBe(due);
    expect(whenText(task("x", fields))).toBe(when);
  });
});

describe("rows", () => {
  const rows = [
    task("a", { priority: "medium", due_date: "2024-06-01", category: "Research" }),
    task("b", { priority: "critical" }),
    task("c", { priority: "low", due_date: "2024-05-01", description: "deep RESEARCH" }),
    task("d", { due_date: "2024-05-15", category: "outreach" }),
    task("e", { priority: "high", category: "research" }),
  ];
  const ids = (list: TaskRow[]) => list.map((t) => t.id).join("");
  it.each([
    [{ column: "due_date", desc: false }, "cdabe"], // undated last, in the received order
    [{ column: "due_date", desc: true }, "beadc"], // undated first
    [{ column: "priority", desc: false }, "dbeca"], // none, critical, high, low, medium
  ] as const)("sort %j", (sort, order) => expect(ids(sortTasks(rows, sort))).toBe(order));

  it("searches title, description and category of the page, trimmed and ignoring case", () => {
    expect(ids(searchTasks(rows, " research "))).toBe("ace");
    expect(categorySuggestions([...rows, task("f", { category: "  " })])).toEqual(["outreach", "research", "Research"]);
  });
});

describe("task form", () => {
  it.each([
    [null, "none"],
    ["FREQ=DAILY", "daily"],
    ["FREQ=WEEKLY", "weekly"],
    ["FREQ=MONTHLY", "monthly"],
    ["FREQ=WEEKLY;BYDAY=MO", "kept"],
  ])("rule %j is the choice %s", (rule, choice) => expect(recurrenceChoiceOf(rule)).toBe(choice));

  it.each([
    ["2024-05-01 09:30:00", "2024-05-01T09:30"],
    ["2024-05-01", "2024-05-01"],
    [null, ""],
  ])("shows %j as %j", (stored, shown) => expect(controlTime(stored)).toBe(shown));

  it("sends back a rule it does not offer unless another choice is made", () => {
    const stored = task("t", { recurrence_rule: "FREQ=WEEKLY;BYDAY=MO", due_date: "2024-05-01" });
    const values = initialFormValues(stored);
    expect(formFields(values, stored).recurrence_rule).toBe("FREQ=WEEKLY;BYDAY=MO");
    expect(formFields({ ...values, recurrence: "none" }, stored).recurrence_rule).toBeNull();
    expect(formFields({ ...values, recurrence: "daily" }, stored).recurrence_rule).toBe("FREQ=DAILY");
    // An occurrence of a series sends no rule of its own.
    expect(formFields(values, { ...stored, recurrence_parent_id: "p" }).recurrence_rule).toBeNull();
  });

  it("builds trimmed fields, and a specific time replaces the due date", () => {
    const stored = task("t", { due_date: "2024-05-01" });
    const values = { ...initialFormValues(stored), title: "  Call  ", description: "  ", category: " work ", location: "" };
    expect(formFields(values, stored)).toEqual({
      title: "Call",
      description: null,
      priority: "medium",
      category: "work",
      location: null,
      due_date: "2024-05-01",
      start_at: null,
      end_at: null,
      all_day: false,
      recurrence_rule: null,
    });
    const timed = formFields({ ...values, specificTime: true, start: "2024-05-02T09:30", end: "", allDay: false }, stored);
    expect(timed).toMatchObject({ due_date: null, start_at: "2024-05-02T09:30", end_at: null, all_day: false });
    expect(formFields({ ...values, specificTime: true, start: "2024-05-02T09:30", allDay: true }, stored)).toMatchObject({
      start_at: "2024-05-02",
      all_day: true,
    });
  });
});

describe("what the task form takes", () => {
  const blank = initialFormValues(null);

  it.each([
    ["2025-03-07", "2025-03-07"],
    [" 2025/3/7 ", "2025-03-07"],
    ["20250307", "2025-03-07"],
    ["2024-02-29", "2024-02-29"],
    ["2025-02-29", null],
    ["2025-13-01", null],
    ["07.03.2025", null],
    ["2025", null],
    ["", null],
  ])("the date typed as %j is %j", (typed, taken) => expect(parseTypedDate(typed)).toBe(taken));

  it.each([
    [{ title: "Call" }, null],
    [{ title: "   " }, "A task needs a title."],
    [{ title: "x".repeat(500) }, null],
    [{ title: "x".repeat(10_000) }, "The title is too long: 10,000 characters (at most 500)."],
    [{ title: "Call", description: "d".repeat(20_001) }, "The description is too long: 20,001 characters (at most 20,000)."],
    [{ title: "Call", category: "c".repeat(101) }, "The category is too long: 101 characters (at most 100)."],
    [{ title: "Call", location: "l".repeat(501) }, "The location is too long: 501 characters (at most 500)."],
    [{ title: "Call", dueDate: "2025-02-30" }, '"2025-02-30" is not a date: type the due date as YYYY-MM-DD.'],
    [{ title: "Call", recurrence: "weekly" as const }, "A repeating task needs a due date (or a start time) to repeat from."],
    [{ title: "Call", recurrence: "weekly" as const, dueDate: "20250307" }, null],
    [{ title: "Call", recurrence: "daily" as const, specificTime: true, start: "2025-03-07T09:00" }, null],
  ])("%j: %j", (patch, problem) => expect(taskFormProblem({ ...blank, ...patch }, null)).toBe(problem));

  it("an occurrence of a series needs no anchor of its own, and a typed date is sent in the stored form", () => {
    const occurrence = task("o", { recurrence_parent_id: "p" });
    expect(taskFormProblem({ ...initialFormValues(occurrence), recurrence: "weekly" }, occurrence)).toBeNull();
    expect(formFields({ ...blank, title: "Call", dueDate: "2025/3/7" }, null).due_date).toBe("2025-03-07");
  });

  it("holds to the caps the agents' create_task tool declares", () => {
    const catalogue = JSON.parse(readFileSync(path.resolve(__dirname, "../../../src/mcp_tools/mcp_tools_list.json"), "utf8")) as {
      name: string;
      inputSchema: { properties: Record<string, { maxLength?: number }> };
    }[];
    const props = catalogue.find((t) => t.name === "create_task")!.inputSchema.properties;
    for (const [key, cap] of Object.entries(taskTextCaps)) expect([key, props[key].maxLength]).toEqual([key, cap]);
  });
});
