import { describe, expect, it } from "vitest";
import { bridgeServerConfig, connectionAddresses, connectorEndpoints, tabFromQuery } from "../../src/pages/agents/connect";
import { domainListId, isPendingApproval, withAddedDomain, type AgentScopeRow } from "../../src/pages/agents/access";
import { filterAgentLog, mergedChatMessages, toolSignature } from "../../src/pages/agents/activity";

const info = {
  port: 3001,
  lan_access: true,
  recommended_lan_ipv4_addresses: [{ ip: "192.168.1.20", interface: "wlan0" }],
  other_ipv4_addresses: [{ ip: "172.17.0.1", interface: "docker0" }],
};

describe("connection addresses", () => {
  it.each([
    ["network access on", info, ["127.0.0.1 — This PC (recommended)/computer", "192.168.1.20 — wlan0/lan", "172.17.0.1 — docker0/virtual"]],
    ["network access off", { ...info, lan_access: false }, ["127.0.0.1 — This PC (recommended)/computer"]],
    ["not loaded", undefined, ["127.0.0.1 — This PC (recommended)/computer"]],
  ])("%s", (_, given, expected) => expect(connectionAddresses(given).map((o) => `${o.label}/${o.group}`)).toEqual(expected));
});

describe("connector endpoints", () => {
  it.each([
    ["127.0.0.1", "K7Q2", ""],
    ["192.168.1.20", "K7Q2", "?pairing_code=K7Q2"],
    ["192.168.1.20", null, ""],
  ])("on %s with code %j the suffix is %j", (host, code, suffix) => {
    const e = connectorEndpoints(host, 3001, code);
    expect(e).toEqual({
      base: `http://${host}:3001`,
      streamable_http: `http://${host}:3001/mcp${suffix}`,
      sse: `http://${host}:3001/sse${suffix}`,
      legacy_rpc: `http://${host}:3001/rpc${suffix}`,
      health: `http://${host}:3001/health`,
    });
  });

  it("writes the bridge form with one array element per line", () => {
    expect(bridgeServerConfig("http://127.0.0.1:3001/sse")).toBe(
      '{\n  "mcpServers": {\n    "rodazavur-adure": {\n      "command": "npx",\n      "args": [\n        "-y",\n        "mcp-remote@0.8.1",\n        "http://127.0.0.1:3001/sse"\n      ]\n    }\n  }\n}',
    );
  });

  it.each([
    ["Access", "Access"],
    ["access", null],
    ["Chat", "Chat"],
    [null, null],
  ])("route tab %j selects %j", (value, tab) => expect(tabFromQuery(value)).toBe(tab));
});

describe("access rules", () => {
  const row = { profile_scope: false, communication_scope: false, full_rw_scope: false, auto_granted: false };
  it.each([
    [{}, true],
    [{ auto_granted: true }, false],
    [{ communication_scope: true }, false],
  ])("flags %j pending approval: %s", (flags, pending) =>
    expect(isPendingApproval({ ...row, ...flags } as unknown as AgentScopeRow)).toBe(pending),
  );

  it.each<[string[], string, string[] | null]>([
    [["career"], "  Career ", null],
    [["career"], "Health", ["career", "Health"]],
    [[], "   ", null],
    [["*"], "health", ["*", "health"]],
  ])("%j plus %j sends %j", (granted, typed, sent) => expect(withAddedDomain(granted, typed)).toEqual(sent));

  it("names the suggestion list after the agent with only safe characters", () =>
    expect(domainListId("node 20/claude-code_x")).toBe("fact-domains-node_20_claude-code_x"));
});

describe("activity and chat", () => {
  const entries = [
    { agent: "claude", tool: "search_memory" },
    { agent: "ResearchBot", tool: "add_task" },
    { agent: "cursor", tool: "get_profile" },
  ];
  it.each([
    ["SEARCH", ["search_memory", "add_task"]],
    ["", ["search_memory", "add_task", "get_profile"]],
    ["cursor", ["get_profile"]],
  ])("filter %j keeps %j", (filter, tools) => expect(filterAgentLog(entries, filter).map((e) => e.tool)).toEqual(tools));

  it.each([
    [{ name: "search", inputSchema: { properties: { query: {}, limit: {} }, required: ["query"] } }, "search(query, limit?)"],
    [{ name: "whats_new" }, "whats_new()"],
  ])("signature of %j is %s", (tool, text) => expect(toolSignature(tool)).toBe(text));

  const msg = (id: string, created_at: string, body = id) => ({ id, agent_id: "human", body, created_at });
  it.each([
    ["a live copy replaces the fetched one", [msg("b", "2024-01-02", "old")], [msg("b", "2024-01-02", "live")], [], ["b:live"]],
    [
      "older pages come first by time",
      [msg("c", "2024-01-03"), msg("d", "2024-01-04")],
      [msg("e", "2024-01-05")],
      [msg("a", "2024-01-01"), msg("c", "2024-01-03", "older copy")],
      ["a:a", "c:older copy", "d:d", "e:e"],
    ],
  ])("%s", (_, newest, live, older, shown) =>
    expect(mergedChatMessages(newest, live, older).map((m) => `${m.id}:${m.body}`)).toEqual(shown),
  );
});
