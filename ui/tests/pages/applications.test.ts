import { describe, expect, it } from "vitest";
import { fail, ok, savedVault } from "./harness";
import { usePageSession } from "../support/pageSession";

const openApp = usePageSession();

const acme = {
  id: "p-1",
  company: "Acme",
  title: "Engineer",
  status: "saved",
  url: "https://jobs.example/acme",
  notes: "<img src=x onerror=alert(1)> referral",
  created_by: "claude-desktop",
  applied_at: null,
  updated_at: "2024-05-02 09:00:00",
  has_text: true,
  documents: [
    { file: "/v/out/acme-resume.md", document_type: "resume", fact_refs: ["f1"], linked_at: "2024-05-02 09:00:00" },
    { file: "/v/out/acme-letter.md", document_type: null, fact_refs: [], linked_at: "2024-05-02 09:00:00" },
  ],
};
const globex = { id: "p-2", company: "Globex", title: "Designer", status: "offer", url: "", notes: null, created_by: "user (desktop app)", has_text: false, documents: [] };

describe("applications page", () => {
  it("creates a posting, changes a status, shows the text, opens the link through the desktop and checks documents", async () => {
    const app = await openApp({
      saved: savedVault,
      health: "healthy",
      hash: "#/jobs",
      fixtures: {
        list_job_postings: ok([acme, globex]),
        get_job_posting: ok({ ...acme, text: "We build <b>rockets</b>." }),
        save_job_posting: [fail("'url' must start with http:// or https://"), ok({ id: "p-3" }), ok({ id: "p-1" })],
        open_external_url: [ok(null), fail("Refusing to open a non-https URL")],
        check_generated_document: [
          ok({ ok: false, summary: { errors: 1, warnings: 1 }, issues: [
            { type: "date_mismatch", line: 4, message: "start 2019 vs 2020", severity: "error" },
            { type: "uncited_claim", line: 0, message: "team size", severity: "warning" },
          ] }),
          fail("file not found"),
        ],
      },
    });
    const { page } = app;
    await page.getByRole("button", { name: "All (2)" }).waitFor();
    const card = page.getByTestId("posting-card").filter({ hasText: "Acme" });
    await card.getByText("saved by claude-desktop").waitFor();
    await card.getByText("<img src=x onerror=alert(1)> referral").waitFor();
    expect(await page.getByTestId("posting-card").filter({ hasText: "Globex" }).getByText("saved by").count()).toBe(0);
    await app.shot("applications-list");

    await page.getByRole("button", { name: "+ Add posting" }).click();
    const form = page.getByRole("dialog");
    const save = form.getByRole("button", { name: "Save" });
    await form.getByLabel("Company").fill("   ");
    await form.getByLabel("Role title").fill("Lead");
    expect(await save.isDisabled()).toBe(true);
    await form.getByLabel("Company").fill(" Initech ");
    await form.getByLabel("Link (optional)").fill("ftp://x");
    await save.click();
    await page.getByText("Couldn’t save the posting: 'url' must start with http:// or https://").waitFor();
    await form.getByLabel("Link (optional)").fill(" http://initech.example ");
    await form.getByLabel("Posting text").fill("Lead things. ");
    await save.click();
    await page.getByText("Posting saved.").waitFor();
    expect(await page.getByRole("dialog").count()).toBe(0);
    const saves = (await app.calls()).filter((c) => c.cmd === "save_job_posting").map((c) => c.args);
    expect(saves[1]).toEqual({ input: { company: "Initech", title: "Lead", url: "http://initech.example", status: "saved", notes: "", text: "Lead things." } });

    await card.getByLabel("Status").selectOption("interviewing");
    await page.getByText("Status updated.").waitFor();
    expect((await app.calls()).filter((c) => c.cmd === "save_job_posting").pop()?.args).toEqual({ input: { id: "p-1", status: "interviewing" } });

    await card.getByRole("button", { name: "View text" }).click();
    await card.getByText("We build <b>rockets</b>.").waitFor();
    await card.getByRole("button", { name: "Hide text" }).click();
    expect(await card.getByText("We build").count()).toBe(0);

    const pages = page.context().pages().length;
    await card.getByRole("button", { name: "posting" }).click();
    await expect.poll(async () => (await app.calls()).find((c) => c.cmd === "open_external_url")?.args).toEqual({ url: "https://jobs.example/acme" });
    expect(page.context().pages().length).toBe(pages);
    expect(page.url()).toContain("#/jobs");
    await card.getByRole("button", { name: "posting" }).click();
    await page.getByText("Couldn’t open it: Refusing to open a non-https URL").waitFor();

    const resume = card.getByTestId("posting-document").filter({ hasText: "acme-resume.md" });
    await resume.getByText("resume · cites 1 fact · linked", { exact: false }).waitFor();
    await card.getByTestId("posting-document").filter({ hasText: "acme-letter.md" }).getByText(/^cites 0 facts · linked/).waitFor();
    await resume.getByRole("button", { name: "Check against facts" }).click();
    await resume.getByText("1 error(s), 1 warning(s) against your facts:").waitFor();
    await resume.getByText("date mismatch (line 4)").waitFor();
    await resume.getByText("uncited claim", { exact: true }).waitFor();
    await app.shot("applications-checked");
    const letter = card.getByTestId("posting-document").filter({ hasText: "acme-letter.md" });
    await letter.getByRole("button", { name: "Check against facts" }).click();
    await letter.getByText("file not found").waitFor();

    await resume.getByRole("button", { name: "acme-resume.md" }).click();
    await letter.getByRole("button", { name: "Unlink" }).click();
    await page.getByText("Document unlinked.").waitFor();
    const calls = await app.calls();
    expect(calls.find((c) => c.cmd === "open_vault_file")?.args).toEqual({ filePath: "/v/out/acme-resume.md" });
    expect(calls.find((c) => c.cmd === "unlink_posting_document")?.args).toEqual({ postingId: "p-1", filePath: "/v/out/acme-letter.md" });

    await page.getByRole("button", { name: "offer (1)" }).click();
    await page.getByTestId("posting-card").filter({ hasText: "Globex" }).getByRole("button", { name: "Delete" }).click();
    await page.getByRole("button", { name: "Really delete?" }).click();
    await page.getByText("Posting deleted.").waitFor();
    expect((await app.calls()).find((c) => c.cmd === "delete_job_posting")?.args).toEqual({ id: "p-2" });
    expect(app.errors).toEqual([]);
  });
});
