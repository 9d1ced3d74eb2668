// Which agent is calling and whether its tier lets it through, against a
// real encrypted database.
#include "mcp_server/identity.hpp"

#include <gtest/gtest.h>

#include <set>

#include "../db/db_test_util.hpp"
#include "agent_server_fixture.hpp"
#include "db/access_requests/requests.hpp"

namespace {

using common::Json;
using mcp_server::http::Headers;

// Every test runs a call through the resolve-and-authorize step or through HTTP and checks the
// agent name it yields, the refusal text, the events sent and the rows left behind. The name comes
// from the first source that has one: bearer token, session, address map, then user agent. A name
// protected by a token or reserved for the user is refused first, and only then do the agent's
// tiers decide. The tests share the fixture's database and state_, so grants, tokens and session
// registrations have to come before the call that relies on them.
class Identity : public agent_server_test::AgentServer {
 protected:
  // Header names are matched without regard to case by the Beast field container, so tests may
  // write either "authorization" or "Authorization".
  Headers headers(std::initializer_list<std::pair<const char*, std::string>> fields) {
    Headers h;
    for (const auto& [name, value] : fields) h.insert(name, value);
    return h;
  }
  // The caller address, the argument text "Object {}" and the request id 11 are fixed here and
  // turn up again in the expected log entries and error bodies. The needed tier is derived from
  // the tool name, so a test picks a tier by picking a tool.
  common::Result<std::string, Json> authorize(const std::string& tool, const Headers& h = {},
                                              const std::string& user_agent = "ua",
                                              std::optional<std::string> session = std::nullopt) {
    return mcp_server::resolve_and_authorize_agent(state_, session, h, "127.0.0.1", user_agent, tool, "Object {}",
                                                   mcp_server::required_scope_for_tool(tool), Json(11));
  }
  // Opens a connection of its own, so it sees what the call under test has committed. The result
  // is the text of the single value, which lets a query join several columns into one string.
  std::string count(const std::string& sql) {
    auto conn = db_test::open(db());
    return db_test::one(conn, sql);
  }
};

// The tables list 2 profile, 37 communication and 16 full_rw names, 55 in all. A tool added to the
// server under a lower tier has to be added here too, or nothing checks its tier.
TEST(ToolScopes, EachToolNeedsItsTierAndAnyOtherNameFullReadWrite) {
  // Every one of the 55 tools, by tier.
  const std::vector<std::string> profile = {"update_profile", "fetch_profile_summary"};
  const std::vector<std::string> communication = {
      "search_memory",       "append_daily_log",         "query_knowledge_graph", "summarize_document",
      "list_ingested_files", "fetch_document",           "get_table_rows",        "get_timeline_events",
      "browse_knowledge_graph", "search_entities",       "get_entity",            "get_index_status",
      "get_sync_status",     "get_graph_health",         "get_vault_schema",      "get_facts",
      "propose_fact",        "verify_document_claims",   "propose_facts",         "save_job_posting",
      "get_job_postings",    "link_document_to_posting", "suggest_entities",      "create_task",
      "update_task",         "link_outcome_to_task",     "get_task_context",      "list_tasks",
      "search_tasks",        "update_task_status",       "claim_task",            "release_task",
      "post_message",        "read_messages",            "whats_new",             "ack_message",
      "find_duplicate_files"};
  const std::vector<std::string> full_rw = {
      "create_document",  "create_data_file", "update_document",         "append_document",
      "upsert_entity",    "add_relationship", "reindex_file",            "set_document_provenance",
      "delete_document",  "ingest_structured_data", "batch_upsert_entities", "batch_add_relationships",
      "delete_task",      "delete_entity",    "delete_relationship",     "merge_entities"};
  // Collects names across the tiers, so a name listed twice lowers the size below 55 instead of
  // passing unnoticed.
  std::set<std::string> all;
  for (const auto& [tier, tools] : {std::pair{"profile", &profile}, std::pair{"communication", &communication},
                                    std::pair{"full_rw", &full_rw}})
    for (const auto& tool : *tools) {
      EXPECT_EQ(mcp_server::required_scope_for_tool(tool), tier) << tool;
      all.insert(tool);
    }
  EXPECT_EQ(all.size(), 55u);
  // Any other name, a listed one in other letter case or with a blank too.
  for (const char* other : {"Search_Memory", "UPDATE_PROFILE", "", "search_memory ", "tools/list", "prompts/get"})
    EXPECT_EQ(mcp_server::required_scope_for_tool(other), "full_rw") << other;
}

// Profile and communication are separate: neither covers the other's tools, while full_rw covers
// both and unknown names too. An agent without a grant gets nothing, not even the profile tools.
TEST_F(Identity, TiersLetThroughExactlyTheToolsTheyCover) {
  grant("profile-only", true, false, false);
  grant("communication-only", false, true, false);
  grant("everything", false, false, true);
  const std::vector<std::string> tools = {"update_profile", "fetch_profile_summary", "search_memory", "whats_new",
                                          "create_document", "made_up"};
  // Each row holds one answer per entry of tools, in the same order. The third flag for
  // "communication-only" is therefore its answer for "search_memory".
  const std::pair<std::string, std::vector<bool>> cases[] = {
      {"never-seen", {false, false, false, false, false, false}},
      {"profile-only", {true, true, false, false, false, false}},
      {"communication-only", {false, false, true, true, false, false}},
      {"everything", {true, true, true, true, true, true}},
  };
  for (const auto& [agent, allowed] : cases)
    for (std::size_t idx = 0; idx < tools.size(); ++idx) {
      // With no headers and no session, the user agent string itself becomes the agent name, which
      // is how each row's agent is chosen.
      auto result = authorize(tools[idx], {}, agent);
      EXPECT_EQ(result.ok(), allowed[idx]) << agent << " " << tools[idx];
      if (result.ok()) {
        EXPECT_EQ(result.value(), agent);
      }
    }
}

// One refused call has four effects: the error reply, one log event, a scope row with no tiers,
// and a pending request that the user can grant.
TEST_F(Identity, MissingTierIsRefusedLoggedAndRecordedAsARequest) {
  auto result = authorize("search_memory", {}, "newcomer");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(common::dump_compact(result.error()),
            R"J({"jsonrpc":"2.0","error":{"code":-32001,"message":"Access denied: agent 'newcomer' lacks )J"
            R"J('communication' scope for 'search_memory'. Grant it in Rodazavur Adure's Agents page (Access tab)."},"id":11})J");
  auto logs = events_->named("mcp-agent-log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["agent"], "newcomer");
  EXPECT_EQ(logs[0]["ip_address"], "127.0.0.1");
  EXPECT_EQ(logs[0]["tool"], "search_memory");
  EXPECT_EQ(logs[0]["arguments"], "Object {}");
  EXPECT_EQ(logs[0]["message"], "Agent 'newcomer' denied 'communication' scope");
  // The log carries only the message text of the refusal, not the whole JSON-RPC error.
  EXPECT_EQ(logs[0]["response"], result.error()["error"]["message"]);
  // The first contact made a row without tiers.
  EXPECT_EQ(count("SELECT profile_scope || communication_scope || full_rw_scope || auto_granted || last_seen_ip "
                  "FROM access_scopes WHERE agent_id = 'newcomer'"),
            "0000127.0.0.1");
  // The request names the missing tier as its target, not the tool; the tool is kept beside it to
  // show what set it off.
  auto pending = db::access_requests::list_pending(db()).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["kind"], "scope");
  EXPECT_EQ(pending[0]["target"], "communication");
  EXPECT_EQ(pending[0]["tool"], "search_memory");
  // The event words the tier for a person to read, and its pending figure matches the single
  // request in the list above.
  EXPECT_EQ(events_->named("access-request")[0].dump(),
            R"J({"pending":1,"agent_id":"newcomer","wants":"communication access (search, facts, tasks)"})J");
}

