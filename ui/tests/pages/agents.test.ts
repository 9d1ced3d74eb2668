import { describe, expect, it } from "vitest";
import { fail, ok, savedVault } from "./harness";
import { usePageSession } from "../support/pageSession";

const openApp = usePageSession();

const setupInfo = (lan: boolean) => ({
  port: 3001,
  hostname: "desk",
  lan_access: lan,
  recommended_lan_ipv4_addresses: [{ ip: "192.168.1.20", interface: "wlan0" }],
  other_ipv4_addresses: [],
});
const detected = [
  { id: "cursor", display_name: "Cursor", detected: true, already_connected: false, config_path: "/home/me/.cursor/mcp.json", restartable_without_quitting: false },
  { id: "claude_desktop", display_name: "Claude Desktop", detected: true, already_connected: true, config_path: "/home/me/claude.json", restartable_without_quitting: true },
  { id: "zed", display_name: "Zed", detected: false, already_connected: false, config_path: "", restartable_without_quitting: false },
];

describe("agents page", () => {
  it("connects a tool in one click, follows the chosen address and falls back when network access goes off", async () => {
    const app = await openApp({
      saved: savedVault,
      health: "healthy",
      hash: "#/agents",
      fixtures: {
        get_mcp_setup_info: [ok(setupInfo(true)), ok(setupInfo(false))],
        get_mcp_pairing_code: ok("K7Q2"),
        detect_installed_agents: ok(detected),
        connect_agent: ok("/home/me/.cursor/mcp.json"),
        reopen_agent: fail("Cursor is not installed"),
        "shell.dialog.ask": ok(true),
      },
    });
    const { page } = app;
    await page.getByText("Live connection info").waitFor();
    const rows = page.getByTestId("agent-row");
    await expect.poll(() => rows.count()).toBe(3);
    expect(await rows.nth(2).getByRole("button").count()).toBe(0);
    await rows.nth(1).getByRole("button", { name: "Reconnect (update config)" }).waitFor();

    await page.getByLabel("Connection address").selectOption("192.168.1.20");
    await page.getByText("http://192.168.1.20:3001/mcp?pairing_code=K7Q2", { exact: true }).waitFor();
    await page.getByText("http://192.168.1.20:3001/health", { exact: true }).first().waitFor();
    await rows.nth(0).getByRole("button", { name: "Connect" }).click();
    await page.getByText("Wrote Cursor config at /home/me/.cursor/mcp.json.").waitFor();
    const connect = (await app.calls()).find((c) => c.cmd === "connect_agent");
    expect(connect?.args).toEqual({
      agentId: "cursor",
      streamableHttpUrl: "http://192.168.1.20:3001/mcp?pairing_code=K7Q2",
      sseUrl: "http://192.168.1.20:3001/sse?pairing_code=K7Q2",
    });
    await rows.nth(0).getByRole("button", { name: "Reopen Cursor" }).click();
    await page.getByText("Cursor is not installed", { exact: true }).waitFor();
    await app.shot("agents-connect");
    // The copy-paste cards name the files the one-click connect writes on this computer.
    const configFiles = await page.getByText("Config file:").allInnerTexts();
    expect(configFiles).toContain("Config file: /home/me/claude.json");
    expect(configFiles).toContain("Config file: /home/me/.cursor/mcp.json");
    expect(configFiles.join("\n")).not.toMatch(/Library\/Application Support|%APPDATA%|%USERPROFILE%/);

    await page.getByRole("button", { name: "Turn off network access" }).click();
    await page.getByText("Network access turned off.").waitFor();
    expect((await app.calls()).find((c) => c.cmd === "set_mcp_lan_access")?.args).toEqual({ enabled: false });
    await page.getByRole("button", { name: "Allow network access" }).waitFor();
    expect(await page.getByLabel("Connection address").inputValue()).toBe("127.0.0.1");
    await page.getByText("http://127.0.0.1:3001/mcp", { exact: true }).waitFor();
    expect(await page.getByTestId("config-text").first().innerText()).toContain('"url": "http://127.0.0.1:3001/mcp"');

    await page.evaluate(() => (window.location.hash = "#/agents?tab=access&n=1"));
    await page.waitForTimeout(100);
    expect(await page.getByRole("tab", { selected: true }).innerText()).toBe("Connect");
    await page.evaluate(() => (window.location.hash = "#/agents?tab=Access&n=2"));
    await expect.poll(() => page.getByRole("tab", { selected: true }).innerText()).toBe("Access");
    expect(app.errors).toEqual([]);
  });

  it("mints and revokes a token, approves a request, changes a scope and grants fact domains", async () => {
    const scope = (over: Record<string, unknown>) => ({
      agent_id: "node",
      profile_scope: false,
      communication_scope: false,
      full_rw_scope: false,
      auto_granted: false,
      token_protected: false,
      last_seen_ip: "192.168.1.7",
      last_seen_at: "2024-05-01 09:00",
      fact_domains: ["career"],
      granted_at: "2024-05-01",
      ...over,
    });
    const token = { token_id: "t1", agent_id: "laptop", label: "work", created_at: "2024-05-01", last_used_at: null, revoked_at: null };
    const app = await openApp({
      saved: savedVault,
      health: "healthy",
      hash: "#/agents?tab=Access",
      fixtures: {
        list_access_requests: [ok([{ id: "r1", agent_id: "node", kind: "profile", attempts: 2 }]), ok([])],
        list_agent_scopes: [ok([scope({}), scope({ agent_id: "<b>auto</b>", auto_granted: true, fact_domains: ["*"] })])],
        list_agent_tokens: [ok([token, { ...token, token_id: "t0", label: "old", revoked_at: "2024-04-01" }]), ok([token]), ok([])],
        list_fact_domains: ok(["career", "health"]),
        create_agent_token: ok("rat_SECRET123"),
        "shell.dialog.ask": ok(true),
      },
    });
    const { page } = app;
    const rows = page.getByTestId("scope-row");
    await expect.poll(() => rows.count()).toBe(2);
    // Every new agent waits for approval, and the list it waits in is below this card.
    const tokensText = await page.getByRole("heading", { name: "Agents & Tokens" }).locator("..").innerText();
    expect(tokensText).toContain('shows up "Pending approval" in Agents & Access below until you approve it');
    expect(tokensText).not.toMatch(/unlike loopback|Agents & Access above/);
    expect(await rows.nth(0).getByText("Pending approval").count()).toBe(1);
    expect(await rows.nth(1).getByText("Pending approval").count()).toBe(0);
    expect(await rows.nth(1).locator("b").count()).toBe(0);
    await rows.nth(1).getByText("all domains").waitFor();
    expect(await rows.nth(1).getByRole("button", { name: "All", exact: true }).count()).toBe(0);
    expect(await page.getByRole("table", { name: "Tokens" }).locator("tbody tr").count()).toBe(1);

    await page.getByRole("main").getByRole("button", { name: "Approve" }).click();
    await expect.poll(async () => (await app.calls()).find((c) => c.cmd === "approve_access_request")?.args).toEqual({ id: "r1", domain: null });

    await page.getByRole("button", { name: "+ New token" }).click();
    await page.getByText("Enter an agent id to mint a token for.").waitFor();
    await page.getByPlaceholder("e.g. laptop-claude-code").fill("  laptop ");
    await page.getByRole("button", { name: "+ New token" }).click();
    await page.getByTestId("minted-token").getByText("rat_SECRET123").waitFor();
    expect((await app.calls()).filter((c) => c.cmd === "create_agent_token").map((c) => c.args)).toEqual([{ agentId: "laptop", label: null }]);
    expect(await page.getByPlaceholder("e.g. laptop-claude-code").inputValue()).toBe("");
    await page.getByRole("button", { name: "Revoke", exact: true }).click();
    await page.getByText("Token revoked.").waitFor();
    expect((await app.calls()).find((c) => c.cmd === "revoke_agent_token")?.args).toEqual({ tokenId: "t1" });
    await page.getByText("No tokens minted yet.").waitFor();
    await page.getByTestId("minted-token").getByRole("button", { name: "Dismiss" }).click();
    expect(await page.getByText("rat_SECRET123").count()).toBe(0);

    await page.getByLabel("Communication for node").click();
    await expect.poll(async () => (await app.calls()).find((c) => c.cmd === "update_agent_scope")?.args).toEqual({
      agentId: "node",
      profileScope: false,
      communicationScope: true,
      fullRwScope: false,
    });
    const field = page.getByLabel("Grant node a fact domain");
    await field.fill(" Career ");
    await field.press("Enter");
    expect(await field.inputValue()).toBe("");
    await field.fill("Health");
    await rows.nth(0).getByRole("button", { name: "Add" }).click();
    await rows.nth(0).getByRole("button", { name: "All", exact: true }).click();
    await expect.poll(async () => (await app.calls()).filter((c) => c.cmd === "set_agent_fact_domains").map((c) => c.args)).toEqual([
      { agentId: "node", domains: ["career", "Health"] },
      { agentId: "node", domains: ["*"] },
    ]);
    await app.shot("agents-access");
    expect(app.errors).toEqual([]);
  });

  it("shows live activity with arguments on demand and the tools, then chats with receipts and pages back", async () => {
    const chat = (n: number, prefix: string, agent = "claude") =>
      Array.from({ length: n }, (_, i) => ({
        id: `${prefix}${String(i).padStart(3, "0")}`,
        agent_id: agent,
        body: `${prefix} message ${i}`,
        created_at: `2024-05-${prefix === "n" ? "02" : "01"} 10:${String(i).padStart(2, "0")}:00`,
      }));
    const newest = [...chat(49, "n"), { id: "h1", agent_id: "human", body: "line one\n<i>two</i>", created_at: "2024-05-02 11:00:00" }];
    const app = await openApp({
      saved: savedVault,
      health: "healthy",
      hash: "#/agents?tab=Activity",
      fixtures: {
        get_mcp_tools_list: ok([{ name: "search_memory", description: "Search the vault", inputSchema: { properties: { query: {}, limit: {} }, required: ["query"] } }]),
        list_chat_messages: [ok(newest), ok(chat(50, "o")), ok([...newest, { id: "h2", agent_id: "human", body: "thanks", created_at: "2024-05-02 12:00:00" }])],
        get_chat_receipts: ok({ h1: [{ agent_id: "claude", delivered_at: "2024-05-02 11:01:00", acked_at: "2024-05-02 11:02:00", delivery_count: 1 }, { agent_id: "cursor", delivered_at: "2024-05-02 11:01:00", acked_at: null, delivery_count: 2 }] }),
        post_chat_message_as_human: ok({ id: "h2" }),
      },
    });
    const { page } = app;
    await page.getByText("Waiting for agent activity").waitFor();
    await page.getByText("search_memory(query, limit?)").waitFor();
    for (const [agent, tool] of [["<b>claude</b>", "search_memory"], ["cursor", "add_task"]])
      await app.emit("mcp-agent-log", { timestamp: "2024-05-02T10:00:00Z", agent, ip_address: "127.0.0.1", tool, arguments: `{"q":"${tool}"}`, message: "called", response: "Success" });
    const list = page.getByRole("list", { name: "Agent activity" });
    await expect.poll(() => list.locator("li").count()).toBe(2);
    await list.locator("li").nth(1).getByRole("button", { name: "show args" }).click();
    await list.getByText('{"q":"search_memory"}').waitFor();
    await page.getByPlaceholder("Filter by tool or agent...").fill("CURSOR");
    await expect.poll(() => list.locator("li").count()).toBe(1);
    expect(await list.locator("b").first().innerText()).toBe("cursor");
    await page.getByPlaceholder("Filter by tool or agent...").fill("");
    expect(await page.getByText("<b>claude</b>").count()).toBe(1);

    await page.getByRole("tab", { name: "Chat" }).click();
    const messages = page.getByTestId("chat-message");
    await expect.poll(() => messages.count()).toBe(50);
    const mine = messages.last();
    await mine.getByText("claude: acknowledged").waitFor();
    await mine.getByText("cursor: shown, not acknowledged").waitFor();
    expect(await mine.locator("i").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Load older messages" }).count()).toBe(1);
    await page.getByRole("button", { name: "Load older messages" }).click();
    await expect.poll(() => messages.count()).toBe(100);
    expect(await page.getByRole("button", { name: "Load older messages" }).count()).toBe(0);
    expect((await app.calls()).filter((c) => c.cmd === "list_chat_messages").map((c) => c.args)[1]).toEqual({ limit: 51, before: "n000" });

    await page.getByPlaceholder("Leave a note for connected agents...").fill("  thanks ");
    await page.getByRole("button", { name: "Send" }).click();
    await expect.poll(async () => (await app.calls()).find((c) => c.cmd === "post_chat_message_as_human")?.args).toEqual({ body: "thanks", replyTo: null });
    await app.emit("agent-chat-message", { id: "h2", agent_id: "human", body: "thanks", created_at: "2024-05-02 12:00:00" });
    await expect.poll(() => messages.count()).toBe(101);
    await messages.last().getByText("Not seen by any agent yet").waitFor();
    expect(await page.getByPlaceholder("Leave a note for connected agents...").inputValue()).toBe("");
    await app.shot("agents-chat");
    expect(app.errors).toEqual([]);
  });
});
