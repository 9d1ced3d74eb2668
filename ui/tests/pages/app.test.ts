import { describe, expect, it } from "vitest";
import { fail, ok, savedVault } from "./harness";
import { usePageSession } from "../support/pageSession";

const openApp = usePageSession();

describe("first run", () => {
  it("walks a fresh machine through the wizard into the main layout", async () => {
    const app = await openApp({
      health: "healthy",
      fixtures: {
        get_last_known_config: ok(null),
        "shell.dialog.open": [ok("/home/me/VaultDb"), ok(null)],
        get_active_watch_path: ok("/home/me/Notes"),
        get_ingested_files: ok([]),
        get_entities: ok([]),
      },
    });
    const { page } = app;
    // One name throughout, the window title's.
    await page.getByRole("heading", { name: "What Rodazavur Adure does" }).waitFor();
    expect(await page.locator("body").innerText()).not.toContain("Vellumark");
    await app.shot("wizard-welcome");
    await page.getByRole("button", { name: "Continue" }).click();
    // This system's paths, not another's.
    expect(await page.getByLabel("Database folder").getAttribute("placeholder")).toBe("~/.local/share/RodazavurAdure");
    expect(await page.getByLabel("Files folder to watch (documents/notes)").getAttribute("placeholder")).toBe("~/Documents/Notes");
    expect(await page.locator("body").innerText()).not.toContain("Vellumark");

    const save = page.getByRole("button", { name: "Save & Initialize Engine" });
    expect(await save.isDisabled()).toBe(true);
    await page.getByRole("button", { name: "Browse" }).first().click();
    await expect.poll(() => page.getByLabel("Database folder").inputValue()).toBe("/home/me/VaultDb");
    await page.getByRole("button", { name: "Browse" }).nth(1).click(); // cancelled: field stays empty
    await page.getByLabel("Files folder to watch (documents/notes)").fill("   ");
    expect(await save.isDisabled()).toBe(true);
    await page.getByLabel("Files folder to watch (documents/notes)").fill("/home/me/Notes");
    await app.shot("wizard-paths");
    await save.click();

    await page.getByRole("link", { name: "Dashboard" }).waitFor();
    await expect.poll(() => page.evaluate(() => location.hash)).toBe("#/dashboard");
    const calls = await app.calls();
    expect(calls.find((c) => c.cmd === "init_database")?.args).toEqual({ dbPath: "/home/me/VaultDb/memory.db" });
    expect(calls.find((c) => c.cmd === "start_file_watcher")?.args).toEqual({ watchPath: "/home/me/Notes", persist: true });
    expect(await page.evaluate(() => [localStorage.getItem("vellumark_db_path"), localStorage.getItem("vellumark_watch_path")])).toEqual([
      "/home/me/VaultDb",
      "/home/me/Notes",
    ]);
    expect(await page.getByRole("button", { name: "AI tool connector" }).getAttribute("title")).toBe("AI tool connector: running");
    expect(await page.getByTestId("badge-files").textContent()).toBe("0");
    expect(await page.getByTestId("badge-graph").textContent()).toBe("0");
    expect(app.errors).toEqual([]);
    await app.shot("wizard-done-dashboard");
  });

  it("offers the remembered vault and asks before replacing it", async () => {
    const known = { db_path: "/home/me/.vault/memory.db", watch_path: "/home/me/Notes", mcp_port: 3001, mcp_enabled: true, db_exists: true };
    const app = await openApp({
      fixtures: { get_last_known_config: [ok(null), ok(known)], "shell.dialog.ask": ok(false) },
    });
    const { page } = app;
    await page.getByText("Found your existing files").waitFor();
    expect(await page.getByTestId("found-vault").textContent()).toContain("nothing needs to be re-indexed");
    await app.shot("wizard-found-vault");
    await page.getByRole("button", { name: "Set up a new files folder instead" }).click();
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByLabel("Database folder").fill("/elsewhere/db");
    await page.getByLabel("Files folder to watch (documents/notes)").fill("/home/me/Notes");
    await page.getByRole("button", { name: "Save & Initialize Engine" }).click();
    await expect.poll(async () => (await app.names()).includes("shell.dialog.ask")).toBe(true);
    const ask = (await app.calls()).find((c) => c.cmd === "shell.dialog.ask");
    expect(ask?.args).toMatchObject({ title: "You already have a vault", kind: "warning", okLabel: "Yes", cancelLabel: "No" });
    expect(String(ask?.args.message)).toContain("Setting up a new one at /elsewhere/db/memory.db");
    // "No" leaves the wizard as it was.
    expect(await page.getByRole("button", { name: "Save & Initialize Engine" }).isEnabled()).toBe(true);
    expect(await app.names()).not.toContain("init_database");
  });
});