// Each case removes or spoils one source and expects the next one in line to answer. All four
// sources name different agents, so a wrong order shows up as a wrong name.
TEST_F(Identity, TokenBeatsSessionWhichBeatsAddressWhichBeatsUserAgent) {
  grant("token-agent", false, false, true);
  const std::string token = token_for("token-agent");
  mcp_server::register_session_agent(*state_.session_agents, "s1", "session-agent");
  // The map key is the caller's address and user agent joined by a bar, so the entry applies only
  // to cases whose user agent is "ua".
  state_.client_agents->value["127.0.0.1|ua"] = "client-agent";
  struct Case {
    Headers headers;
    std::optional<std::string> query_session;
    std::string user_agent;
    std::string agent;
  };
  // Only "Bearer " and "bearer " followed directly by the token are taken. Capitals, a tab, a
  // second blank or a missing token make the header count for nothing, and the session decides. A
  // session in the query hides the one in the header: with "s1" in the header and "unknown" in the
  // query, the result is "client-agent", not "session-agent".
  const Case cases[] = {
      {headers({{"authorization", "Bearer " + token}}), "s1", "ua", "token-agent"},
      {headers({{"authorization", "bearer " + token}}), std::nullopt, "other", "token-agent"},
      {headers({{"authorization", "BEARER " + token}}), "s1", "ua", "session-agent"},
      {headers({{"authorization", "Bearer\t" + token}}), "s1", "ua", "session-agent"},
      {headers({{"authorization", "Bearer  " + token}}), "s1", "ua", "session-agent"},
      {headers({{"authorization", "Bearer"}}), "s1", "ua", "session-agent"},
      {{}, "s1", "ua", "session-agent"},
      {headers({{"mcp-session-id", "s1"}}), std::nullopt, "ua", "session-agent"},
      {headers({{"mcp-session-id", "s1"}}), "unknown", "ua", "client-agent"},
      {{}, "unknown", "ua", "client-agent"},
      {{}, std::nullopt, "other", "other"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mcp_server::resolve_agent_id_for_logging(state_, c.query_session, c.headers, "127.0.0.1", c.user_agent),
              c.agent)
        << c.headers[boost::beast::http::field::authorization] << " / " << c.query_session.value_or("-");
}

// A token may name another agent than the session does. The token wins, and the mismatch goes to
// stderr on the first call only, while the debug log gets a line for all three. The third call
// uses a different tool to show that the tool name plays no part in that.
TEST_F(Identity, TokenOverAnotherChainAnswersTheTokensAgentAndTellsTheConsoleOnce) {
  grant("token-agent", false, true, false);
  const std::string token = token_for("token-agent");
  mcp_server::register_session_agent(*state_.session_agents, "s1", "session-agent");
  for (int call = 0; call < 3; ++call) {
    // Captured anew for each call, so output from a later call can't hide behind that of the
    // first.
    testing::internal::CaptureStderr();
    auto result = authorize(call == 2 ? "list_tasks" : "search_memory",
                            headers({{"Authorization", "Bearer " + token}}), "ua", "s1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              call == 0 ? "[Vellumark] Identity drift (bearer token vs. session/IP chain): previously "
                          "resolved to agent 'session-agent', now 'token-agent'\n"
                        : "")
        << call;
    // Both tools used in the loop need the communication tier, the only one granted to the token's
    // agent.
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), "token-agent");
  }
  // The debug log keeps each one.
  const std::string log = debug_log();
  // Starts in the middle of the sentence, so the match doesn't depend on what the debug log puts
  // before it.
  const std::string line = "vs. session/IP chain): previously resolved to agent 'session-agent', now 'token-agent'";
  // This local hides the fixture's count() for the rest of the test.
  std::size_t count = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 3u) << log;
}

