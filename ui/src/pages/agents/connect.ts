// What the Connect tab derives from the connector's connection information:
// the addresses an agent may use, the endpoints on one of them, and the
// configuration texts for tools the one-click connect does not cover.

export interface LanAddress {
  ip: string;
  interface: string;
}

export interface SetupInfo {
  port?: number;
  hostname?: string;
  lan_access?: boolean;
  recommended_lan_ipv4_addresses?: LanAddress[];
  other_ipv4_addresses?: LanAddress[];
}

export type AddressGroup = "computer" | "lan" | "virtual";

export interface AddressOption {
  host: string;
  label: string;
  group: AddressGroup;
}

export const LOOPBACK = "127.0.0.1";

export const groupLabels: Record<AddressGroup, string> = {
  computer: "This computer",
  lan: "LAN — Wi‑Fi / Ethernet",
  virtual: "Virtual adapters (advanced)",
};

/** The addresses offered; only this computer's while network access is off. */
export function connectionAddresses(info: SetupInfo | null | undefined): AddressOption[] {
  const options: AddressOption[] = [{ host: LOOPBACK, label: `${LOOPBACK} — This PC (recommended)`, group: "computer" }];
  if (!info?.lan_access) return options;
  const add = (list: LanAddress[] | undefined, group: AddressGroup) => {
    for (const a of list ?? []) options.push({ host: a.ip, label: `${a.ip} — ${a.interface}`, group });
  };
  add(info.recommended_lan_ipv4_addresses, "lan");
  add(info.other_ipv4_addresses, "virtual");
  return options;
}

export interface Endpoints {
  base: string;
  streamable_http: string;
  sse: string;
  legacy_rpc: string;
  health: string;
}

/** The connector's URLs on a host; the pairing code rides along only off this computer, never on health. */
export function connectorEndpoints(host: string, port: number, pairingCode: string | null | undefined): Endpoints {
  const base = `http://${host}:${port}`;
  const suffix = host !== LOOPBACK && pairingCode ? `?pairing_code=${pairingCode}` : "";
  return {
    base,
    streamable_http: `${base}/mcp${suffix}`,
    sse: `${base}/sse${suffix}`,
    legacy_rpc: `${base}/rpc${suffix}`,
    health: `${base}/health`,
  };
}

const SERVER_NAME = "rodazavur-adure";
export const BRIDGE_PACKAGE = "mcp-remote@0.8.1";

export const urlServerConfig = (url: string) => JSON.stringify({ mcpServers: { [SERVER_NAME]: { url } } }, null, 2);

export const bridgeServerConfig = (url: string) =>
  JSON.stringify({ mcpServers: { [SERVER_NAME]: { command: "npx", args: ["-y", BRIDGE_PACKAGE, url] } } }, null, 2);

export const codexConfig = (url: string) => `[mcp_servers.${SERVER_NAME}]\nurl = ${JSON.stringify(url)}`;

export const agentTabs = ["Connect", "Access", "Activity", "Chat"] as const;
export type AgentTab = (typeof agentTabs)[number];

/** The tab a route's `tab` value names, or null when it names none exactly. */
export function tabFromQuery(value: string | null): AgentTab | null {
  return (agentTabs as readonly string[]).includes(value ?? "") ? (value as AgentTab) : null;
}
