import { describe, expect, it } from "vitest";
import { fail, ok, savedVault } from "./harness";
import { usePageSession } from "../support/pageSession";

const openApp = usePageSession();

const base = { domain: "career", kind: "job", status: "inferred", version: 1, fields: {}, tags: [], sources: [], parent_id: null, dispute_group: null, disputed: false };
const facts = [
  { ...base, id: "fact-0000start", statement: "<b>Started</b> at Acme in 2019", fields: { start: 2019, org: "Acme" }, tags: ["work"], sources: [{ file: "/v/cv.pdf", note: null }] },
  { ...base, id: "fact-0000title", statement: "Title was Engineer", sources: [{ file: "/v/cv.pdf", note: "p. 2" }] },
  { ...base, id: "fact-0000third", statement: "Manages four people", sources: [{ file: "/v/cv.pdf", note: null }] },
  { ...base, id: "fact-00disp-a", statement: "Left Acme in 2021", fields: { end: 2021 }, dispute_group: "g1", disputed: true, sources: [{ file: "/v/cv.pdf", note: null }] },
  { ...base, id: "fact-00disp-b", statement: "Left Acme in 2022", fields: { end: 2022 }, dispute_group: "g1", disputed: true, sources: [{ file: "/v/letter.md", note: null }] },
  { ...base, id: "fact-000blood", domain: "health", kind: "blood_type", status: "user_confirmed", version: 3, statement: "Blood type O+" },
];