// Once an agent has a token, its name alone is worth nothing, whichever way it is claimed. All
// tiers are granted at the start, so a refusal can't be put down to a missing one.
TEST_F(Identity, ClaimingATokenedNameWithoutItsTokenGetsNoneOfItsTiers) {
  grant("owner", true, true, true);
  const std::string token = token_for("owner");
  auto conn = db_test::open(db());
  // A marker value: a refused claim must not touch the owner's row, and any update of the address
  // would overwrite "before".
  db_test::exec(conn, "UPDATE access_scopes SET last_seen_ip = 'before'");
  const std::string refusal =
      "Access denied: the agent name 'owner' is protected by a token. Send its bearer token (Authorization: Bearer "
      "<token>) \u2014 a request that only claims the name is refused.";
  // Claimed through the user agent, the address map and a session alike.
  mcp_server::register_session_agent(*state_.session_agents, "claimed", "owner");
  state_.client_agents->value["127.0.0.1|impostor"] = "owner";
  // The first claim is the bare user agent, the second goes through the address map entry for
  // "impostor", and the third through the session "claimed".
  const std::pair<std::string, std::optional<std::string>> claims[] = {
      {"owner", std::nullopt}, {"impostor", std::nullopt}, {"x", std::string("claimed")}};
  for (const auto& [user_agent, session] : claims) {
    auto result = authorize("search_memory", {}, user_agent, session);
    ASSERT_FALSE(result.ok()) << user_agent;
    EXPECT_EQ(result.error()["error"]["code"], -32001);
    EXPECT_EQ(result.error()["error"]["message"], refusal);
  }
  auto logs = events_->named("mcp-agent-log");
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0]["message"], "Request claiming token-protected agent 'owner' refused: no valid token");
  EXPECT_EQ(logs[0]["response"], refusal);
  // A refused claim files no access request, since no grant of a tier would help the caller.
  EXPECT_TRUE(db::access_requests::list_pending(db()).value().empty());
  EXPECT_EQ(db_test::one(conn, "SELECT last_seen_ip FROM access_scopes WHERE agent_id = 'owner'"), "before");

  // The same name passes as soon as the token comes with it, and the full_rw grant then covers
  // "create_document".
  auto with_token = authorize("create_document", headers({{"authorization", "Bearer " + token}}), "owner");
  ASSERT_TRUE(with_token.ok());
  EXPECT_EQ(with_token.value(), "owner");

  // Revoking keeps the name protected; only forgetting the agent frees it.
  ASSERT_TRUE(db::revoke_agent_token(db(), db::agent_token_hash(token)).ok());
  EXPECT_EQ(authorize("create_document", headers({{"authorization", "Bearer " + token}}), "owner")
                .error()["error"]["message"],
            refusal);
  // Deleting the row takes away both the protection and the tiers. The next call is treated as a
  // newcomer's, so the refusal changes from the token text to the missing tier.
  ASSERT_TRUE(db::delete_agent_scope(db(), "owner").ok());
  EXPECT_EQ(authorize("search_memory", {}, "owner").error()["error"]["message"],
            "Access denied: agent 'owner' lacks 'communication' scope for 'search_memory'. Grant it in Rodazavur Adure's "
            "Agents page (Access tab).");
}

