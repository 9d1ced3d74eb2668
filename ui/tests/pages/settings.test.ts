import { describe, expect, it } from "vitest";
import { fail, ok, savedVault, type OpenOptions } from "./harness";
import { usePageSession } from "../support/pageSession";

const openApp = usePageSession();

const roots = [
  { root_id: "/home/me/Notes", label: null, missing: false },
  { root_id: "/home/me/Old", label: "Old stuff", missing: true },
];
const oneRoot = [{ root_id: "/home/me/Notes", label: null, missing: false }];

// Every case starts from a saved, healthy vault; only the page and the back end's answers differ.
const openAt = (hash: string, fixtures: NonNullable<OpenOptions["fixtures"]>) =>
  openApp({ saved: savedVault, health: "healthy", hash, fixtures });

describe("settings page", () => {
  it("checks the port and the backup passphrase, and warns before adding an overlapping folder", async () => {
    const app = await openAt("#/settings", {
      list_watch_roots: ok(roots),
      get_device_sync_root: ok(null),
      "shell.autostart.isEnabled": fail("no autostart here"),
      "shell.dialog.save": ok("/home/me/Backups/v.vellumarkbackup"),
      "shell.dialog.open": ok("/home/me/notes/Sub/"),
      "shell.dialog.ask": [ok(false), ok(true)],
      backup_database: [fail("Passphrase is too weak"), ok("/home/me/Backups/v.vellumarkbackup")],
      get_device_sync_status: ok({ enabled: false, own_device_id: "abcdef0123456789" }),
    });
    const { page } = app;
    await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
    const port = page.getByLabel("Connection port");
    const save = page.getByRole("button", { name: "Save", exact: true });
    expect(await save.isDisabled()).toBe(true);
    for (const bad of ["80", "70000", "3001.5"]) {
      await port.fill(bad);
      await save.click();
      await page.getByText("Port must be a whole number between 1024 and 65535.").first().waitFor();
    }
    expect(await app.names()).not.toContain("set_mcp_port");
    await page.getByText("Could not read startup setting: no autostart here").waitFor();
    await page.getByText("This device's id:").getByText("abcdef0123…").waitFor();

    await page.getByRole("button", { name: "Back up now" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("heading", { name: "Set a backup passphrase" }).waitFor();
    const [pass, confirm] = [dialog.getByLabel("Passphrase", { exact: true }), dialog.getByLabel("Confirm passphrase")];
    await pass.fill("1234567");
    await dialog.getByRole("button", { name: "Back up" }).click();
    await page.getByText("Passphrase must be at least 8 characters.").waitFor();
    await pass.fill("12345678");
    await confirm.fill("12345679");
    await dialog.getByRole("button", { name: "Back up" }).click();
    await page.getByText("Passphrases do not match.").waitFor();
    expect(await confirm.inputValue()).toBe("12345679");
    expect(await app.names()).not.toContain("backup_database");
    await confirm.fill("12345678");
    await dialog.getByRole("button", { name: "Back up" }).click();
    await page.getByText("Backup failed: Passphrase is too weak").waitFor();
    expect(await pass.inputValue()).toBe("12345678");
    await dialog.getByRole("button", { name: "Back up" }).click();
    await page.getByText('Backup saved to "/home/me/Backups/v.vellumarkbackup".', { exact: false }).waitFor();
    await dialog.waitFor({ state: "detached" });
    expect((await app.calls()).filter((c) => c.cmd === "backup_database").map((c) => c.args)).toEqual([
      { destPath: "/home/me/Backups/v.vellumarkbackup", passphrase: "12345678" },
      { destPath: "/home/me/Backups/v.vellumarkbackup", passphrase: "12345678" },
    ]);

    await page.getByRole("button", { name: "Change File Paths" }).click();
    const paths = page.getByRole("dialog");
    expect(await paths.getByLabel("Database folder").inputValue()).toBe(savedVault.vellumark_db_path);
    const list = paths.getByRole("list", { name: "Watched directories" });
    await list.getByText("Syncs").waitFor();
    expect(await list.locator("li").nth(0).getByText("Syncs").count()).toBe(1);
    expect(await list.locator("li").nth(1).getByRole("button", { name: "Use for sync" }).count()).toBe(0);
    await paths.getByRole("button", { name: "+ Add directory" }).click();
    await expect.poll(async () => (await app.calls()).filter((c) => c.cmd === "shell.dialog.ask").length).toBe(1);
    expect(await app.names()).not.toContain("add_watch_root");
    await paths.getByRole("button", { name: "+ Add directory" }).click();
    await page.getByText('Now watching "/home/me/notes/Sub/".').waitFor();
    const asks = (await app.calls()).filter((c) => c.cmd === "shell.dialog.ask");
    expect(asks[1].args.message).toBe(
      "The folder you chose overlaps an existing watched folder. Files inside may be indexed more than once under different path prefixes. Add it anyway?",
    );
    expect((await app.calls()).find((c) => c.cmd === "add_watch_root")?.args).toEqual({ path: "/home/me/notes/Sub/" });
    await app.shot("settings-paths");
    expect(app.errors).toEqual([]);
  });

  it("holds a question's button while it is open, says a restore failure once, and empties the search it turns off", async () => {
    const app = await openAt("#/dashboard", {
      "shell.dialog.ask": ok(true),
      "shell.dialog.open": ok("/home/me/Backups/v.vellumarkbackup"),
      // The back end's own question stays open for a while, then the user says no.
      clear_database: { ok: false, value: "Clear database cancelled: not confirmed.", delayMs: 1500 },
      restore_database: fail("restore failed: incorrect passphrase, or not a valid Rodazavur Adure backup file"),
    });
    const { page } = app;
    const search = page.getByRole("textbox", { name: "Search" });
    await search.fill("heliotrope");
    await page.getByRole("link", { name: "Settings" }).click();
    await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
    expect(await search.isDisabled()).toBe(true);
    expect(await search.inputValue()).toBe("");

    // A second click while the clear's question is open would stack a second dialog.
    const clear = page.getByRole("button", { name: "Clear Database" });
    await clear.click();
    await expect.poll(() => clear.isDisabled()).toBe(true);
    await expect.poll(() => clear.isDisabled(), { timeout: 5000 }).toBe(false);
    expect((await app.names()).filter((n) => n === "clear_database")).toHaveLength(1);
    // One question, the back end's: the window asks none of its own, and a "No" there is no failure.
    expect(await app.names()).not.toContain("shell.dialog.ask");
    expect(await page.getByText("Failed to clear database", { exact: false }).count()).toBe(0);

    await page.getByRole("button", { name: "Restore from file" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByLabel("Passphrase", { exact: true }).fill("wrong pass");
    await dialog.getByRole("button", { name: "Restore" }).click();
    await page.getByText("Restore failed: incorrect passphrase, or not a valid Rodazavur Adure backup file", { exact: true }).waitFor();
    expect(await page.getByText("restore failed: restore failed", { exact: false }).count()).toBe(0);
    expect(app.errors).toEqual([]);
  });

  it("pairs a device and reports a sync", async () => {
    const device = { device_id: "dev-0123456789abc", label: null, paired_at: "2024-05-01", last_seen_at: null, last_synced_at: null, revoked_at: null };
    const app = await openAt("#/settings", {
      list_watch_roots: ok([{ root_id: "/home/me/Notes", label: null, missing: false }, { root_id: "/home/me/Extra", label: null, missing: false }]),
      get_device_sync_root: ok("/home/me/Notes"),
      get_device_sync_status: [ok({ enabled: false, own_device_id: "me" }), ok({ enabled: true, own_device_id: "me" })],
      list_paired_devices: [ok([]), ok([device, { ...device, device_id: "gone", revoked_at: "2024-05-02" }])],
      // Starting sync waits for the relay for a while.
      enable_device_sync: { ok: true, value: null, delayMs: 1500 },
      start_device_pairing: ok({ pairing_code: "PAIR-CODE-XYZ" }),
      pair_device: ok({ device_id: device.device_id }),
      sync_with_paired_device: ok({ downloaded: ["a", "b", "c"], deleted: [], conflicts: [], conflict_backups: [], disputes_created: 1 }),
      get_device_sync_relays: [ok({ relays: "", environment: null }), ok({ relays: "http://10.0.0.5:3340/", environment: null })],
      set_device_sync_relays: [
        fail("invalid relay URL 'nope': relay url must start with http:// or https://"),
        ok({ relays: "http://10.0.0.5:3340/", environment: null }),
      ],
    });
    const { page } = app;
    // A relay is optional and entered here, before or after sync is on.
    const relay = page.getByLabel("Relay servers (optional)");
    await relay.fill("nope");
    await page.getByRole("button", { name: "Save relay" }).click();
    await page.getByText("Failed to save the relay: invalid relay URL 'nope'", { exact: false }).waitFor();
    await relay.fill(" http://10.0.0.5:3340/ ");
    await page.getByRole("button", { name: "Save relay" }).click();
    await page.getByText("Relay saved.").waitFor();
    expect((await app.calls()).filter((c) => c.cmd === "set_device_sync_relays").map((c) => c.args)).toEqual([
      { relays: "nope" },
      { relays: "http://10.0.0.5:3340/" },
    ]);
    await expect.poll(() => relay.inputValue()).toBe("http://10.0.0.5:3340/");
    await page.getByLabel("Enable multi-device sync").click();
    // While it waits, the window says it is trying, and where.
    await page.getByRole("status").getByText("Starting device sync — connecting to the relay at http://10.0.0.5:3340/…").waitFor();
    await page.getByText("Multi-device sync enabled.").waitFor();
    await page.getByText("1 other watched folder is not synced to your other devices").waitFor();
    await page.getByText("Extra (/home/me/Extra)").waitFor();
    await page.getByRole("button", { name: "+ Add a device" }).click();
    await page.getByTestId("pairing-offer").getByText("PAIR-CODE-XYZ").waitFor();
    await page.getByRole("button", { name: "Pair", exact: true }).click();
    await page.getByText("Paste the pairing code from the other device first.").waitFor();
    await page.getByPlaceholder("Paste the code shown on the other device").fill("  THEIR-CODE ");
    await page.getByRole("button", { name: "Pair", exact: true }).click();
    await page.getByText("Device paired.").waitFor();
    expect((await app.calls()).find((c) => c.cmd === "pair_device")?.args).toEqual({ code: "THEIR-CODE", label: null });
    const table = page.getByRole("table", { name: "Paired devices" });
    await expect.poll(() => table.locator("tbody tr").count()).toBe(1);
    await table.getByRole("button", { name: "Sync now" }).click();
    await page.getByText("Synced with dev-012345…: Files: 3 updated, 0 deleted; 1 fact dispute(s) created (see Facts > Disputes)").waitFor();
    await table.getByText("Files: 3 updated, 0 deleted").waitFor();
    await table.getByText("Facts: 0 added, 0 updated, 0 deleted (1 dispute(s) created)").waitFor();
    await app.shot("settings-sync");
    expect(app.errors).toEqual([]);
  });

  it("clears nothing when cancelled and restores a backup, then starts up again", async () => {
    const app = await openAt("#/settings", {
      "shell.dialog.ask": ok(true),
      "shell.dialog.open": ok("/home/me/Backups/v.vellumarkbackup"),
      clear_database: fail("Clear database cancelled: not confirmed."),
      restore_database: [fail("file is not a database"), ok("/home/me/.vault/before-restore.db")],
    });
    const { page } = app;
    // The card says what goes for good before anyone presses the button.
    const warning = await page.getByLabel("What Clear Database removes").innerText();
    for (const phrase of ["for good", "including the ones you confirmed", "every job posting", "Tasks and outcomes are kept"])
      expect(warning).toContain(phrase);
    await page.getByRole("button", { name: "Clear Database" }).click();
    await expect.poll(async () => (await app.names()).filter((n) => n === "clear_database").length).toBe(1);
    await page.getByRole("button", { name: "Restore from file" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("heading", { name: "Enter backup passphrase" }).waitFor();
    expect(await dialog.getByLabel("Confirm passphrase").count()).toBe(0);
    await dialog.getByLabel("Passphrase", { exact: true }).fill("wrong pass");
    await dialog.getByRole("button", { name: "Restore" }).click();
    await page.getByText("Restore failed: file is not a database").waitFor();
    const before = (await app.names()).filter((n) => n === "init_database").length;
    await dialog.getByRole("button", { name: "Restore" }).click();
    await page.getByText('Database restored. Your previous database was saved to "/home/me/.vault/before-restore.db".', { exact: false }).waitFor();
    await page.getByText('reconnect it via Change File Paths — nothing was deleted.', { exact: false }).waitFor();
    await expect.poll(async () => (await app.names()).filter((n) => n === "init_database").length).toBe(before + 1);
    expect(await page.getByText("Database cleared", { exact: false }).count()).toBe(0);
    expect((await app.calls()).filter((c) => c.cmd === "restore_database").map((c) => c.args)).toEqual([
      { sourcePath: "/home/me/Backups/v.vellumarkbackup", passphrase: "wrong pass" },
      { sourcePath: "/home/me/Backups/v.vellumarkbackup", passphrase: "wrong pass" },
    ]);
    expect(app.errors).toEqual([]);
  });

  it("keeps the old port when the new one is held by another program, says why, and draws the disabled Remove plainly", async () => {
    const app = await openAt("#/settings", {
      list_watch_roots: ok(oneRoot),
      get_device_sync_root: ok(null),
      restart_mcp_server: [fail("port 45999 is in use"), ok("MCP Server restarted on 0.0.0.0:3001")],
      start_mcp_server: fail("port 3001 is in use"),
    });
    const { page } = app;
    await page.getByText("A running connector moves to the new port as soon as you save.", { exact: false }).waitFor();
    expect(await page.getByText("Takes effect the next time", { exact: false }).count()).toBe(0);
    const port = page.getByLabel("Connection port");
    await port.fill("45999");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Could not move the connector to port 45999: port 45999 is in use. It is still running on port 3001.").waitFor();
    expect(await page.getByText("Connector restarted on port 45999", { exact: false }).count()).toBe(0);
    expect(await port.inputValue()).toBe("3001");
    expect((await app.calls()).filter((c) => c.cmd === "set_mcp_port").map((c) => c.args.port)).toEqual([45999, 3001]);
    await page.getByRole("button", { name: "AI tool connector" }).click();
    await page.getByText("port 3001", { exact: true }).waitFor();
    await page.getByText("Running", { exact: true }).waitFor();
    await app.shot("settings-port-in-use");
    await page.keyboard.press("Escape");

    // The only watched folder cannot be removed, and its button does not look like a live danger.
    await page.getByRole("button", { name: "Change File Paths" }).click();
    const remove = page.getByRole("dialog").getByRole("button", { name: "Remove" });
    expect(await remove.isDisabled()).toBe(true);
    const danger = await page.getByRole("button", { name: "Clear Database" }).evaluate((b) => getComputedStyle(b).backgroundColor);
    expect(await remove.evaluate((b) => getComputedStyle(b).backgroundColor)).not.toBe(danger);
    expect(app.errors).toEqual([]);
  });

  it("a database folder that does not open is named in the dialog, with no success text, and the old paths go on", async () => {
    const refusal = "Failed to create the database folder /proc/rodazavur-db: No such file or directory (database file: /proc/rodazavur-db/memory.db)";
    const app = await openAt("#/settings", {
      list_watch_roots: ok(oneRoot),
      get_device_sync_root: ok(null),
      get_active_watch_path: ok("/home/me/Notes"),
      init_database: [ok("Database initialized at: /home/me/.vault/memory.db"), fail(refusal), ok("Database initialized at: /home/me/.vault/memory.db")],
    });
    const { page } = app;
    await page.getByRole("button", { name: "Change File Paths" }).click();
    await page.getByLabel("Database folder").fill("/proc/rodazavur-db");
    await page.getByRole("button", { name: "Save & Restart Engine" }).click();
    await page.getByRole("dialog").getByText(`Nothing was changed: ${refusal}`).waitFor();
    expect(await page.getByText("Database location updated", { exact: false }).count()).toBe(0);
    expect(await page.getByLabel("Database folder").inputValue()).toBe("/home/me/.vault/");
    expect(await page.evaluate(() => localStorage.getItem("vellumark_db_path"))).toBe("/home/me/.vault/");
    const opened = (await app.calls()).filter((c) => c.cmd === "init_database").map((c) => c.args.dbPath);
    expect(opened).toEqual(["/home/me/.vault/memory.db", "/proc/rodazavur-db/memory.db", "/home/me/.vault/memory.db"]);
    expect(app.errors).toEqual([]);
  });

  it("a files folder that cannot be watched shows in the checklist and in Watched directories instead of Loading", async () => {
    const refusal = "The files folder '/home/me/notes.txt' is not a folder.";
    const app = await openApp({
      saved: { ...savedVault, vellumark_watch_path: "/home/me/notes.txt" },
      health: "healthy",
      fixtures: {
        start_file_watcher: fail(refusal),
        list_watch_roots: ok([]),
        get_device_sync_root: ok(null),
        get_ingested_files: ok([]),
        get_entities: ok([]),
      },
    });
    const { page } = app;
    const item = page.getByRole("list", { name: "Getting Started" }).locator("li", { hasText: "Files folder configured" });
    await item.getByText(`Not watching: ${refusal}`).waitFor();
    expect(await item.getAttribute("data-done")).toBe("false");
    await item.getByRole("link", { name: "Change File Paths" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText(`Not watching: ${refusal}`).waitFor();
    await dialog.getByText("No directory is watched yet.", { exact: false }).waitFor();
    expect(await dialog.getByText("Loading…").count()).toBe(0);
    expect(app.errors).toEqual([]);
  });

  it("keeps the last sync failure on the card until the next attempt", async () => {
    const relayDown = "the relay at http://10.0.0.5:3340/ did not answer within 10 s";
    const app = await openAt("#/settings", {
      list_watch_roots: ok(oneRoot),
      get_device_sync_root: ok(null),
      get_device_sync_status: ok({ enabled: false, own_device_id: "me" }),
      get_device_sync_relays: ok({ relays: "http://10.0.0.5:3340/", environment: null }),
      enable_device_sync: [{ ok: false, value: relayDown, delayMs: 500 }, { ok: true, value: null, delayMs: 500 }],
    });
    const { page } = app;
    const failure = page.getByRole("alert", { name: "Last sync failure" });
    await page.getByLabel("Enable multi-device sync").click();
    await failure.getByText(`Failed to enable multi-device sync: ${relayDown} (relay: http://10.0.0.5:3340/)`).waitFor();
    // Still there after the toast's time and after leaving the page.
    await page.waitForTimeout(6000);
    await page.getByRole("link", { name: "Dashboard" }).click();
    await page.getByRole("link", { name: "Settings" }).click();
    await failure.waitFor();
    await page.getByLabel("Enable multi-device sync").click();
    await failure.waitFor({ state: "detached" });
    await page.getByText("Multi-device sync enabled.").waitFor();
    expect(await failure.count()).toBe(0);
    expect(app.errors).toEqual([]);
  });

  it("gives the reason when Start meets a port another program holds", async () => {
    const app = await openApp({
      saved: savedVault,
      health: "none",
      hash: "#/agents",
      fixtures: { start_mcp_server: fail("port 3001 is in use") },
    });
    const { page } = app;
    await page.getByText("System ready, but the AI tool connector failed to auto-start: port 3001 is in use.").waitFor();
    await page.getByRole("button", { name: "Start Connector" }).click();
    await page.getByText("Failed to start the AI tool connector: port 3001 is in use").waitFor();
    expect(app.errors).toEqual([]);
  });
});
