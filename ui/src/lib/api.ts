// The command wrappers: each member calls exactly one bridge command with the
// camelCase argument object the command table names. Errors pass through
// unchanged (the command's own text).
import { dialogs, invoke, autostart } from "../shell/adapter";
import type {
  AccessRequest,
  FactEdits,
  FactRecord,
  FileChunk,
  LastKnownConfig,
  RetirementStatus,
  SearchAnswer,
  TaskFields,
  TasksPage,
  UpdateInfo,
} from "./types";

const orNull = <T>(value: T | undefined | null): T | null => (value === undefined ? null : value);
const textOrNull = (value: string | null | undefined): string | null =>
  value === undefined || value === null || value === "" ? null : value;

/** The camelCase task form the create and update commands take. */
export function taskInput(fields: TaskFields) {
  return {
    title: fields.title,
    description: textOrNull(fields.description),
    dueDate: textOrNull(fields.due_date),
    priority: textOrNull(fields.priority),
    category: textOrNull(fields.category),
    startAt: textOrNull(fields.start_at),
    endAt: textOrNull(fields.end_at),
    allDay: fields.all_day ?? false,
    location: textOrNull(fields.location),
    recurrenceRule: textOrNull(fields.recurrence_rule),
  };
}

const backupFilter = [{ name: "Rodazavur Adure Backup", extensions: ["vellumarkbackup"] }];

function firstPath(chosen: string | string[] | null): string | null {
  if (Array.isArray(chosen)) return chosen[0] ?? null;
  return chosen ?? null;
}

