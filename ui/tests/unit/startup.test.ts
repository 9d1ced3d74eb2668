import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeFixtures, type FakeShellControl } from "../support/fakeShell";

const shell = () => (window as unknown as { __fakeShell: FakeShellControl }).__fakeShell;
const ok = (value: unknown = null) => ({ ok: true, value });
const fail = (value: string) => ({ ok: false, value });
const probes = () => shell().calls.filter((c) => c.cmd === "probe_mcp_health").map((c) => c.args.port);

/** Loads the start-up modules afresh (state, guard, saved settings read at load). */
async function load(fixtures: FakeFixtures, saved: Record<string, string> = {}) {
  localStorage.clear();
  for (const [k, v] of Object.entries(saved)) localStorage.setItem(k, v);
  // The back end's probe finds the connector answering unless told otherwise.
  installFakeShell({ probe_mcp_health: ok(true), ...fixtures });
  vi.resetModules();
  const startup = await import("../../src/lib/startup");
  const { appState } = await import("../../src/lib/appState");
  const { toasts } = await import("../../src/lib/notifications");
  const connector = await import("../../src/lib/connector");
  return { ...startup, ...connector, appState, toasts };
}

const savedPaths = { vellumark_db_path: "/data/vault/", vellumark_watch_path: "/home/me/notes" };

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "setInterval"] });
  // As in the real window, the page's own loads of the connector fail.
  vi.stubGlobal("fetch", vi.fn(async () => {
    throw new TypeError("Load failed");
  }));
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("start-up with saved paths", () => {
  it("opens the database file, starts the watcher and finds the connector already answering", async () => {
    const s = await load({ get_active_watch_path: ok("/home/me/notes") }, savedPaths);
    expect(s.appState.get()).toMatchObject({ isConfigured: true, isLoading: true, loadingStep: "Initializing..." });
    await s.startOnLoad();
    expect(shell().calls.slice(0, 4)).toEqual([
      { cmd: "get_debug_seed_config", args: {} },
      { cmd: "init_database", args: { dbPath: "/data/vault/memory.db" } },
      { cmd: "start_file_watcher", args: { watchPath: "/home/me/notes", persist: true } },
      { cmd: "get_active_watch_path", args: {} },
    ]);
    const names = shell().names();
    expect(names).not.toContain("set_mcp_port");
    expect(names).not.toContain("start_mcp_server");
    expect(names.filter((n) => n === "get_last_known_config")).toHaveLength(1); // the connector decision only
    expect(names.slice(-2)).toEqual(["start_recurrence_maintenance", "resume_device_sync_if_enabled"]);
    expect(probes()).toEqual([3001]);
    expect(s.appState.get()).toMatchObject({ mcpServerStatus: "running", isLoading: true });
    await vi.advanceTimersByTimeAsync(400);
    expect(s.appState.get().isLoading).toBe(false);
    expect(localStorage.getItem("vellumark_db_path")).toBe("/data/vault/");
  });

  it("adopts the files folder the back end actually watches", async () => {
    const s = await load({ get_active_watch_path: ok("/home/me/Other") }, savedPaths);
    await s.startOnLoad();
    expect(s.appState.get().watchPath).toBe("/home/me/Other");
    expect(localStorage.getItem("vellumark_watch_path")).toBe("/home/me/Other");
  });

  it("serves the off notice without probing when the connector was turned off", async () => {
    const s = await load({ get_last_known_config: ok({ db_path: "/d/memory.db", watch_path: "/w", mcp_enabled: false, db_exists: true }) }, {
      ...savedPaths,
      vellumark_mcp_port: "4000x",
    });
    await s.startOnLoad();
    expect(probes()).toEqual([]);
    expect(shell().calls).toContainEqual({ cmd: "set_mcp_port", args: { port: 4000, persist: true } });
    expect(shell().names()).toContain("serve_connector_off_notice");
    expect(shell().names()).not.toContain("start_mcp_server");
    expect(s.appState.get().mcpServerStatus).toBe("stopped");
  });

  it("starts the connector when only the off notice answers the health route", async () => {
    const s = await load({ probe_mcp_health: [ok(false), ok(true)] }, savedPaths);
    await s.startOnLoad();
    const names = shell().names();
    expect(names.indexOf("set_mcp_port")).toBeLessThan(names.indexOf("start_mcp_server"));
    expect(s.appState.get().mcpServerStatus).toBe("running");
  });

  it("keeps the connector off on a retired version and reports a failed auto-start", async () => {
    const retired = await load({ get_retirement_status: ok({ retired: { reason: "eol", message: "Old" } }) }, savedPaths);
    await retired.startOnLoad();
    expect(shell().names()).toContain("serve_connector_off_notice");

    const failing = await load({ probe_mcp_health: ok(false), start_mcp_server: fail("port in use") }, savedPaths);
    await failing.startOnLoad();
    expect(failing.appState.get().mcpServerStatus).toBe("stopped");
    expect(failing.toasts.get().map((t) => t.message)).toEqual(["System ready, but the AI tool connector failed to auto-start: port in use."]);
  });

  it("a failed database ends in the main layout and a second start does nothing until paths are configured", async () => {
    const s = await load({ init_database: fail("Failed to initialize database: disk full") }, savedPaths);
    await s.startOnLoad();
    expect(s.appState.get()).toMatchObject({ isLoading: false, isConfigured: true });
    expect(s.toasts.get().map((t) => t.message)).toEqual(["Error initializing system: Failed to initialize database: disk full"]);
    expect(shell().names()).not.toContain("start_file_watcher");
    await s.initializeSystem("/data/vault/", "/home/me/notes");
    expect(shell().names().filter((n) => n === "init_database")).toHaveLength(1);
    shell().set("init_database", ok("Database initialized at: /x"));
    await s.configurePaths("/other/", "/home/me/notes");
    expect(shell().names().filter((n) => n === "init_database")).toHaveLength(2);
  });
});

