import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  agentEverConnected,
  eventHandlers,
  FILE_REFRESH_GAP_MS,
  fileActivity,
  fileActivityDropped,
  FILE_ACTIVITY_KEPT,
  resetFileActivity,
  indexingProgress,
  liveChatMessages,
  agentLog,
  processingCount,
  recordIngestionStatus,
  recordSyncProgress,
  syncProgress,
} from "../../src/lib/events";
import { clearNotifications, notifications } from "../../src/lib/notifications";
import { keysForAreas, queryClient } from "../../src/lib/queries";
import { installFakeShell } from "../support/fakeShell";

/** The first elements of every query key refreshed by fn. */
function refreshedBy(fn: () => void): string[] {
  const spy = vi.spyOn(queryClient, "invalidateQueries");
  fn();
  const keys = spy.mock.calls.map(([filters]) => (filters?.queryKey ?? ["<all>"]).join("/"));
  spy.mockRestore();
  return keys.sort();
}

beforeEach(() => {
  installFakeShell({});
  resetFileActivity();
  syncProgress.set([]);
  agentLog.set([]);
  liveChatMessages.set([]);
  clearNotifications();
});

describe("areas to query keys", () => {
  it.each([
    [["tasks"], ["tasks"]],
    [["all"], ["entities", "facts", "files", "graph", "postings", "profile", "tasks", "timeline"]],
    [["entities"], ["entities", "graph", "profile"]],
    [["unknown"], []],
  ])("%j refreshes %j", (areas, keys) => expect(keysForAreas(areas).sort()).toEqual(keys));

  it("a vault change without areas refreshes files, graph, entities, profile and timeline", () => {
    expect(refreshedBy(() => eventHandlers["vault-data-changed"]({ summary: "Agent added notes", tool: "create_document" }))).toEqual(
      ["entities", "files", "graph", "profile", "timeline"],
    );
    expect(notifications.get()[0]).toMatchObject({ group: "agent", title: "Agent added notes", detail: "via create_document" });
    eventHandlers["vault-data-changed"]({ areas: ["tasks"] });
    expect(notifications.get()[0].title).toBe("Your files were updated by an agent");
  });
});

describe("the program's own work is not an agent's", () => {
  it("only an agent's tool call ticks the ever-connected flag", () => {
    agentEverConnected.set({ value: false });
    const own = [
      { agent: "you", tool: "connector_start", message: "AI tool connector started", response: "ok" },
      { agent: "device-sync", tool: "device_sync:sync", message: "sync with d1 failed", response: "offline" },
    ];
    for (const entry of own) eventHandlers["mcp-agent-log"](entry);
    expect(agentLog.get()).toHaveLength(2);
    expect(agentEverConnected.get().value).toBe(false);
    eventHandlers["mcp-agent-log"]({ agent: "claude", ip_address: "127.0.0.1", tool: "search_memory", response: "3 hits" });
    expect(agentEverConnected.get().value).toBe(true);
  });

  it.each([
    ["profile_file_sync", "Profile updated from profile.md"],
    ["clear_database", "Database cleared — full vault rescan started"],
    ["device_sync", "Synced 2 files from laptop"],
  ])("a change by %s is the system's news", (tool, summary) => {
    eventHandlers["vault-data-changed"]({ areas: ["entities"], tool, summary });
    expect(notifications.get()[0]).toEqual(expect.objectContaining({ group: "system", title: summary, detail: undefined }));
  });
});