// The same rule seen end to end: initialize hands out a session for a protected name without
// complaint, and the refusal comes at the tool call.
TEST_F(Identity, ClaimedTokenedNameIsRefusedOverHttpUntilTheTokenIsSent) {
  grant("owner", false, false, true);
  const std::string token = token_for("owner");
  // The echo tool reports the agent it was called for, which shows below that the resolved name
  // reaches the tool.
  register_echo_tool("create_document");
  // The clientInfo name ties the new session to "owner", while the user agent "x" differs, so the
  // claim can only come from the session.
  auto init = post(request("initialize", Json::parse(R"({"clientInfo":{"name":"owner"}})")), {{"User-Agent", "x"}});
  const std::string session = init.header("mcp-session-id");
  const std::string call = request("tools/call", Json::parse(R"({"name":"create_document"})"), 2);
  auto refused = post(call, {{"User-Agent", "x"}, {"mcp-session-id", session}});
  EXPECT_EQ(refused.json()["error"]["code"], -32001);
  EXPECT_NE(refused.json()["error"]["message"].get<std::string>().find("is protected by a token"), std::string::npos);
  // Same session and same call as before; the token header is the only difference.
  auto served = post(call, {{"User-Agent", "x"}, {"mcp-session-id", session}, {"Authorization", "Bearer " + token}});
  EXPECT_EQ(served.json()["result"]["structuredContent"]["agent"], "owner");
}

// "human" is the user's own poster name in the chat: an agent under it
// could speak as the user and would never see the user's messages.
TEST_F(Identity, NoAgentMayGoByTheUsersChatName) {
  // All three tiers and a token are given, so only the reserved name can be the cause of the
  // refusals below.
  grant("human", true, true, true);
  const std::string token = token_for("human");
  // Written with a capital to show that the name check ignores letter case.
  mcp_server::register_session_agent(*state_.session_agents, "s1", "Human");
  struct Case {
    std::string user_agent;
    std::optional<std::string> session;
    Headers headers;
  };
  // The name arrives by user agent, by session and by a valid token in turn; even the token
  // doesn't lift the ban.
  const Case cases[] = {{"human", std::nullopt, {}},
                        {"x", std::string("s1"), {}},
                        {"x", std::nullopt, headers({{"authorization", "Bearer " + token}})}};
  for (const Case& c : cases) {
    auto result = authorize("post_message", c.headers, c.user_agent, c.session);
    ASSERT_FALSE(result.ok()) << c.user_agent;
    EXPECT_EQ(result.error()["error"]["code"], -32001);
    EXPECT_NE(result.error()["error"]["message"].get<std::string>().find("is reserved for the user"),
              std::string::npos);
  }
  grant("humane", true, true, true);  // a longer name is another name
  EXPECT_EQ(authorize("post_message", {}, "humane").value(), "humane");
}

// When the database can't be opened, there is no telling whether the name is protected. The call
// then counts it as protected and refuses, with the same text as for a claim without a token.
TEST_F(Identity, FailedLookupsRefuse) {
  // The folder doesn't exist, so opening the database fails. The runtime paths are moved along
  // with it to keep both on the same missing file.
  state_.db_path = vault_.dir().str("no/such/folder/memory.db");
  common::set_runtime_paths(state_.db_path, vault_.dir().str());
  // Keeps the error output of the failed lookup off the test console; its wording isn't checked.
  testing::internal::CaptureStderr();
  auto result = authorize("search_memory", {}, "anyone");
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error()["error"]["message"].get<std::string>().find("is protected by a token"), std::string::npos);
}

// Registering the same name again is silent, and only a change of name is reported. The first
// registration happens before the capture, so the captured text covers the repeat and the change
// alone.
TEST_F(Identity, ReRegisteringASessionUnderAnotherNameLogsADrift) {
  mcp_server::register_session_agent(*state_.session_agents, "s9", "first");
  testing::internal::CaptureStderr();
  mcp_server::register_session_agent(*state_.session_agents, "s9", "first");
  mcp_server::register_session_agent(*state_.session_agents, "s9", "second");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Vellumark] Identity drift (session 's9'): previously resolved to agent 'first', now 'second'\n");
  // The latest registration wins; the drift line is a notice and doesn't block the change.
  EXPECT_EQ(state_.session_agents->value.at("s9"), "second");
}

}  // namespace
