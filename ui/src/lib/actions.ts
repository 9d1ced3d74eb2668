// The write actions: each calls one wrapper and, on success only, refreshes
// the query keys its change touches.
import { useMutation } from "@tanstack/react-query";
import { api, type Api } from "./api";
import { refreshKeys, type QueryKeyName } from "./queries";

export const actionRefreshes = {
  setMcpLanAccess: ["mcpSetupInfo"],
  regenerateMcpPairingCode: ["mcpPairingCode"],
  connectAgent: ["detectedAgents"],
  reopenAgent: [],
  startDevicePairing: [],
  backupDatabase: [],
  updateAgentScope: ["agentScopes"],
  setAgentFactDomains: ["agentScopes"],
  deleteAgentScope: ["agentScopes"],
  createAgentToken: ["agentTokens"],
  revokeAgentToken: ["agentTokens"],
  enableDeviceSync: ["deviceSyncStatus"],
  disableDeviceSync: ["deviceSyncStatus"],
  pairDevice: ["pairedDevices"],
  unpairDevice: ["pairedDevices"],
  syncWithPairedDevice: ["pairedDevices"],
  postChatMessageAsHuman: ["chatMessages"],
  rescanVault: ["files"],
  setDeviceSyncRoot: ["syncRoot", "watchRoots", "files"],
  setDeviceSyncRelays: ["deviceSyncRelays"],
  addWatchRoot: ["watchRoots", "files"],
  removeWatchRoot: ["watchRoots", "files", "graph", "entities"],
  approveAccessRequest: ["accessRequests", "agentScopes"],
  denyAccessRequest: ["accessRequests", "agentScopes"],
  saveJobPosting: ["postings"],
  deleteJobPosting: ["postings"],
  unlinkPostingDocument: ["postings"],
  confirmFact: ["facts"],
  resolveFactDispute: ["facts"],
  recategorizeFact: ["facts"],
  factsFileApply: ["facts"],
  dismissFactDispute: ["facts"],
  rejectFact: ["facts"],
  restoreFact: ["facts"],
  deleteFact: ["facts"],
  createTask: ["tasks"],
  updateTask: ["tasks"],
  updateTaskStatus: ["tasks"],
  deleteTask: ["tasks"],
  clearDatabase: ["files", "graph", "entities", "timeline"],
  restoreDatabase: "all",
} as const satisfies Partial<Record<keyof Api, readonly QueryKeyName[] | "all">>;

export type ActionName = keyof typeof actionRefreshes;
type Args<K extends ActionName> = Parameters<Api[K]>;
type Result<K extends ActionName> = Awaited<ReturnType<Api[K]>>;

/** Runs an action outside a view: the wrapper, then the refresh on success. */
export async function runAction<K extends ActionName>(name: K, ...args: Args<K>): Promise<Result<K>> {
  const call = api[name] as (...a: Args<K>) => Promise<Result<K>>;
  const result = await call(...args);
  void refreshKeys(actionRefreshes[name]);
  return result;
}

/** An action for a view: `isPending` while it runs, `error` the command's text after a failure. */
export function useAction<K extends ActionName>(name: K) {
  return useMutation<Result<K>, string, Args<K>>({
    mutationFn: (args) => runAction(name, ...args),
  });
}