describe("ingestion activity", () => {
  it("keeps one entry per path with the first processing time, and ignores skipped", () => {
    recordIngestionStatus({ file_path: "/v/a.md", status: "processing", progress_message: "reading" }, 1000);
    recordIngestionStatus({ file_path: "/v/b.md", status: "processing" }, 1500);
    recordIngestionStatus({ file_path: "/v/a.md", status: "processing", progress_message: "embedding" }, 2000);
    expect(processingCount()).toBe(2);
    recordIngestionStatus({ file_path: "/v/a.md", status: "completed", chunks_count: 3 }, 3000);
    recordIngestionStatus({ file_path: "/v/a.md", status: "skipped" }, 4000);
    const a = fileActivity.get().find((e) => e.filePath === "/v/a.md");
    expect(fileActivity.get()).toHaveLength(2);
    expect(a).toMatchObject({ status: "completed", chunksCount: 3, progressMessage: "embedding", processingStartedAt: 1000 });
    expect(processingCount()).toBe(1);
  });

  it("keeps the newest files and every one still being indexed when thousands are dropped in", () => {
    recordIngestionStatus({ file_path: "/v/long.mp3", status: "processing" }, 0);
    for (let n = 0; n < 3000; n++) {
      recordIngestionStatus({ file_path: `/v/${n}.md`, status: "processing" }, n);
      recordIngestionStatus({ file_path: `/v/${n}.md`, status: "completed", chunks_count: 1 }, n);
    }
    const list = fileActivity.get();
    expect(list).toHaveLength(FILE_ACTIVITY_KEPT + 1);
    expect(list[0].filePath).toBe("/v/2999.md");
    expect(list[list.length - 1]).toMatchObject({ filePath: "/v/long.mp3", status: "processing" });
    expect(processingCount()).toBe(1);
    // Every file of the session is counted once: those shown and those let go.
    expect(list.length + fileActivityDropped.get().count).toBe(3001);
    // A file let go that comes back is in the list again, and no longer among those let go.
    recordIngestionStatus({ file_path: "/v/0.md", status: "processing" }, 5000);
    expect(fileActivity.get()[0].filePath).toBe("/v/0.md");
    expect(fileActivity.get().length + fileActivityDropped.get().count).toBe(3001);
  });

  it("a failed file adds a notification and a completed one refreshes files and the graph", () => {
    eventHandlers["ingestion-status"]({ file_path: "/v/x/broken.pdf", status: "failed", error: "bad xref" });
    expect(notifications.get()[0]).toMatchObject({ group: "ingestion", title: "Failed to index broken.pdf", detail: "bad xref" });
    vi.useFakeTimers();
    try {
      expect(
        refreshedBy(() => {
          eventHandlers["ingestion-status"]({ file_path: "/v/a.md", status: "completed" });
          vi.advanceTimersByTime(FILE_REFRESH_GAP_MS);
        }),
      ).toEqual(["entities", "files", "graph", "profile"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a thousand finished files refresh each list once per gap, and the end of the pass refreshes at once", async () => {
    const settle = async () => {
      for (let n = 0; n < 10; n++) await Promise.resolve();
    };
    vi.useFakeTimers();
    try {
      const burst = () => {
        for (let n = 0; n < 1000; n++) eventHandlers["ingestion-status"]({ file_path: `/v/n${n}.md`, status: "completed" });
      };
      expect(refreshedBy(burst)).toEqual([]);
      expect(refreshedBy(() => vi.advanceTimersByTime(FILE_REFRESH_GAP_MS))).toEqual(["entities", "files", "graph", "profile"]);
      await settle();
      expect(
        refreshedBy(() => {
          burst();
          eventHandlers["indexing-progress"]({ running: false, done: 2000, total: 2000, root: "/v" });
        }),
      ).toEqual(["entities", "files", "graph", "profile"]);
      expect(indexingProgress.get()).toEqual({ running: false, done: 2000, total: 2000, root: "/v" });
      expect(refreshedBy(() => vi.advanceTimersByTime(5 * FILE_REFRESH_GAP_MS))).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    [{ running: true, done: 834, total: 1000, root: "/v" }, { running: true, done: 834, total: 1000, root: "/v" }],
    [{ running: true, done: -3, total: "x", root: 7 }, { running: true, done: 0, total: 0, root: "" }],
    [{ done: 2.7, total: 9 }, { running: false, done: 2, total: 9, root: "" }],
  ])("indexing progress %j is kept as %j", (payload, kept) => {
    eventHandlers["indexing-progress"](payload);
    expect(indexingProgress.get()).toEqual(kept);
  });
});

describe("device sync phases", () => {
  it("keeps counts on a zero total, updates on a positive one and drops a finished phase", () => {
    const base = { role: "pull", phase: "documents", device_id: "dev1" };
    recordSyncProgress({ ...base, status: "running", done: 2, total: 10 });
    recordSyncProgress({ ...base, status: "running", done: 0, total: 0 });
    expect(syncProgress.get()).toEqual([{ key: "pull:documents:dev1", role: "pull", phase: "documents", deviceId: "dev1", done: 2, total: 10 }]);
    recordSyncProgress({ ...base, status: "running", done: 5, total: 10 });
    expect(syncProgress.get()[0].done).toBe(5);
    recordSyncProgress({ ...base, status: "done" });
    expect(syncProgress.get()).toEqual([]);
  });
});

describe("agent log", () => {
  it.each([
    ["create_task", "Success: created", ["agentScopes", "tasks"]],
    ["append_daily_log", "success", ["agentScopes", "timeline"]],
    ["propose_facts", "Success", ["agentScopes", "facts"]],
    ["update_profile", "Success", ["agentScopes", "entities", "graph", "profile"]],
    ["create_document", "Success", ["agentScopes", "entities", "files", "graph", "profile"]],
    ["search_memory", "Success", ["agentScopes"]],
    ["create_task", "Error: no title", ["agentScopes"]],
  ])("%s answered %j refreshes %j", (tool, response, keys) => {
    expect(refreshedBy(() => eventHandlers["mcp-agent-log"]({ agent: "claude", tool, response }))).toEqual(keys);
  });

  it("a refusal adds the waiting-for-approval notification; the log keeps 100", () => {
    eventHandlers["mcp-agent-log"]({ agent: "cursor", tool: "get_facts", response: "Access denied: no scope", timestamp: "2026-01-01T00:00:00Z" });
    expect(notifications.get()[0]).toMatchObject({
      title: '"cursor" is waiting for approval',
      detail: 'Denied "get_facts" — grant it in Agents & Access if this connection is expected.',
    });
    for (let i = 0; i < 120; i++) eventHandlers["mcp-agent-log"]({ agent: "a", tool: "search_memory", response: `r${i}` });
    expect(agentLog.get()).toHaveLength(100);
    expect(agentLog.get()[0].response).toBe("r119");
  });
});

describe("chat and access events", () => {
  it("adds a live message once per id and notifies only for agents", () => {
    const message = { id: "m1", agent_id: "claude", body: "hi", created_at: "2026-01-01T00:00:00Z" };
    eventHandlers["agent-chat-message"](message);
    eventHandlers["agent-chat-message"](message);
    eventHandlers["agent-chat-message"]({ ...message, id: "m2", agent_id: "human" });
    expect(liveChatMessages.get().map((m) => m.id)).toEqual(["m2", "m1"]);
    const titles = notifications.get().map((n) => n.title);
    expect(titles).toContain("claude says: hi");
    expect(titles.some((t) => t.startsWith("human"))).toBe(false);
  });

  it("an access request without an agent only refreshes", () => {
    expect(refreshedBy(() => eventHandlers["access-request"]({ pending: 2 }))).toEqual(["accessRequests", "agentScopes"]);
    expect(notifications.get()).toEqual([]);
    eventHandlers["access-request"]({ agent_id: "cursor", wants: "profile access" });
    expect(notifications.get()[0]).toMatchObject({
      title: "Agent requesting access: cursor",
      detail: "Wants profile access — approve or deny on the Agents page (Access tab).",
    });
  });
});
