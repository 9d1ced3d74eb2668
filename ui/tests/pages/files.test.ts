import { describe, expect, it } from "vitest";
import { fail, ok, savedVault } from "./harness";
import { usePageSession } from "../support/pageSession";

const openApp = usePageSession();

const files = [
  { path: "/home/me/Notes/reports/Report.PDF", chunks_count: 2, added_at: "2024-05-02 10:00:00" },
  { path: "/home/me/Notes/notes.md", chunks_count: 12, added_at: "2024-05-01 09:00:00" },
  { path: "/home/me/Notes/zeta.txt", chunks_count: 5, added_at: "2024-04-01 09:00:00" },
];
const chunks = Array.from({ length: 12 }, (_, i) => ({ chunk_id: `c${i}`, content: `part ${i}`, created_at: "2024-05-01" }));

describe("files page", () => {
  it("sorts, filters, opens a file and views its chunks", async () => {
    const app = await openApp({
      saved: savedVault,
      health: "healthy",
      hash: "#/files",
      width: 1000,
      fixtures: {
        get_ingested_files: ok(files),
        get_file_chunks: ok(chunks),
        open_vault_file: fail("Path is outside every watched folder"),
      },
    });
    const { page } = app;
    await page.getByRole("heading", { name: "Files (3)" }).waitFor();
    const firstColumn = () => page.locator("tbody tr td:first-child").allInnerTexts();
    expect(await firstColumn()).toEqual(["Report.PDF", "notes.md", "zeta.txt"]);
    const headers = await page.locator("thead th").evaluateAll((ths) => ths.filter((t) => getComputedStyle(t).display !== "none").map((t) => t.textContent));
    expect(headers).toEqual(["File Name", "Chunks", "Date Added", "Actions"]);
    await app.shot("files-table");

    await page.getByRole("button", { name: "Chunks", exact: true }).click();
    expect(await firstColumn()).toEqual(["notes.md", "zeta.txt", "Report.PDF"]);
    await page.getByRole("button", { name: "Chunks", exact: true }).click();
    expect(await firstColumn()).toEqual(["Report.PDF", "zeta.txt", "notes.md"]);
    await page.getByRole("button", { name: "File Name", exact: true }).click();
    expect(await firstColumn()).toEqual(["zeta.txt", "Report.PDF", "notes.md"]);

    const field = page.getByPlaceholder("Filter files by name...");
    // While a filter is typed the count says how many of how many are shown.
    await field.fill("pdf");
    await page.getByRole("heading", { name: "Files (1 of 3)" }).waitFor();
    await field.fill("reports");
    await page.getByText("No files match your search filter.").waitFor();
    await page.getByRole("heading", { name: "Files (0 of 3)" }).waitFor();
    await field.fill("");

    await page.getByRole("button", { name: "Report.PDF" }).click();
    await page.getByText("Could not open file: Path is outside every watched folder").waitFor();
    expect((await app.calls()).find((c) => c.cmd === "open_vault_file")?.args).toEqual({ filePath: files[0].path });

    await page.locator("tr", { hasText: "notes.md" }).getByRole("button", { name: "View chunks" }).click();
    const viewer = page.getByRole("dialog");
    await viewer.getByText("Total chunks: 12").waitFor();
    expect(await viewer.getByText(/^Chunk #\d+/).allInnerTexts()).toEqual(chunks.map((c, i) => `Chunk #${i + 1} (${c.chunk_id})`));
    await app.shot("files-chunks");
    expect(app.errors).toEqual([]);
  });

  it("draws thousands of files a page at a time, and a new filter starts from the first page", async () => {
    const many = Array.from({ length: 3000 }, (_, n) => ({
      path: `/home/me/Notes/note-${String(n).padStart(4, "0")}.md`,
      chunks_count: 1,
      added_at: `2024-05-01 09:${String(Math.floor(n / 60) % 60).padStart(2, "0")}:${String(n % 60).padStart(2, "0")}`,
    }));
    const app = await openApp({ saved: savedVault, health: "healthy", hash: "#/files", width: 1000, fixtures: { get_ingested_files: ok(many) } });
    const { page } = app;
    await page.getByRole("heading", { name: "Files (3000)" }).waitFor();
    expect(await page.locator("tbody tr").count()).toBe(100);
    const pager = page.getByRole("navigation", { name: "File pages" });
    await pager.getByText("1–100 of 3,000").waitFor();
    await pager.getByRole("button", { name: "Next" }).click();
    await pager.getByText("Page 2 of 30").waitFor();
    expect(await page.locator("tbody tr").count()).toBe(100);
    const field = page.getByPlaceholder("Filter files by name...");
    await field.fill("note-2");
    await page.getByRole("heading", { name: "Files (1000 of 3000)" }).waitFor();
    await pager.getByText("Page 1 of 10").waitFor();
    await field.fill("note-29");
    await page.getByRole("heading", { name: "Files (100 of 3000)" }).waitFor();
    // One page of matches: no pager.
    expect(await pager.count()).toBe(0);
    expect(await page.locator("tbody tr").count()).toBe(100);
    expect(app.errors).toEqual([]);
  });

  it("lists task and outcome notes apart from the documents and counts only the documents", async () => {
    const notes = Array.from({ length: 41 }, (_, n) => ({ path: `/home/me/Notes/note-${n}.md`, chunks_count: 1, added_at: "2024-05-01 09:00:00" }));
    const mirrors = [
      { path: "/home/me/Notes/tasks/call_bank-ab12cd34.md", chunks_count: 1, added_at: "2024-05-02 09:00:00" },
      { path: "/home/me/Notes/tasks/file_taxes-ef56ab78.md", chunks_count: 1, added_at: "2024-05-02 09:00:00" },
      { path: "/home/me/Notes/outcomes/offer-12345678.md", chunks_count: 1, added_at: "2024-05-02 09:00:00" },
    ];
    const app = await openApp({ saved: savedVault, health: "healthy", hash: "#/files", width: 1400, fixtures: { get_ingested_files: ok([...mirrors, ...notes]) } });
    const { page } = app;
    await page.getByRole("heading", { name: "Files (41)" }).waitFor();
    await expect.poll(() => page.getByRole("link", { name: /Files/ }).innerText()).toContain("41");
    expect(await page.getByRole("button", { name: "call_bank-ab12cd34.md" }).count()).toBe(0);
    await page.getByText("3 task or outcome notes kept by Rodazavur Adure are not counted as documents.", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Show them" }).click();
    await page.getByRole("heading", { name: "Task and outcome notes (3)" }).waitFor();
    expect(await page.locator("tbody tr").count()).toBe(3);
    await page.getByRole("button", { name: "Back to documents (41)" }).click();
    await page.getByRole("heading", { name: "Files (41)" }).waitFor();
    expect(app.errors).toEqual([]);
  });

  it("shows the empty state when the list fails, and narrow windows hide the date", async () => {
    const app = await openApp({
      saved: savedVault,
      health: "healthy",
      hash: "#/files",
      width: 700,
      fixtures: { get_ingested_files: [fail("no database"), fail("no database"), ok(files)] },
    });
    const { page } = app;
    await page.getByText("Nothing indexed yet").waitFor();
    await page.getByRole("button", { name: "Open files folder" }).click();
    await expect.poll(async () => (await app.names()).includes("open_vault_folder")).toBe(true);
    // The cache retries once; Refresh after that fetches again.
    await expect.poll(async () => (await app.names()).filter((n) => n === "get_ingested_files").length, { timeout: 10_000 }).toBe(2);
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.getByRole("heading", { name: "Files (3)" }).waitFor();
    const headers = await page.locator("thead th").evaluateAll((ths) => ths.filter((t) => getComputedStyle(t).display !== "none").map((t) => t.textContent));
    expect(headers).toEqual(["File Name", "Chunks", "Actions"]);
  });
});
