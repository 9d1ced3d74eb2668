import { describe, expect, it } from "vitest";
import { fail, ok, savedVault } from "./harness";
import { usePageSession } from "../support/pageSession";

const openApp = usePageSession();

const longHit = `${"x".repeat(200)}Alpha${"y".repeat(95)}`;

describe("dashboard", () => {
  it("shows the checklist of a new vault, folds it once everything is done, and searches with highlights", async () => {
    const app = await openApp({
      saved: savedVault,
      health: "healthy",
      fixtures: {
        get_ingested_files: ok([]),
        get_entities: ok([]),
        get_profile_summary: ok({ display_name: "My Profile", metadata: {} }),
        open_profile_file: fail("no such file"),
        get_timeline_events: ok([{ timestamp: "2024-05-01 09:00:00", type: "note", content: "<b>agent</b> wrote this" }]),
        search_memory: ok({
          hits: [
            { chunk_id: "c1", source_file: "/home/me/Notes/alpha.md", created_at: "2024-05-01 09:00:00", content: longHit },
            { content: "found by meaning only" },
          ],
          found: 2345,
          at_least: false,
        }),
        get_file_chunks: ok([{ chunk_id: "c1", content: longHit, created_at: "2024-05-01" }]),
      },
    });
    const { page } = app;
    const checklist = page.getByRole("list", { name: "Getting Started" });
    await checklist.waitFor();
    await expect.poll(() => checklist.locator("li[data-done=true]").count()).toBe(2);
    expect(await page.getByText("— all set").count()).toBe(0);
    await page.getByText("Drop a document (.docx, .pdf, .txt, ...) into your files folder").waitFor();
    await page.getByRole("button", { name: "Open profile.md" }).click();
    await page.getByText("Could not open profile.md.").waitFor();
    const activity = page.getByRole("list", { name: "Recent activity" });
    expect(await activity.innerText()).toContain("<b>agent</b> wrote this");
    expect(await activity.locator("b").count()).toBe(0);
    await app.shot("dashboard-new-vault");

    const field = page.getByPlaceholder("Search document contents globally...");
    await field.fill("alpha");
    await field.press("Enter");
    await page.getByRole("heading", { name: "Search Results (2 shown of 2,345 found)" }).waitFor();
    const texts = page.getByTestId("hit-text");
    expect(await texts.first().innerText()).toBe(`...${longHit.slice(140, 265)}...`);
    expect(await texts.first().locator("mark").allInnerTexts()).toEqual(["Alpha"]);
    expect(await texts.nth(1).locator("mark").count()).toBe(0);
    await page.getByText("Source: Unknown").waitFor();
    await app.shot("dashboard-search");

    const views = page.getByRole("button", { name: "View Full Chunk" });
    await views.first().click();
    expect(await texts.first().innerText()).toBe(longHit);
    await page.getByRole("button", { name: "View Full Chunk" }).click(); // the other hit: the first folds
    expect(await page.getByRole("button", { name: "Hide Full Chunk" }).count()).toBe(1);
    expect(await texts.first().innerText()).toBe(`...${longHit.slice(140, 265)}...`);

    await page.getByRole("button", { name: "Source: alpha.md" }).click();
    await page.getByRole("dialog").getByText("Total chunks: 1").waitFor();
    await page.mouse.click(5, 5);
    await page.getByRole("dialog").waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Clear", exact: true }).click();
    await page.getByRole("heading", { name: /Search Results/ }).waitFor({ state: "detached" });
    expect(await field.inputValue()).toBe("alpha");

    // The last open items become done while the page is shown: the list folds itself, once.
    await app.set("get_profile_summary", ok({ display_name: "My Profile", metadata: { role: "engineer" } }));
    await app.set("get_ingested_files", ok([{ path: "/home/me/Notes/alpha.md", chunks_count: 1 }]));
    await app.emit("mcp-agent-log", { agent: "claude", ip_address: "127.0.0.1", tool: "search_memory", arguments: "query='alpha'" });
    await app.emit("ingestion-status", { file_path: "/home/me/Notes/alpha.md", status: "completed" });
    await page.getByText("— all set").waitFor();
    await checklist.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Show" }).click();
    await checklist.waitFor();
    await app.emit("ingestion-status", { file_path: "/home/me/Notes/alpha.md", status: "completed" });
    await page.waitForTimeout(300);
    expect(await checklist.isVisible()).toBe(true);
    await app.shot("dashboard-all-set");
    expect(app.errors).toEqual([]);
  });
});

describe("indexing a big drop of files", () => {
  it("shows Indexing N of M while the pass runs, the count growing, and the lists once it ends", async () => {
    const app = await openApp({
      saved: savedVault,
      health: "healthy",
      fixtures: { get_ingested_files: ok([]), get_entities: ok([]), get_profile_summary: ok({ display_name: "My Profile", metadata: {} }) },
    });
    const { page } = app;
    await page.getByRole("list", { name: "Getting Started" }).waitFor();
    const status = page.getByRole("status", { name: "Indexing progress" });
    await app.emit("indexing-progress", { root: "/home/me/Notes", done: 12, total: 3000, running: true });
    await status.getByText("Indexing 12 of 3,000").waitFor();
    expect(await status.innerText()).toContain("/home/me/Notes");
    await app.emit("indexing-progress", { root: "/home/me/Notes", done: 1834, total: 3000, running: true });
    await status.getByText("Indexing 1,834 of 3,000").waitFor();
    await app.set("get_ingested_files", ok([{ path: "/home/me/Notes/alpha.md", chunks_count: 1 }]));
    await app.emit("ingestion-status", { file_path: "/home/me/Notes/alpha.md", status: "completed" });
    await app.emit("indexing-progress", { root: "/home/me/Notes", done: 3000, total: 3000, running: false });
    await status.waitFor({ state: "detached" });
    await expect.poll(() => page.getByRole("list", { name: "Getting Started" }).locator("li[data-done=true]").count()).toBe(3);
    expect(app.errors).toEqual([]);
  });
});

describe("a fresh installation", () => {
  it("ticks no document step for the program's own profile item and shows no hit for a search that finds nothing", async () => {
    const app = await openApp({
      saved: savedVault,
      health: "healthy",
      fixtures: {
        get_ingested_files: ok([]),
        get_entities: ok([{ entity_id: "profile-default", entity_type: "User_Profile", display_name: "My Profile", metadata: {} }]),
        get_profile_summary: ok({ entity_id: "profile-default", entity_type: "User_Profile", display_name: "My Profile", metadata: {} }),
        search_memory: ok([{ message: "No chunks found matching query", query: "qwxzv plimbrot", search_type: "none", mode: "hybrid" }]),
      },
    });
    const { page } = app;
    const checklist = page.getByRole("list", { name: "Getting Started" });
    await checklist.waitFor();
    await expect.poll(() => checklist.locator("li[data-done=true]").count()).toBe(2);
    await page.getByRole("button", { name: "Open files folder" }).waitFor();

    const field = page.getByPlaceholder("Search document contents globally...");
    await field.fill("qwxzv plimbrot");
    await field.press("Enter");
    await page.getByText("No matching memory chunks found.").waitFor();
    expect(await page.getByRole("heading", { name: /Search Results/ }).count()).toBe(0);
    expect(await page.getByText("Source: Unknown").count()).toBe(0);
    expect(await page.getByRole("button", { name: "View Full Chunk" }).count()).toBe(0);
    await app.shot("dashboard-no-hits");
    expect(app.errors).toEqual([]);
  });
});