describe("start-up with a configured vault", () => {
  it("starts the back end from the saved paths and shows the layout", async () => {
    const app = await openApp({
      saved: savedVault,
      health: "healthy",
      fixtures: {
        get_active_watch_path: ok("/home/me/Notes"),
        "shell.app.version": ok("1.4.2"),
        get_ingested_files: ok([{ path: "/home/me/Notes/a.md" }, { path: "/home/me/Notes/b.md" }]),
        get_tasks: ok({ tasks: [], total: 3, limit: 1, offset: 0 }),
        list_facts: ok([{ id: "1", status: "inferred" }, { id: "2", status: "rejected" }, { id: "3", status: "confirmed" }]),
        list_job_postings: ok([]),
        get_entities: ok([{}, {}, {}, {}]),
      },
    });
    const { page } = app;
    await page.getByRole("link", { name: "Dashboard" }).waitFor();
    const names = await app.names();
    expect(names).not.toContain("set_mcp_port");
    expect(names).not.toContain("start_mcp_server");
    expect(names).toEqual(expect.arrayContaining(["init_database", "start_file_watcher", "start_recurrence_maintenance", "resume_device_sync_if_enabled"]));
    await expect.poll(() => page.getByTestId("badge-files").textContent()).toBe("2");
    await expect.poll(() => page.getByTestId("badge-tasks").textContent()).toBe("3");
    await expect.poll(() => page.getByTestId("badge-facts").textContent()).toBe("2");
    await page.getByText("1 to review").waitFor();
    await page.getByText("Rodazavur Adure v1.4.2").waitFor();
    expect(await page.getByTestId("badge-jobs").count()).toBe(0); // answered with none: no badge
    await app.shot("startup-configured");

    // Routes: forwarding replaces the entry; unknown paths leave an empty page; search follows the page.
    await page.evaluate(() => (location.hash = "#/setup"));
    await expect.poll(() => page.evaluate(() => location.hash)).toBe("#/agents");
    await expect.poll(() => page.getByLabel("Search", { exact: true }).first().isDisabled()).toBe(true);
    await page.evaluate(() => (location.hash = "#/nowhere"));
    await page.waitForFunction(() => location.hash === "#/nowhere");
    await expect.poll(() => page.locator("main").innerText()).toBe("");
    await page.getByRole("link", { name: "Facts" }).click();
    await page.getByRole("heading", { name: "Facts" }).waitFor();
    // A click on a page's link draws that page before the page does anything
    // else, however busy the lists keep it.
    const drawnAtOnce = await page.evaluate(async () => {
      const link = [...document.querySelectorAll("a")].find((a) => a.getAttribute("href") === "#/tasks")!;
      link.click();
      await Promise.resolve(); // the click's own work, and nothing queued after it
      return [...document.querySelectorAll("h1")].some((h) => h.textContent!.trim().startsWith("Tasks"));
    });
    expect(drawnAtOnce).toBe(true);
    expect(app.errors).toEqual([]);
  });

  it("a failed database still ends in the layout with the error toast", async () => {
    const app = await openApp({
      saved: savedVault,
      fixtures: { init_database: fail("Failed to initialize database: file is not a database") },
    });
    await app.page.getByText("Error initializing system: Failed to initialize database: file is not a database").waitFor();
    await app.page.getByRole("link", { name: "Dashboard" }).waitFor();
    expect(await app.names()).not.toContain("start_file_watcher");
  });
});