describe("facts page", () => {
  it("confirms with an edit, stops a bulk confirm at a failure, resolves a dispute and moves a fact", async () => {
    const app = await openApp({
      saved: savedVault,
      health: "healthy",
      hash: "#/facts",
      fixtures: {
        list_facts: ok(facts),
        confirm_fact: [ok({}), ok({}), fail("database is locked"), ok({})],
        recategorize_fact: ok({ detached_parent: false, detached_children: 0, left_dispute: true }),
      },
    });
    const { page } = app;
    await page.getByRole("button", { name: "Pending review (3)" }).waitFor();
    await page.getByRole("button", { name: "Disputes (1)" }).waitFor();
    // Agent-written text stays text.
    await page.getByText("<b>Started</b> at Acme in 2019").waitFor();
    expect(await page.locator("[data-testid=fact-card] b").count()).toBe(0);
    await app.shot("facts-pending");

    const first = page.getByTestId("fact-card").filter({ hasText: "Started" });
    await first.getByRole("button", { name: "Edit & confirm" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByLabel("Statement").fill("  Started at Acme in 2020 ");
    await dialog.getByPlaceholder("value").first().fill("2020");
    await dialog.getByRole("button", { name: "+ Add value" }).click();
    await dialog.getByPlaceholder("name (e.g. start)").last().fill(" remote ");
    await dialog.getByPlaceholder("value").last().fill("true");
    await dialog.getByLabel("Tags").fill("work, , lead ");
    await app.shot("facts-edit");
    await dialog.getByRole("button", { name: "Save & confirm" }).click();
    await page.getByText("Fact confirmed.").waitFor();
    expect((await app.calls()).find((c) => c.cmd === "confirm_fact")?.args).toEqual({
      id: "fact-0000start",
      statement: "Started at Acme in 2020",
      fields: { start: 2020, org: "Acme", remote: true },
      tags: ["work", "lead"],
    });

    // Confirm all of the three pending facts: the second one fails.
    await page.getByRole("button", { name: "Confirm all (3)" }).click();
    await page.getByText("Stopped at 1 of 3: database is locked").waitFor();
    expect((await app.calls()).filter((c) => c.cmd === "confirm_fact").map((c) => c.args.id)).toEqual([
      "fact-0000start",
      "fact-0000start",
      "fact-0000title",
    ]);

    await page.getByRole("button", { name: "Disputes (1)" }).click();
    const dispute = page.getByTestId("dispute-card");
    await dispute.getByText("· differs in: end").waitFor();
    await app.shot("facts-dispute");
    await dispute.getByTestId("dispute-member").nth(1).getByRole("button", { name: "Keep this one" }).click();
    await page.getByText("Kept this version; the conflicting ones were rejected.").waitFor();
    expect((await app.calls()).find((c) => c.cmd === "resolve_fact_dispute")?.args).toEqual({ keepId: "fact-00disp-b" });

    await page.getByRole("button", { name: "Confirmed (1)" }).click();
    const blood = page.getByTestId("fact-card").filter({ hasText: "Blood type" });
    await blood.getByText("· v3").waitFor();
    await blood.getByRole("button", { name: "Move…" }).click();
    const move = page.getByRole("dialog");
    const moveButton = move.getByRole("button", { name: "Move", exact: true });
    await move.getByLabel("Domain").fill("x".repeat(41));
    await move.getByText("Use letters, digits, “_” or “-” (up to 40 characters).").waitFor();
    expect(await moveButton.isDisabled()).toBe(true);
    await move.getByLabel("Domain").fill("  Medical History ");
    await move.getByText("agents granted medical_history will right away.", { exact: false }).waitFor();
    await app.shot("facts-move");
    await moveButton.click();
    await page.getByText("Moved to medical_history / blood_type (left its dispute).").waitFor();
    expect((await app.calls()).find((c) => c.cmd === "recategorize_fact")?.args).toEqual({ id: "fact-000blood", domain: "medical_history", kind: "blood_type" });
    expect(app.errors).toEqual([]);
  });

  it("exports the facts file after a warning, previews the edits and imports that plan", async () => {
    const app = await openApp({
      saved: savedVault,
      health: "healthy",
      hash: "#/facts",
      fixtures: {
        list_facts: ok(facts),
        facts_file_export: [ok({ status: "needs_import" }), ok({ status: "written", facts: 6 })],
        facts_file_preview: [
          ok({
            digest: "d-1",
            summary: { create: 1, update: 1, unchanged: 4, stale: 1, errors: 0 },
            note: "Blocks are matched by id.",
            items: [
              { action: "create", label: "New: speaks Norwegian", line: 40, changes: [] },
              { action: "update", label: "Title was Engineer", line: 12, changes: ["statement: Title was Senior Engineer"] },
              { action: "stale", label: "Blood type O+", line: 20, changes: [], note: "changed in the app since export" },
            ],
          }),
        ],
        facts_file_apply: [fail("the facts file changed since the preview"), ok({ created: 1, updated: 0, stale: 1, errors: 0, failed: [{ label: "Title was Engineer", line: 12, error: "bad date" }], refreshed_file: false })],
      },
    });
    const { page } = app;
    await page.getByRole("button", { name: "Facts file…" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("button", { name: "Export & open in editor" }).click();
    await dialog.getByText("The facts file has edits that have not been imported.").waitFor();
    expect(await app.names()).not.toContain("facts_file_open");
    await app.shot("facts-file-warning");
    await dialog.getByRole("button", { name: "Discard them and export fresh" }).click();
    await page.getByText("Facts file written (6 facts) and opened in your editor.").waitFor();
    const exports = (await app.calls()).filter((c) => c.cmd === "facts_file_export").map((c) => c.args);
    expect(exports).toEqual([{ force: false }, { force: true }]);
    expect(await app.names()).toContain("facts_file_open");

    await dialog.getByRole("button", { name: "Import changes…" }).click();
    await dialog.getByTestId("preview-line").getByText("1 new · 1 changed · 4 unchanged · 1 out of date").waitFor();
    await dialog.getByText("statement: Title was Senior Engineer").waitFor();
    await app.shot("facts-file-preview");
    // A refused import keeps the preview with the error.
    await dialog.getByRole("button", { name: "Import 2 changes" }).click();
    await dialog.getByRole("alert").getByText("the facts file changed since the preview").waitFor();
    await dialog.getByRole("button", { name: "Import 2 changes" }).click();
    await dialog.getByText("Imported: 1 new, 0 updated. 2 block(s) were not applied.").waitFor();
    await dialog.getByText("Title was Engineer (line 12): bad date").waitFor();
    await dialog.getByText("The file was left exactly as you wrote it", { exact: false }).waitFor();
    expect((await app.calls()).filter((c) => c.cmd === "facts_file_apply").map((c) => c.args)).toEqual([{ digest: "d-1" }, { digest: "d-1" }]);
    await app.shot("facts-file-result");
    await dialog.getByRole("button", { name: "Done" }).click();
    expect(await page.getByRole("dialog").count()).toBe(0);
    expect(app.errors).toEqual([]);
  });
});
