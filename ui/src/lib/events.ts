// The back end's events and the small stores they fill. Subscribed while the
// main layout is shown; events that arrive before (during the wizard) are
// not received.
import { listen } from "../shell/adapter";
import { api } from "./api";
import { appState } from "./appState";
import { createBatcher } from "./coalesce";
import { markConnectorStopped } from "./connector";
import { pushNotification, showToast } from "./notifications";
import { refreshAreas, refreshKeys } from "./queries";
import { createStore } from "./store";
import { baseName } from "./text";
import type { RetirementStatus } from "./types";
import { retirementStatus } from "./updates";

export interface FileActivity {
  filePath: string;
  status: string;
  error?: string | null;
  chunksCount?: number | null;
  progressMessage?: string | null;
  processingStartedAt?: number;
}

export interface SyncPhase {
  key: string;
  role: string;
  phase: string;
  deviceId: string;
  done: number;
  total: number;
}

export interface AgentLogEntry {
  timestamp?: string;
  agent?: string;
  ip_address?: string;
  tool?: string;
  arguments?: unknown;
  message?: string;
  response?: string;
}

export interface LiveChatMessage {
  id: string;
  agent_id: string;
  body: string;
  reply_to?: string | null;
  created_at: string;
}

const LIST_LIMIT = 100;

// Thousands of files dropped at once send several events each.
export const fileActivity = createStore<FileActivity[]>([], { notifyEveryMs: 200 });

// The activity menu shows the newest files; the list keeps only those (and
// every file still being indexed, however old). Kept whole, a drop of ten
// thousand files had each of its events copy the whole list, and the
// garbage held the page for whole garbage collections at a time.
export const FILE_ACTIVITY_KEPT = 200;
// The files of this session no longer in the list, by path.
const droppedFiles = new Set<string>();
export const fileActivityDropped = createStore<{ count: number }>({ count: 0 }, { notifyEveryMs: 200 });

export function resetFileActivity(): void {
  droppedFiles.clear();
  fileActivityDropped.set({ count: 0 });
  fileActivity.set([]);
}

function keepNewest(list: FileActivity[]): FileActivity[] {
  if (list.length <= FILE_ACTIVITY_KEPT) return list;
  const kept: FileActivity[] = [];
  list.forEach((entry, index) => {
    if (index < FILE_ACTIVITY_KEPT || entry.status === "processing") kept.push(entry);
    else droppedFiles.add(entry.filePath);
  });
  fileActivityDropped.set({ count: droppedFiles.size });
  return kept;
}
export const syncProgress = createStore<SyncPhase[]>([]);
export const agentLog = createStore<AgentLogEntry[]>([]);
export const agentEverConnected = createStore<{ value: boolean }>({ value: false });
export const liveChatMessages = createStore<LiveChatMessage[]>([]);

/** The indexing pass under way, as the back end last told it; null before the first word of one. */
export interface IndexingProgress {
  running: boolean;
  done: number;
  total: number;
  root: string;
}
export const indexingProgress = createStore<IndexingProgress | null>(null);

export const indexingLine = (p: IndexingProgress) => `Indexing ${p.done.toLocaleString()} of ${p.total.toLocaleString()}`;

export function recordIndexingProgress(payload: Record<string, unknown>): void {
  const count = (value: unknown) => (typeof value === "number" && Number.isFinite(value) && value >= 0 ? Math.floor(value) : 0);
  indexingProgress.set({
    running: payload.running === true,
    done: count(payload.done),
    total: count(payload.total),
    root: typeof payload.root === "string" ? payload.root : "",
  });
}

// Files finished during a pass change the lists once a second at most: a
// drop of thousands of files is one refresh a second, not one per file.
export const FILE_REFRESH_GAP_MS = 1_000;
// Paced: at ten thousand files each refresh of the lists takes seconds.
const finishedFileRefresh = createBatcher<string>(FILE_REFRESH_GAP_MS, (areas) => refreshAreas(areas), undefined, { paced: true });

export const processingCount = (list: FileActivity[] = fileActivity.get()) =>
  list.filter((entry) => entry.status === "processing").length;

export const agentWriteTools = [
  "append_daily_log",
  "propose_fact",
  "propose_facts",
  "update_document",
  "ingest_structured_data",
  "update_profile",
  "upsert_entity",
  "create_document",
  "create_data_file",
  "create_task",
  "update_task",
  "delete_task",
  "link_outcome_to_task",
  "update_task_status",
  "batch_upsert_entities",
  "batch_add_relationships",
  "add_relationship",
] as const;