describe("new paths", () => {
  const dbCalls = () => shell().calls.filter((c) => c.cmd === "init_database").map((c) => c.args.dbPath);

  it.each([
    ["a database that does not open", { init_database: fail("Failed to create the database folder /proc/rodazavur-db: Permission denied") }],
    ["a files folder that cannot be watched", { start_file_watcher: fail("The files folder '/home/me/notes.txt' is not a folder.") }],
  ])("%s is named, nothing is saved and the paths in use before start again", async (_label, failing) => {
    const s = await load({ get_active_watch_path: ok("/home/me/notes") }, savedPaths);
    await s.startOnLoad();
    await vi.advanceTimersByTimeAsync(400);
    for (const [cmd, answer] of Object.entries(failing)) shell().set(cmd, [answer, ok(null)]);
    await expect(s.configurePaths("/proc/rodazavur-db", "/home/me/notes.txt")).rejects.toThrow(Object.values(failing)[0].value);
    expect(s.pathsFailure.get()).toBe(Object.values(failing)[0].value);
    expect(localStorage.getItem("vellumark_db_path")).toBe("/data/vault/");
    expect(localStorage.getItem("vellumark_watch_path")).toBe("/home/me/notes");
    expect(s.appState.get()).toMatchObject({ dbPath: "/data/vault/", watchPath: "/home/me/notes", isConfigured: true, isLoading: false });
    expect(dbCalls()).toEqual(["/data/vault/memory.db", "/proc/rodazavur-db/memory.db", "/data/vault/memory.db"]);
    // No success text anywhere: only the failure's own toast.
    expect(s.toasts.get().map((t) => t.message)).toEqual([`Error initializing system: ${Object.values(failing)[0].value}`]);
  });

  it("a first run whose folder is refused stays in the wizard with the reason, and the watcher state says why", async () => {
    const s = await load({ get_last_known_config: ok(null), start_file_watcher: fail("The files folder '/home/me/Notse' does not exist.") });
    const { watcherState } = await import("../../src/lib/watcherState");
    await s.startOnLoad();
    await expect(s.configurePaths("~/rdb", "/home/me/Notse")).rejects.toThrow("does not exist");
    expect(s.appState.get()).toMatchObject({ isConfigured: false, isLoading: false });
    expect(watcherState.get()).toEqual({ state: "failed", error: "The files folder '/home/me/Notse' does not exist." });
    expect(localStorage.getItem("vellumark_db_path")).toBeNull();
    shell().set("start_file_watcher", ok("File watcher started successfully"));
    await s.configurePaths("~/rdb", "/home/me/Notes");
    expect(watcherState.get()).toEqual({ state: "watching" });
    expect(s.appState.get()).toMatchObject({ isConfigured: true });
    expect(localStorage.getItem("vellumark_db_path")).toBe("~/rdb");
  });
});

