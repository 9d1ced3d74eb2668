// The window's one query cache, its fixed keys and the read queries on them.
// Refreshing a key refreshes every cached query whose key begins with it.
import { QueryClient, queryOptions, type QueryKey } from "@tanstack/react-query";
import { api } from "./api";
import { coalesced } from "./coalesce";

export const queryClient = new QueryClient({
  defaultOptions: {
    queries: { staleTime: 10_000, retry: 1, refetchOnWindowFocus: false },
  },
});

export const queryKeys = {
  timeline: ["timeline"],
  files: ["files"],
  entities: ["entities"],
  profile: ["profile"],
  graph: ["graph"],
  graphHealth: ["graphHealth"],
  mcpTools: ["mcpTools"],
  mcpSetupInfo: ["mcpSetupInfo"],
  mcpPairingCode: ["mcpPairingCode"],
  detectedAgents: ["detectedAgents"],
  agentScopes: ["agentScopes"],
  agentTokens: ["agentTokens"],
  deviceSyncStatus: ["deviceSyncStatus"],
  pairedDevices: ["pairedDevices"],
  chatMessages: ["chatMessages"],
  chatReceipts: ["chatReceipts"],
  watchRoots: ["watchRoots"],
  syncRoot: ["syncRoot"],
  deviceSyncRelays: ["deviceSyncRelays"],
  tasks: ["tasks"],
  facts: ["facts"],
  factDomains: ["facts", "domains"],
  postings: ["postings"],
  accessRequests: ["accessRequests"],
} as const satisfies Record<string, QueryKey>;

export type QueryKeyName = keyof typeof queryKeys;

export const queries = {
  timeline: () => queryOptions({ queryKey: queryKeys.timeline, queryFn: api.getTimelineEvents }),
  files: () => queryOptions({ queryKey: queryKeys.files, queryFn: api.getIngestedFiles }),
  entities: () => queryOptions({ queryKey: queryKeys.entities, queryFn: api.getEntities }),
  profile: () => queryOptions({ queryKey: queryKeys.profile, queryFn: api.getProfileSummary }),
  graph: () => queryOptions({ queryKey: queryKeys.graph, queryFn: api.getKnowledgeGraphData }),
  graphHealth: () => queryOptions({ queryKey: queryKeys.graphHealth, queryFn: api.getGraphHealth }),
  mcpTools: (connectorRunning: boolean) =>
    queryOptions({ queryKey: queryKeys.mcpTools, queryFn: api.getMcpToolsList, enabled: connectorRunning }),
  mcpSetupInfo: () =>
    queryOptions({ queryKey: queryKeys.mcpSetupInfo, queryFn: api.getMcpSetupInfo, refetchInterval: 15_000 }),
  mcpPairingCode: () => queryOptions({ queryKey: queryKeys.mcpPairingCode, queryFn: api.getMcpPairingCode }),
  detectedAgents: () => queryOptions({ queryKey: queryKeys.detectedAgents, queryFn: api.detectInstalledAgents }),
  agentScopes: () => queryOptions({ queryKey: queryKeys.agentScopes, queryFn: api.getAgentScopes }),
  agentTokens: () => queryOptions({ queryKey: queryKeys.agentTokens, queryFn: api.getAgentTokens }),
  deviceSyncStatus: () => queryOptions({ queryKey: queryKeys.deviceSyncStatus, queryFn: api.getDeviceSyncStatus }),
  pairedDevices: (syncEnabled: boolean) =>
    queryOptions({
      queryKey: queryKeys.pairedDevices,
      queryFn: api.getPairedDevices,
      enabled: syncEnabled,
      refetchInterval: syncEnabled ? 15_000 : false,
    }),
  chatMessages: () => queryOptions({ queryKey: queryKeys.chatMessages, queryFn: () => api.getChatMessages(50, null) }),
  chatReceipts: (messageIds: string[]) =>
    queryOptions({
      queryKey: [...queryKeys.chatReceipts, messageIds.join(",")],
      queryFn: () => api.getChatReceipts(messageIds),
      enabled: messageIds.length > 0,
    }),
  watchRoots: () => queryOptions({ queryKey: queryKeys.watchRoots, queryFn: api.listWatchRoots }),
  syncRoot: () => queryOptions({ queryKey: queryKeys.syncRoot, queryFn: api.getDeviceSyncRoot }),
  deviceSyncRelays: () => queryOptions({ queryKey: queryKeys.deviceSyncRelays, queryFn: api.getDeviceSyncRelays }),
  tasks: (status: string | null, limit: number, offset: number) =>
    queryOptions({
      queryKey: [...queryKeys.tasks, status ?? "all", limit, offset],
      queryFn: () => api.getTasks(status, offset, limit),
    }),
  taskContext: (taskId: string) =>
    queryOptions({ queryKey: [...queryKeys.tasks, taskId], queryFn: () => api.getTaskContext(taskId), enabled: taskId !== "" }),
  facts: () => queryOptions({ queryKey: queryKeys.facts, queryFn: api.listFacts }),
  factDomains: () => queryOptions({ queryKey: queryKeys.factDomains, queryFn: api.listFactDomains }),
  postings: () => queryOptions({ queryKey: queryKeys.postings, queryFn: api.listJobPostings }),
  // Polled whether or not the window is in front: agents wait on these.
  accessRequests: () =>
    queryOptions({
      queryKey: queryKeys.accessRequests,
      queryFn: api.listAccessRequests,
      refetchInterval: 30_000,
      refetchIntervalInBackground: true,
    }),
};

// Per cache: a key's refetch is never started while the last one still
// runs (a fetch cancelled in the window still runs in the back end), and asks
// made meanwhile become one refetch after it.
const refreshersByClient = new WeakMap<QueryClient, (name: string) => Promise<void>>();
function refresherOf(client: QueryClient): (name: string) => Promise<void> {
  let refresher = refreshersByClient.get(client);
  if (!refresher) {
    refresher = coalesced((name) =>
      client.invalidateQueries({ queryKey: queryKeys[name as QueryKeyName] }, { cancelRefetch: false }),
    );
    refreshersByClient.set(client, refresher);
  }
  return refresher;
}

/** Marks every query under each key stale and fetches again those a view shows. */
export function refreshKeys(keys: readonly QueryKeyName[] | "all", client: QueryClient = queryClient): Promise<void> {
  if (keys === "all") return client.invalidateQueries();
  const refresh = refresherOf(client);
  return Promise.all(keys.map((name) => refresh(name))).then(() => undefined);
}

const areaKeys: Record<string, QueryKeyName[]> = {
  files: ["files"],
  graph: ["graph", "entities", "profile"],
  entities: ["graph", "entities", "profile"],
  timeline: ["timeline"],
  tasks: ["tasks"],
  facts: ["facts"],
  postings: ["postings"],
};

/** The query keys a list of changed areas stands for; "all" is every area, unknown names none. */
export function keysForAreas(areas: readonly string[]): QueryKeyName[] {
  const names = areas.includes("all") ? Object.keys(areaKeys) : areas;
  const keys = new Set<QueryKeyName>();
  for (const area of names) for (const key of areaKeys[area] ?? []) keys.add(key);
  return [...keys];
}

export function refreshAreas(areas: readonly string[]): Promise<void> {
  return refreshKeys(keysForAreas(areas));
}