/** The areas an agent tool's success changes. */
export function areasForAgentTool(tool: string): string[] {
  switch (tool) {
    case "append_daily_log":
      return ["timeline"];
    case "propose_fact":
    case "propose_facts":
      return ["facts"];
    case "update_profile":
    case "upsert_entity":
      return ["entities", "graph"];
    case "create_task":
    case "update_task":
    case "delete_task":
    case "link_outcome_to_task":
    case "update_task_status":
      return ["tasks"];
    default:
      return ["files", "graph"];
  }
}

interface IngestionPayload {
  file_path: string;
  status: string;
  error?: string | null;
  chunks_count?: number | null;
  progress_message?: string | null;
}

export function recordIngestionStatus(payload: IngestionPayload, now = Date.now()): void {
  if (payload.status === "skipped") return;
  const list = fileActivity.get();
  const index = list.findIndex((entry) => entry.filePath === payload.file_path);
  if (index >= 0) {
    const old = list[index];
    const entry: FileActivity = {
      ...old,
      status: payload.status,
      error: payload.error,
      chunksCount: payload.chunks_count,
      progressMessage: payload.progress_message ?? old.progressMessage,
    };
    if (payload.status === "processing" && entry.processingStartedAt === undefined) entry.processingStartedAt = now;
    fileActivity.set(list.map((e, i) => (i === index ? entry : e)));
    return;
  }
  const entry: FileActivity = {
    filePath: payload.file_path,
    status: payload.status,
    error: payload.error,
    chunksCount: payload.chunks_count,
    progressMessage: payload.progress_message,
  };
  if (payload.status === "processing") entry.processingStartedAt = now;
  if (droppedFiles.delete(payload.file_path)) fileActivityDropped.set({ count: droppedFiles.size });
  fileActivity.set(keepNewest([entry, ...list]));
}

interface SyncPayload {
  role: string;
  phase: string;
  device_id: string;
  status: string;
  done?: number;
  total?: number;
}

export function recordSyncProgress(payload: SyncPayload): void {
  const key = `${payload.role}:${payload.phase}:${payload.device_id}`;
  const list = syncProgress.get();
  const existing = list.find((entry) => entry.key === key);
  const done = payload.done ?? 0;
  const total = payload.total ?? 0;
  if (payload.status !== "running") {
    if (existing) syncProgress.set(list.filter((entry) => entry.key !== key));
    return;
  }
  if (existing) {
    if (total > 0) syncProgress.set(list.map((entry) => (entry.key === key ? { ...entry, done, total } : entry)));
    return;
  }
  syncProgress.set([...list, { key, role: payload.role, phase: payload.phase, deviceId: payload.device_id, done, total }]);
}

// The log's entries about the program's own work: the connector switched by
// you, and device sync's failures. Everything else is an agent's tool call.
const OWN_LOG_AGENTS = ["you", "device-sync"];
export const isAgentToolCall = (entry: AgentLogEntry): boolean => !!entry.agent && !OWN_LOG_AGENTS.includes(entry.agent);

// Changes the program makes itself (a profile.md edit read back, a cleared
// database, device sync): the system's news, never an agent's.
const OWN_CHANGE_TOOLS = ["profile_file_sync", "clear_database", "device_sync"];

export function appendAgentLog(payload: AgentLogEntry): void {
  agentLog.set((list) => [payload, ...list].slice(0, LIST_LIMIT));
  if (isAgentToolCall(payload) && !agentEverConnected.get().value) agentEverConnected.set({ value: true });
}

export function clearAgentLog(): void {
  agentLog.set([]);
}

export function addLiveChatMessage(message: LiveChatMessage): void {
  const list = liveChatMessages.get();
  if (list.some((entry) => entry.id === message.id)) return;
  liveChatMessages.set([message, ...list].slice(0, LIST_LIMIT));
}

export async function loadAgentEverConnected(): Promise<void> {
  try {
    if ((await api.getAgentEverConnected()) === true) agentEverConnected.set({ value: true });
  } catch {
    // stays false
  }
}

export function openAccessTab(): void {
  window.location.hash = `#/agents?tab=Access&n=${Date.now()}`;
}