describe("the connector", () => {
  it("stays off by setting, shows it in the menu, and starts on request", async () => {
    const app = await openApp({
      saved: savedVault,
      health: "off",
      fixtures: {
        get_last_known_config: ok({ db_path: "/home/me/.vault/memory.db", watch_path: "/home/me/Notes", mcp_enabled: false, db_exists: true }),
      },
    });
    const { page } = app;
    const plug = page.getByRole("button", { name: "AI tool connector" });
    await plug.waitFor();
    expect(await plug.getAttribute("title")).toBe("AI tool connector: stopped");
    expect(await app.names()).toContain("serve_connector_off_notice");
    await plug.click();
    await page.getByText("AI tools cannot reach your files until the connector is running.").waitFor();
    await app.shot("connector-off-menu");

    await app.set("start_mcp_server", ok("MCP server started on port 3001"));
    // The back end finds it answering from the third probe on.
    await app.set("probe_mcp_health", [ok(false), ok(false), ok(true)]);
    await page.getByRole("button", { name: "Start connector" }).click();
    await page.getByRole("button", { name: "Starting…" }).waitFor();
    await page.getByText("AI tool connector started.").waitFor();
    expect(await plug.getAttribute("title")).toBe("AI tool connector: running");

    // "No" to the turn-off question sends nothing.
    await app.set("shell.dialog.ask", ok(false));
    await page.getByRole("button", { name: "Turn off connector" }).click();
    await expect.poll(async () => (await app.names()).includes("shell.dialog.ask")).toBe(true);
    expect(await app.names()).not.toContain("stop_mcp_server");
    expect(await plug.getAttribute("title")).toBe("AI tool connector: running");
  });

  it("a retirement event shows the retired banner over an update and stops the connector", async () => {
    const app = await openApp({
      saved: savedVault,
      health: "healthy",
      fixtures: {
        check_for_update: ok({ available: true, current_version: "1.0.0", latest_version: "1.1.0", severity: "critical", message: "Fixes a hole." }),
      },
    });
    const { page } = app;
    await page.getByText("A critical security update is available: v1.1.0.").waitFor();
    await app.emit("retirement-changed", { retired: { reason: "eol", message: "Support ended." }, expiry_warning: false });
    await page.getByText("This version of Rodazavur Adure has been retired.").waitFor();
    expect(await page.getByText("A critical security update is available").count()).toBe(0);
    expect(await page.getByRole("button", { name: "AI tool connector" }).getAttribute("title")).toBe("AI tool connector: stopped");
    await app.shot("retired-banner");
  });
});