export const api = {
  initDatabase: (dbPath: string) => invoke<string>("init_database", { dbPath }),
  startFileWatcher: (watchPath: string, persist = true) => invoke<string>("start_file_watcher", { watchPath, persist }),
  getActiveWatchPath: () => invoke<string>("get_active_watch_path"),
  rescanVault: () => invoke<string>("rescan_vault"),
  listWatchRoots: () => invoke<unknown[]>("list_watch_roots"),
  addWatchRoot: (path: string) => invoke<unknown>("add_watch_root", { path }),
  removeWatchRoot: (rootId: string) => invoke<number>("remove_watch_root", { rootId }),
  getIngestedFiles: () => invoke<unknown[]>("get_ingested_files"),
  getFileChunks: (filePath: string) => invoke<FileChunk[] | null>("get_file_chunks", { filePath }),
  getDeviceSyncRoot: () => invoke<string | null>("get_device_sync_root"),
  setDeviceSyncRoot: (rootId: string) => invoke<string>("set_device_sync_root", { rootId }),
  searchMemory: (query: string) => invoke<SearchAnswer>("search_memory", { query }),
  getEntities: () => invoke<unknown[]>("get_entities"),
  getKnowledgeGraphData: () => invoke<unknown[]>("get_knowledge_graph_data"),
  getGraphHealth: () => invoke<unknown>("get_graph_health"),
  getProfileSummary: () => invoke<unknown>("get_profile_summary"),
  startMcpServer: (persist = true) => invoke<string>("start_mcp_server", { persist }),
  stopMcpServer: (persist = true) => invoke<null>("stop_mcp_server", { persist }),
  restartMcpServer: () => invoke<string>("restart_mcp_server"),
  probeMcpHealth: (port: number) => invoke<boolean>("probe_mcp_health", { port }),
  serveConnectorOffNotice: () => invoke<null>("serve_connector_off_notice"),
  setMcpLanAccess: (enabled: boolean) => invoke<null>("set_mcp_lan_access", { enabled }),
  setMcpPort: (port: number, persist = true) => invoke<null>("set_mcp_port", { port, persist }),
  getMcpSetupInfo: () => invoke<unknown>("get_mcp_setup_info"),
  getMcpPairingCode: () => invoke<string>("get_mcp_pairing_code"),
  regenerateMcpPairingCode: () => invoke<string>("regenerate_mcp_pairing_code"),
  getMcpToolsList: () => invoke<unknown[]>("get_mcp_tools_list"),
  detectInstalledAgents: () => invoke<unknown[]>("detect_installed_agents"),
  connectAgent: (agentId: string, streamableHttpUrl: string, sseUrl: string) =>
    invoke<string>("connect_agent", { agentId, streamableHttpUrl, sseUrl }),
  reopenAgent: (agentId: string) => invoke<null>("reopen_agent", { agentId }),
  getAgentEverConnected: () => invoke<boolean>("get_agent_ever_connected"),
  getAgentScopes: () => invoke<unknown[]>("list_agent_scopes"),
  updateAgentScope: (agentId: string, profileScope: boolean, communicationScope: boolean, fullRwScope: boolean) =>
    invoke<unknown>("update_agent_scope", { agentId, profileScope, communicationScope, fullRwScope }),
  deleteAgentScope: (agentId: string) => invoke<null>("delete_agent_scope", { agentId }),
  getAgentTokens: () => invoke<unknown[]>("list_agent_tokens"),
  createAgentToken: (agentId: string, label?: string | null) =>
    invoke<string>("create_agent_token", { agentId, label: orNull(label) }),
  revokeAgentToken: (tokenId: string) => invoke<null>("revoke_agent_token", { tokenId }),
  listAccessRequests: () => invoke<AccessRequest[]>("list_access_requests"),
  approveAccessRequest: (id: string, domain?: string | null) =>
    invoke<unknown>("approve_access_request", { id, domain: orNull(domain) }),
  denyAccessRequest: (id: string) => invoke<null>("deny_access_request", { id }),
  setAgentFactDomains: (agentId: string, domains: string[]) =>
    invoke<string[]>("set_agent_fact_domains", { agentId, domains }),
  listFactDomains: () => invoke<string[]>("list_fact_domains"),
  listFacts: () => invoke<FactRecord[]>("list_facts"),
  confirmFact: (id: string, edits: FactEdits = {}) => invoke<unknown>("confirm_fact", { id, ...edits }),
  resolveFactDispute: (keepId: string, edits: FactEdits = {}) =>
    invoke<unknown>("resolve_fact_dispute", { keepId, ...edits }),
  dismissFactDispute: (id: string) => invoke<number>("dismiss_fact_dispute", { id }),
  recategorizeFact: (id: string, domain?: string | null, kind?: string | null) =>
    invoke<unknown>("recategorize_fact", { id, domain, kind }),
  rejectFact: (id: string) => invoke<unknown>("reject_fact", { id }),
  restoreFact: (id: string) => invoke<unknown>("restore_fact", { id }),
  deleteFact: (id: string) => invoke<null>("delete_fact", { id }),
  factsFileExport: (force: boolean) => invoke<unknown>("facts_file_export", { force }),
  factsFileOpen: () => invoke<null>("facts_file_open"),
  factsFilePreview: () => invoke<unknown>("facts_file_preview"),
  factsFileApply: (digest: string) => invoke<unknown>("facts_file_apply", { digest }),
  checkGeneratedDocument: (filePath: string) => invoke<unknown>("check_generated_document", { filePath }),
  listJobPostings: () => invoke<unknown[]>("list_job_postings"),
  getJobPosting: (id: string) => invoke<unknown>("get_job_posting", { id }),
  saveJobPosting: (input: unknown) => invoke<unknown>("save_job_posting", { input }),
  deleteJobPosting: (id: string) => invoke<null>("delete_job_posting", { id }),
  unlinkPostingDocument: (postingId: string, filePath: string) =>
    invoke<null>("unlink_posting_document", { postingId, filePath }),
  getTasks: (status?: string | null, offset = 0, limit = 100) =>
    invoke<TasksPage>("get_tasks", { status: orNull(status), offset, limit }),
  getTaskContext: (taskId: string) => invoke<unknown>("get_task_context", { taskId }),
  createTask: (fields: TaskFields) => invoke<unknown>("create_task", { input: taskInput(fields) }),
  updateTask: (taskId: string, fields: TaskFields) =>
    invoke<unknown>("update_task", { taskId, input: taskInput(fields) }),
  updateTaskStatus: (taskId: string, status: string) => invoke<unknown>("update_task_status", { taskId, status }),
  deleteTask: (taskId: string) => invoke<null>("delete_task", { taskId }),
  getTimelineEvents: () => invoke<unknown[]>("get_timeline_events"),
  postChatMessageAsHuman: (body: string, replyTo?: string | null) =>
    invoke<unknown>("post_chat_message_as_human", { body, replyTo: orNull(replyTo) }),
  getChatMessages: (limit = 50, before?: string | null) =>
    invoke<unknown[]>("list_chat_messages", { limit, before: orNull(before) }),
  getChatReceipts: (messageIds: string[]) => invoke<unknown>("get_chat_receipts", { messageIds }),
  startDevicePairing: () => invoke<unknown>("start_device_pairing"),
  pairDevice: (code: string, label?: string | null) => invoke<unknown>("pair_device", { code, label: orNull(label) }),
  getPairedDevices: () => invoke<unknown[]>("list_paired_devices"),
  unpairDevice: (deviceId: string) => invoke<null>("unpair_device", { deviceId }),
  getDeviceSyncStatus: () => invoke<Record<string, unknown>>("get_device_sync_status"),
  enableDeviceSync: () => invoke<null>("enable_device_sync"),
  disableDeviceSync: () => invoke<null>("disable_device_sync"),
  resumeDeviceSyncIfEnabled: () => invoke<boolean>("resume_device_sync_if_enabled"),
  syncWithPairedDevice: (deviceId: string) => invoke<unknown>("sync_with_paired_device", { deviceId }),
  getDeviceSyncRelays: () => invoke<{ relays: string; environment: string | null }>("get_device_sync_relays"),
  setDeviceSyncRelays: (relays: string) =>
    invoke<{ relays: string; environment: string | null }>("set_device_sync_relays", { relays }),
  openVaultFile: (filePath: string) => invoke<null>("open_vault_file", { filePath }),
  openVaultFolder: () => invoke<null>("open_vault_folder"),
  openProfileFile: () => invoke<null>("open_profile_file"),
  clearDatabase: () => invoke<string>("clear_database"),
  backupDatabase: (destPath: string, passphrase: string) => invoke<string>("backup_database", { destPath, passphrase }),
  restoreDatabase: (sourcePath: string, passphrase: string) =>
    invoke<string>("restore_database", { sourcePath, passphrase }),
  getLastKnownConfig: () => invoke<LastKnownConfig | null>("get_last_known_config"),
  getDebugSeedConfig: () => invoke<Omit<LastKnownConfig, "db_exists"> | null>("get_debug_seed_config"),
  startRecurrenceMaintenance: () => invoke<string>("start_recurrence_maintenance"),

  // Native dialogs; no command.
  browseFolder: async () => firstPath(await dialogs.open({ directory: true, multiple: false })),
  browseBackupSaveLocation: () =>
    dialogs.save({ defaultPath: `rodazavur-adure-backup-${new Date().toISOString().slice(0, 10)}.vellumarkbackup`, filters: backupFilter }),
  browseBackupFile: async () => firstPath(await dialogs.open({ directory: false, multiple: false, filters: backupFilter })),
};

export type Api = typeof api;

// Commands the interface calls outside the wrapper table.
export const getRetirementStatus = () => invoke<RetirementStatus>("get_retirement_status");
export const checkForUpdate = () => invoke<UpdateInfo>("check_for_update");
export const openExternalUrl = (url: string) => invoke<null>("open_external_url", { url });
export const isAutostartEnabled = () => autostart.isEnabled();
export const setAutostart = (enabled: boolean) => (enabled ? autostart.enable() : autostart.disable());

/** The text of a rejection: commands reject with their message string. */
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}