function handleAgentLog(payload: AgentLogEntry): void {
  appendAgentLog(payload);
  void refreshKeys(["agentScopes"]);
  const response = payload.response ?? "";
  if (response.startsWith("Access denied:")) {
    pushNotification({
      group: "agent",
      title: `"${payload.agent}" is waiting for approval`,
      detail: `Denied "${payload.tool}" — grant it in Agents & Access if this connection is expected.`,
      timestamp: payload.timestamp,
    });
  }
  const tool = payload.tool ?? "";
  if ((agentWriteTools as readonly string[]).includes(tool) && response.toLowerCase().startsWith("success")) {
    void refreshAreas(areasForAgentTool(tool));
  }
}

type Payload = Record<string, unknown>;
const asPayload = (value: unknown): Payload => (value && typeof value === "object" ? (value as Payload) : {});
const optText = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);

/** The handlers of the events, by name. */
export const eventHandlers: Record<string, (payload: unknown) => void> = {
  "ingestion-status": (raw) => {
    const p = asPayload(raw) as unknown as IngestionPayload;
    recordIngestionStatus(p);
    if (p.status === "completed") finishedFileRefresh.add(["files", "graph", "entities"]);
    if (p.status === "failed")
      pushNotification({ group: "ingestion", title: `Failed to index ${baseName(p.file_path ?? "")}`, detail: p.error ?? undefined });
  },
  "indexing-progress": (raw) => {
    const p = asPayload(raw);
    recordIndexingProgress(p);
    // The pass is over: what waits is shown now, not a gap later.
    if (p.running !== true) finishedFileRefresh.flush();
  },
  "device-sync-progress": (raw) => recordSyncProgress(asPayload(raw) as unknown as SyncPayload),
  "vault-data-changed": (raw) => {
    const p = asPayload(raw);
    const tool = optText(p.tool);
    const own = tool !== undefined && OWN_CHANGE_TOOLS.includes(tool);
    pushNotification({
      group: own ? "system" : "agent",
      title: optText(p.summary) ?? (own ? "Your files were updated" : "Your files were updated by an agent"),
      detail: tool && !own ? `via ${tool}` : undefined,
      timestamp: optText(p.timestamp),
    });
    const areas = Array.isArray(p.areas) ? (p.areas as string[]) : ["files", "graph", "entities", "timeline"];
    void refreshAreas(areas);
  },
  "access-request": (raw) => {
    const p = asPayload(raw);
    void refreshKeys(["accessRequests", "agentScopes"]);
    const agent = optText(p.agent_id);
    if (!agent) return;
    const wants = typeof p.wants === "string" ? p.wants : "";
    pushNotification({
      group: "agent",
      title: `Agent requesting access: ${agent}`,
      detail: `Wants ${wants} — approve or deny on the Agents page (Access tab).`,
    });
    showToast(`"${agent}" wants ${wants}.`, "info", 15_000, { label: "Review", onClick: openAccessTab });
  },
  "mcp-agent-log": (raw) => handleAgentLog(asPayload(raw) as AgentLogEntry),
  "retirement-changed": (raw) => {
    const status = asPayload(raw) as RetirementStatus;
    retirementStatus.set(status);
    if (status.retired && appState.get().mcpServerStatus !== "stopped") markConnectorStopped();
    void refreshKeys(["deviceSyncStatus", "mcpSetupInfo"]);
    if (status.retired)
      pushNotification({
        group: "system",
        title: "This version has been retired",
        detail: "The AI tool connector and device sync are off until you update. Your files and data are untouched.",
      });
  },
  "open-agent-access": () => openAccessTab(),
  "chat-receipts-changed": () => void refreshKeys(["chatReceipts"]),
  "agent-chat-message": (raw) => {
    const message = asPayload(raw) as unknown as LiveChatMessage;
    addLiveChatMessage(message);
    void refreshKeys(["chatMessages"]);
    if (message.agent_id !== "human")
      pushNotification({ group: "agent", title: `${message.agent_id} says: ${message.body}`, timestamp: message.created_at });
  },
};

/** Reads the ever-connected flag, then subscribes every event; the result drops them all. */
export function subscribeToEvents(): () => void {
  void loadAgentEverConnected();
  const drops = Object.entries(eventHandlers).map(([name, handler]) => listen(name, handler));
  return () => drops.forEach((drop) => drop());
}