describe("access requests", () => {
  it("shows the first request in the banner and approves it", async () => {
    const request = { id: "r1", agent_id: '<img src=x onerror="alert(1)">\nclaude', kind: "scope", target: "full_rw", tool: "write_file", attempts: 2 };
    const other = { id: "r2", agent_id: "cursor", kind: "scope", target: "profile", attempts: 1 };
    const app = await openApp({
      saved: savedVault,
      health: "healthy",
      fixtures: { list_access_requests: ok([request, other]) },
    });
    const { page } = app;
    const banner = page.getByTestId("access-request-banner");
    await banner.waitFor();
    const text = await banner.innerText();
    expect(text).toContain('“<img src=x onerror="alert(1)">claude” wants FULL read/write access');
    // A scope reads as a thing wanted, never "wants to communication access".
    expect(await page.getByTestId("access-request-card").allInnerTexts()).not.toContainEqual(expect.stringContaining("wants to"));
    expect(await banner.locator("img").count()).toBe(0);
    expect(text).toContain("+1 more");
    await app.shot("access-request-banner");

    await app.set("list_access_requests", ok([]));
    await banner.getByRole("button", { name: "Approve" }).click();
    await page.getByText('Approved <img src=x onerror="alert(1)">claude.').waitFor();
    expect((await app.calls()).find((c) => c.cmd === "approve_access_request")?.args).toEqual({ id: "r1", domain: null });
    await banner.waitFor({ state: "detached" });
    await app.shot("access-request-approved");
  });

  it("needs a domain before approving a fact-domain request, and an event brings the toast", async () => {
    const request = { id: "r9", agent_id: "claude", kind: "fact_domain", target: "career", attempts: 1, needs_domain: true };
    const app = await openApp({
      saved: savedVault,
      health: "healthy",
      fixtures: { list_access_requests: ok([request]), list_fact_domains: ok(["career", "health"]) },
    });
    const { page } = app;
    const banner = page.getByTestId("access-request-banner");
    await banner.waitFor();
    const approve = banner.getByRole("button", { name: "Approve" });
    expect(await approve.isDisabled()).toBe(true);
    await banner.getByLabel("Fact domain to grant").fill("  ");
    expect(await approve.isDisabled()).toBe(true);
    await banner.getByLabel("Fact domain to grant").fill(" career ");
    await app.set("list_access_requests", ok([]));
    await approve.click();
    await banner.waitFor({ state: "detached" });
    expect((await app.calls()).find((c) => c.cmd === "approve_access_request")?.args).toEqual({ id: "r9", domain: "career" });

    await app.emit("access-request", { agent_id: "cursor", wants: "profile access" });
    await page.getByText('"cursor" wants profile access.').waitFor();
    await page.getByRole("button", { name: "Review" }).click();
    await expect.poll(() => page.evaluate(() => location.hash)).toMatch(/^#\/agents\?tab=Access&n=\d+$/);
    // Opening the bell marks everything read.
    await page.getByRole("button", { name: "1 unread notification" }).click();
    await page.getByText("Agent requesting access: cursor").waitFor();
    expect(await page.getByTestId("unread-badge").count()).toBe(0);
  });
});

describe("activity menu", () => {
  it("counts files being indexed, ticks their elapsed time and turns to sync while a phase runs", async () => {
    const app = await openApp({ saved: savedVault, health: "healthy" });
    const { page } = app;
    const activity = page.getByRole("button", { name: "Activity" });
    await activity.waitFor();
    expect(await activity.getAttribute("title")).toBe("Activity: idle");
    await page.clock.install();
    await app.emit("ingestion-status", { file_path: "/home/me/Notes/report.pdf", status: "processing", progress_message: "Extracting text" });
    await app.emit("ingestion-status", { file_path: "/home/me/Notes/b.md", status: "processing" });
    await expect.poll(() => activity.getAttribute("title")).toBe("Indexing 2 files");
    expect(await activity.getAttribute("class")).toContain("text-accent-orange");
    await activity.click();
    await page.getByText("Extracting text").waitFor();
    await page.clock.runFor(75_000);
    await page.getByText("1m 15s").first().waitFor();
    await page.clock.runFor(1_000);
    await page.getByText("1m 16s").first().waitFor();
    await app.shot("activity-indexing");

    await app.emit("device-sync-progress", { role: "pull", phase: "documents", device_id: "abcdef0123456789", status: "running", done: 3, total: 10 });
    await expect.poll(() => activity.getAttribute("title")).toBe("Syncing 3/10");
    expect(await activity.getAttribute("class")).toContain("text-accent-blue");
    await page.getByText("Syncing files from abcdef01… 3/10").waitFor();
  });
});

describe("frame", () => {
  it("collapses the sidebar in a narrow window, follows widening until toggled, and searches from any global page", async () => {
    const app = await openApp({
      saved: savedVault,
      health: "healthy",
      width: 1100,
      hash: "#/facts",
      fixtures: { search_memory: ok([]) },
    });
    const { page } = app;
    await page.getByRole("button", { name: "Expand sidebar" }).waitFor();
    await app.shot("sidebar-collapsed");
    await page.setViewportSize({ width: 1300, height: 800 });
    await page.getByRole("button", { name: "Collapse sidebar" }).click();
    await page.setViewportSize({ width: 1400, height: 800 });
    await page.waitForFunction(() => innerWidth === 1400);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    expect(await page.getByRole("button", { name: "Expand sidebar" }).count()).toBe(1);

    const field = page.getByPlaceholder("Search document contents globally...");
    await field.fill("  quarterly report ");
    await field.press("Enter");
    await page.getByText("No matching memory chunks found.").waitFor();
    expect((await app.calls()).filter((c) => c.cmd === "search_memory").map((c) => c.args)).toEqual([{ query: "quarterly report" }]);
    await field.press("Escape");
    await expect.poll(() => field.inputValue()).toBe("");
  });
});
