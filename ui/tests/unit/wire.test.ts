import { beforeEach, describe, expect, it } from "vitest";
import { invoke, listen } from "../../src/shell/adapter";
import { api } from "../../src/lib/api";
import { checkForUpdates, updateCheckState, updateInfo } from "../../src/lib/updates";
import { clearNotifications, notifications } from "../../src/lib/notifications";
import { installFakeShell, type FakeShellControl } from "../support/fakeShell";

const shell = () => (window as unknown as { __fakeShell: FakeShellControl }).__fakeShell;

describe("the wire to the shell", () => {
  it("sends {id, cmd, args} with unique ids and settles each id once", async () => {
    const sent: string[] = [];
    (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { rodazavur: { postMessage: (t: string) => sent.push(t) } } };
    const first = invoke("get_tasks", { status: null });
    const second = invoke("delete_fact", { id: "f1" });
    const [a, b] = sent.map((t) => JSON.parse(t));
    expect(a).toEqual({ id: a.id, cmd: "get_tasks", args: { status: null } });
    expect(b.id).not.toBe(a.id);
    expect(a.id).toBeGreaterThan(0);
    window.__rodazavur!.settle(b.id, false, "Query execution failed: fact not found");
    window.__rodazavur!.settle(a.id, true, { tasks: [], total: 0 });
    window.__rodazavur!.settle(a.id, false, "late second answer");
    await expect(first).resolves.toEqual({ tasks: [], total: 0 });
    await expect(second).rejects.toBe("Query execution failed: fact not found");
  });

  it("delivers events only while a handler listens", () => {
    const seen: unknown[] = [];
    const drop = listen("ingestion-status", (p) => seen.push(p));
    window.__rodazavur!.event("ingestion-status", { n: 1 });
    drop();
    window.__rodazavur!.event("ingestion-status", { n: 2 });
    expect(seen).toEqual([{ n: 1 }]);
  });

  it("rejects at once without a shell", async () => {
    delete (window as unknown as { webkit?: unknown }).webkit;
    await expect(invoke("get_tasks")).rejects.toBe("The desktop shell is not available.");
  });
});

describe("command wrappers", () => {
  beforeEach(() => installFakeShell({ "shell.dialog.open": { ok: true, value: ["/home/me/notes"] } }));

  it("send the argument objects of the command table", async () => {
    await api.getTasks();
    await api.createTask({ title: "Plan", description: "", due_date: "2026-02-01", all_day: null });
    await api.confirmFact("f1", { statement: "S", tags: ["t"] });
    await api.approveAccessRequest("r1");
    await api.getChatMessages();
    await api.startFileWatcher("/w");
    expect(await api.browseFolder()).toBe("/home/me/notes");
    expect(shell().calls).toEqual([
      { cmd: "get_tasks", args: { status: null, offset: 0, limit: 100 } },
      {
        cmd: "create_task",
        args: {
          input: {
            title: "Plan", description: null, dueDate: "2026-02-01", priority: null, category: null,
            startAt: null, endAt: null, allDay: false, location: null, recurrenceRule: null,
          },
        },
      },
      { cmd: "confirm_fact", args: { id: "f1", statement: "S", tags: ["t"] } },
      { cmd: "approve_access_request", args: { id: "r1", domain: null } },
      { cmd: "list_chat_messages", args: { limit: 50, before: null } },
      { cmd: "start_file_watcher", args: { watchPath: "/w", persist: true } },
      { cmd: "shell.dialog.open", args: { directory: true, multiple: false } },
    ]);
  });
});

describe("update check", () => {
  it("announces each new version once and keeps the last result after a failure", async () => {
    clearNotifications();
    const v2 = { ok: true, value: { available: true, current_version: "1.0.0", latest_version: "2.0.0", severity: "info" } };
    const v3 = { ok: true, value: { available: true, current_version: "1.0.0", latest_version: "3.0.0", severity: "info" } };
    installFakeShell({ check_for_update: [v2, v2, { ok: false, value: "network unreachable" }, v3] });
    await checkForUpdates();
    await checkForUpdates();
    await checkForUpdates();
    expect(updateCheckState.get()).toMatchObject({ state: "failed", reason: "network unreachable" });
    expect(updateInfo.get()?.latest_version).toBe("2.0.0");
    await checkForUpdates();
    expect(notifications.get().map((n) => n.title)).toEqual(["Update available: v3.0.0", "Update available: v2.0.0"]);
    expect(notifications.get()[1].detail).toBe("You're on v1.0.0 — see the sidebar to download.");
  });

  it("runs no second check while one runs", async () => {
    installFakeShell({ check_for_update: { ok: true, value: { available: false }, delayMs: 20 } });
    await Promise.all([checkForUpdates(), checkForUpdates()]);
    expect(shell().names().filter((n) => n === "check_for_update")).toHaveLength(1);
  });
});