describe("start-up without saved paths", () => {
  it("reopens a known vault, saving its port first", async () => {
    const s = await load(
      { get_last_known_config: ok({ db_path: "/d/memory.db", watch_path: "/w", mcp_port: 4100, mcp_enabled: true, db_exists: true }) },
      { vellumark_db_path: "/only/one/saved" },
    );
    expect(s.appState.get()).toMatchObject({ isConfigured: false, loadingStep: "Looking for your existing vault..." });
    await s.startOnLoad();
    expect(localStorage.getItem("vellumark_mcp_port")).toBe("4100");
    expect(localStorage.getItem("vellumark_db_path")).toBe("/d/memory.db");
    expect(probes()).toEqual([4100]);
    expect(s.toasts.get().map((t) => t.message)).toContain("Reopened your existing vault (/d/memory.db).");
  });

  it.each([
    ["no configuration", ok(null)],
    ["a missing database", ok({ db_path: "/d/memory.db", watch_path: "/w", db_exists: false })],
    ["a failed read", fail("unreadable")],
  ])("shows the wizard after %s", async (_label, answer) => {
    const s = await load({ get_last_known_config: answer });
    await s.startOnLoad();
    expect(s.appState.get()).toMatchObject({ isLoading: false, isConfigured: false });
    expect(shell().names()).not.toContain("init_database");
  });

  it("a debug seed starts without remembering anything and ignores the connector setting", async () => {
    const s = await load({
      get_debug_seed_config: ok({ db_path: "/seed/db", watch_path: "/seed/w", mcp_port: 4555 }),
      get_last_known_config: ok({ db_path: "/d", watch_path: "/w", mcp_enabled: false, db_exists: true }),
    });
    await s.startOnLoad();
    expect(localStorage.length).toBe(0);
    expect(shell().names()).not.toContain("get_last_known_config");
    expect(shell().calls).toContainEqual({ cmd: "start_file_watcher", args: { watchPath: "/seed/w", persist: false } });
    expect(s.appState.get()).toMatchObject({ mcpPort: 4555, mcpServerStatus: "running", dbPath: "/seed/db" });
  });
});

describe("connector control", () => {
  it("gives up after fifteen unanswered probes and keeps the state", async () => {
    const s = await load({ probe_mcp_health: ok(false) }, savedPaths);
    const started = s.startConnector().catch((err: Error) => err.message);
    await vi.advanceTimersByTimeAsync(15 * 200);
    expect(await started).toBe("The connector did not start answering.");
    expect(probes()).toHaveLength(16); // the first check, then fifteen waits
    expect(s.appState.get().mcpServerStatus).toBe("stopped");
  });

  it("moves the port and restarts only a running connector", async () => {
    const s = await load({}, savedPaths);
    expect(await s.changeConnectorPort(4200)).toEqual({ kind: "saved" });
    expect(shell().names()).not.toContain("restart_mcp_server");
    s.appState.update({ mcpServerStatus: "running" });
    expect(await s.changeConnectorPort(4300)).toEqual({ kind: "moved" });
    expect(shell().calls.filter((c) => c.cmd === "set_mcp_port").map((c) => c.args)).toEqual([
      { port: 4200, persist: true },
      { port: 4300, persist: true },
    ]);
    expect(localStorage.getItem("vellumark_mcp_port")).toBe("4300");
  });

  it("keeps the old port and its connector when the new port is held by another program", async () => {
    const s = await load({ restart_mcp_server: [fail("port 45999 is in use"), ok("MCP Server restarted on 0.0.0.0:4300")] }, savedPaths);
    s.appState.update({ mcpServerStatus: "running", mcpPort: 4300 });
    expect(await s.changeConnectorPort(45999)).toEqual({ kind: "refused", reason: "port 45999 is in use", kept: 4300, running: true });
    expect(shell().calls.filter((c) => c.cmd === "set_mcp_port").map((c) => c.args)).toEqual([
      { port: 45999, persist: true },
      { port: 4300, persist: true },
    ]);
    expect(shell().names().filter((n) => n === "restart_mcp_server")).toHaveLength(2);
    expect(s.appState.get()).toMatchObject({ mcpPort: 4300, mcpServerStatus: "running" });
    expect(localStorage.getItem("vellumark_mcp_port")).not.toBe("45999");
  });

  it("marks the connector stopped when a start fails, with the reason", async () => {
    const s = await load({ probe_mcp_health: ok(false), start_mcp_server: fail("port 45999 is in use") }, savedPaths);
    s.appState.update({ mcpServerStatus: "running" });
    expect(await s.startConnector().catch((err: unknown) => err)).toBe("port 45999 is in use");
    expect(s.appState.get().mcpServerStatus).toBe("stopped");
  });
});
