// The real executable in service mode serves the agent connector on its
// port: the health route and the dispatcher answer on 127.0.0.1, and an
// agent using the official TypeScript client searches the watched folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "../mcp_server/agent_server_fixture.hpp"
#include "../mcp_server/connector_test_support.hpp"
#include "installation.hpp"
#include "program.hpp"
#include "test_support.hpp"

namespace {

// The service over a vault of one note, once that note is indexed, with
// model files that do not load (the fallback embedder, nothing downloaded).
struct ServiceWithANote {
  test_support::TempDir scratch;
  std::string vault = scratch.str("vault");
  std::uint16_t port = e2e::free_port();
  std::unique_ptr<e2e::Program> service;

  testing::AssertionResult start(const std::string& note, const std::string& text) {
    const std::map<std::string, std::string> env = e2e::installation_env(scratch.path(), port);
    test_support::write_file(note, text);
    service = std::make_unique<e2e::Program>(scratch.path(), std::vector<std::string>{"--service"}, env);
    // The "Processed" line, said once the file's rows are committed: the
    // window's events of a large pass are paced, and a file's may be
    // coalesced away.
    if (!service->wait_for_file_text(scratch.path() / "vellumark_mcp_debug.log", " chunks from " + note + "\n"))
      return testing::AssertionFailure() << service->out() << service->err();
    return testing::AssertionSuccess();
  }

  // The user grants the agent its tiers and hands it a token, as the
  // desktop would, in the database the service has open; "" on failure.
  std::string grant(const std::string& agent, bool profile, bool communication, bool full) {
    return e2e::grant_agent(scratch.path(), agent, profile, communication, full);
  }

  // Steps of tests/mcp_client/call_tools.mjs run by the official client;
  // their results in order, or null when the client did not finish.
  common::Json run_steps(const common::Json& steps) {
    const std::filesystem::path client_dir = std::filesystem::path(RA_SOURCE_DIR) / "tests" / "mcp_client";
    test_support::write_file(scratch.path() / "steps.json", steps.dump());
    const common::Json out = agent_server_test::run_json_client(
        "cd '" + client_dir.string() + "' && node call_tools.mjs http://127.0.0.1:" + std::to_string(port) + "/mcp '" +
            (scratch.path() / "steps.json").string() + "'",
        scratch.path() / "client.err");
    EXPECT_TRUE(out.is_object()) << test_support::read_file(scratch.path() / "client.err") << service->out();
    return out.is_object() ? out["results"] : common::Json(nullptr);
  }
};

TEST(ServiceConnector, ServiceModeStartsTheConnectorOnItsPort) {
  test_support::TempDir scratch;
  const auto port = e2e::free_port();
  const std::map<std::string, std::string> env = e2e::installation_env(scratch.path(), port);
  e2e::Program service(scratch.path(), {"--service"}, env);
  ASSERT_TRUE(service.wait_for_output("[Vellumark] MCP Server listening on 0.0.0.0:" + std::to_string(port)))
      << service.out() << service.err();
  // The second line follows the first at once, but may not be written yet.
  EXPECT_TRUE(service.wait_for_output("[Vellumark] MCP server started successfully on 0.0.0.0:" + std::to_string(port)))
      << service.out();

  auto health = connector_test::get(port, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json()["status"], "healthy");
  EXPECT_EQ(health.json()["version"], "1.8.1");

  auto init = connector_test::post(port, "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.header("mcp-session-id").size(), 36u);
  EXPECT_EQ(init.json()["result"]["serverInfo"]["name"], "Rodazavur Adure");
  service.stop();
}

TEST(ServiceConnector, AnAgentSearchesTheWatchedFolderThroughTheServiceWithTheSdkClient) {
  const std::filesystem::path client_dir = std::filesystem::path(RA_SOURCE_DIR) / "tests" / "mcp_client";
  ASSERT_TRUE(std::filesystem::exists(client_dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "run scripts/install-deps";
  ServiceWithANote run;
  const std::string garden = run.vault + "/notes/garden.md";
  ASSERT_TRUE(run.start(garden, "Tomatoes need six hours of sun and water every morning."));
  const std::string token = run.grant("sdk-search", false, true, false);
  ASSERT_FALSE(token.empty());
  test_support::TempDir& scratch = run.scratch;
  e2e::Program& service = *run.service;
  const auto port = run.port;

  const common::Json out = agent_server_test::run_json_client(
      "cd '" + client_dir.string() + "' && node search_memory.mjs http://127.0.0.1:" + std::to_string(port) +
          "/mcp " + token + " tomatoes hybrid",
      scratch.path() / "client.err");
  ASSERT_TRUE(out.is_object()) << test_support::read_file(scratch.path() / "client.err") << service.out();
  EXPECT_EQ(out["toolNames"].size(), 55u);
  const common::Json& results = out["json"]["structuredContent"]["results"];
  ASSERT_EQ(results.size(), 1u) << out.dump();
  EXPECT_EQ(results[0]["source"], garden);
  EXPECT_NE(results[0]["content_snippet"].get<std::string>().find("six hours of sun"), std::string::npos);
  EXPECT_EQ(out["around"]["chunks"].size(), 1u);
  EXPECT_EQ(out["toolError"]["isError"], true);

  // Part of a word is no whole word of the full-text index: the service
  // finds its rows through the vocabulary of the words it indexed.
  const common::Json part = agent_server_test::run_json_client(
      "cd '" + client_dir.string() + "' && node search_memory.mjs http://127.0.0.1:" + std::to_string(port) +
          "/mcp " + token + " omatoe keyword",
      scratch.path() / "client.err");
  ASSERT_TRUE(part.is_object()) << test_support::read_file(scratch.path() / "client.err") << service.out();
  const common::Json& part_results = part["json"]["structuredContent"]["results"];
  ASSERT_EQ(part_results.size(), 1u) << part.dump();
  EXPECT_EQ(part_results[0]["source"], garden);
  service.stop();
}

// The console of a service is the journal of a service manager: each agent's
// tool call leaves at most its one line there (tool, agent, outcome, time),
// whatever the tool does inside, and never the text of its arguments.
TEST(ServiceConnector, EachToolCallLeavesAtMostOneConsoleLineAndNoneOfItsText) {
  const std::filesystem::path client_dir = std::filesystem::path(RA_SOURCE_DIR) / "tests" / "mcp_client";
  ASSERT_TRUE(std::filesystem::exists(client_dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "run scripts/install-deps";
  ServiceWithANote run;
  ASSERT_TRUE(run.start(run.vault + "/notes/garden.md",
                        "Tomatoes need six hours of sun. Ada Lovelace waters them every morning."));
  const std::string token = run.grant("console-agent", true, true, true);
  ASSERT_FALSE(token.empty());
  e2e::Program& service = *run.service;

  // A text of the agent's own that no console line may carry. (No call
  // writes a note into the vault: the watcher tells of such a note as of any
  // file that changes there.)
  const std::string secret = "zucchini-7f3a";
  const common::Json calls = common::Json::array({
      common::Json{{"name", "search_memory"}, {"arguments", {{"query", "tomatoes " + secret}}}},
      common::Json{{"name", "search_memory"}, {"arguments", {{"query", secret}, {"mode", "Keyword"}}}},
      common::Json{{"name", "search_memory"}, {"arguments", {{"query", secret}, {"document_type", "nosuch"}}}},
      common::Json{{"name", "upsert_entity"},
                   {"arguments", {{"entity_id", "person-" + secret}, {"entity_type", "Person"},
                                  {"display_name", "Zucchini " + secret}}}},
      common::Json{{"name", "upsert_entity"},
                   {"arguments", {{"entity_id", "profile-default"}, {"entity_type", "Person"},
                                  {"display_name", secret}}}},
      common::Json{{"name", "search_entities"}, {"arguments", {{"name", secret}}}},
      common::Json{{"name", "query_knowledge_graph"}, {"arguments", {{"subject_contains", secret}}}},
      common::Json{{"name", "browse_knowledge_graph"}, {"arguments", common::Json::object()}},
      common::Json{{"name", "get_graph_health"}, {"arguments", common::Json::object()}},
      common::Json{{"name", "propose_fact"},
                   {"arguments", {{"domain", "preferences"}, {"kind", "preference"},
                                  {"statement", "Likes " + secret}}}},
      common::Json{{"name", "get_facts"}, {"arguments", {{"query", secret}, {"format", "Compact"}}}},
      common::Json{{"name", "list_tasks"}, {"arguments", {{"status", "active"}}}},
      common::Json{{"name", "search_tasks"}, {"arguments", {{"query", secret}}}},
      common::Json{{"name", "post_message"}, {"arguments", {{"body", "Hello " + secret}}}},
      common::Json{{"name", "read_messages"}, {"arguments", common::Json::object()}},
      common::Json{{"name", "get_index_status"}, {"arguments", common::Json::object()}},
      common::Json{{"name", "list_ingested_files"}, {"arguments", {{"query", secret}}}},
      common::Json{{"name", "fetch_document"}, {"arguments", {{"filename", "notes/garden.md"}}}},
  });
  common::Json steps = common::Json::array();
  for (const auto& call : calls)
    steps.push_back({{"token", token}, {"name", call["name"]}, {"arguments", call["arguments"]}});

  // Standard output's lines, then standard error's: each stream in order.
  struct Lines {
    std::vector<std::string> out, err;
  };
  const auto console_lines = [&] {
    Lines lines;
    for (auto [text, into] : {std::pair{service.out(), &lines.out}, std::pair{service.err(), &lines.err}}) {
      std::istringstream stream(text);
      for (std::string line; std::getline(stream, line);) into->push_back(line);
    }
    return lines;
  };
  std::map<std::string, int> expected;
  for (const auto& call : calls) ++expected[call["name"].get<std::string>()];
  // Twice: the first round also meets what a process or an agent is told
  // once (the embedder in use, the agent's name); the second holds only
  // what every call costs.
  for (int round = 1; round <= 2; ++round) {
    const Lines before = console_lines();
    const common::Json results = run.run_steps(steps);
    ASSERT_EQ(results.size(), calls.size());
    // The last call's line may follow its reply by a moment.
    const auto count_last = [&] {
      std::size_t n = 0;
      for (const auto& line : console_lines().out) n += line.find("Tool call fetch_document by ") != std::string::npos;
      return n;
    };
    for (int wait = 0; wait < 500 && count_last() < static_cast<std::size_t>(round); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::map<std::string, int> per_tool;
    std::vector<std::string> others;
    int connected = 0;
    const Lines after = console_lines();
    std::vector<std::string> lines(after.out.begin() + static_cast<std::ptrdiff_t>(before.out.size()), after.out.end());
    lines.insert(lines.end(), after.err.begin() + static_cast<std::ptrdiff_t>(before.err.size()), after.err.end());
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find(secret), std::string::npos) << "an argument's text reached the console: " << line;
      const auto at = line.find("[Vellumark] Tool call ");
      if (at != std::string::npos) {
        const std::string rest = line.substr(at + std::string_view("[Vellumark] Tool call ").size());
        ++per_tool[rest.substr(0, rest.find(' '))];
        continue;
      }
      // Each round is a new session of the same agent: the console tells
      // of the agent once, and of no session.
      if (line.find("[Vellumark] Agent 'console-agent' connected") != std::string::npos) {
        ++connected;
        continue;
      }
      others.push_back(line);
    }
    EXPECT_EQ(per_tool, expected) << "round " << round;
    EXPECT_EQ(connected, round == 1 ? 1 : 0) << "round " << round;
    for (const std::string& line : others) {
      EXPECT_EQ(line.find("stream opened"), std::string::npos) << line;
      EXPECT_EQ(line.find("Processing 'initialize'"), std::string::npos) << line;
    }
    if (round == 2) {
      EXPECT_TRUE(others.empty()) << "console lines beside the calls' own:\n"
                                  << fmt::format("{}", fmt::join(others, "\n"));
    }
  }
  service.stop();
}

// What an agent asks of the service through the official client is checked
// at every depth, and what is refused comes back as a result the model can
// read (the client speaks the newest protocol version): each row is one
// request and what it must get.
TEST(ServiceConnector, AgentRequestsThroughTheOfficialClientGetWhatTheyAskOrAnErrorNamingTheFix) {
  const std::filesystem::path client_dir = std::filesystem::path(RA_SOURCE_DIR) / "tests" / "mcp_client";
  ASSERT_TRUE(std::filesystem::exists(client_dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "run scripts/install-deps";
  ServiceWithANote run;
  // More documents than one page of resources holds (200), and a table.
  constexpr int kNotes = 205;
  for (int n = 0; n < kNotes; ++n)
    test_support::write_file(run.vault + fmt::format("/many/note-{:03}.md", n), fmt::format("Note number {}.", n));
  test_support::write_file(run.vault + "/team.csv", "name,team,age\nann,red,41\nbob,blue,29\ncid,red,35\n");
  ASSERT_TRUE(run.start(run.vault + "/notes/garden.md", "Tomatoes need six hours of sun."));
  const auto log_file = run.scratch.path() / "vellumark_mcp_debug.log";
  // The debug log says each file's "Processed" once its rows are committed
  // (the window's events of a pass this size are paced, some coalesced).
  const auto completed = [&] {
    const std::string text = test_support::read_file(log_file);
    std::size_t n = 0;
    for (auto at = text.find("] Processed "); at != std::string::npos; at = text.find("] Processed ", at + 1)) ++n;
    return n;
  };
  for (int wait = 0; wait < 600 && completed() < kNotes + 2; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GE(completed(), static_cast<std::size_t>(kNotes + 2)) << run.service->out();

  const std::string full = run.grant("rows-profile", true, true, true);
  const std::string chat = run.grant("rows-chat", false, true, false);
  ASSERT_FALSE(full.empty());
  ASSERT_FALSE(chat.empty());
  using common::Json;
  const auto text_of = [](const Json& result) {
    return result.contains("content") ? result["content"][0].value("text", "") : std::string();
  };
  const auto refused_with = [&](const std::string& start) {
    return [&text_of, start](const Json& result) {
      EXPECT_EQ(result.value("isError", false), true) << result.dump();
      EXPECT_EQ(text_of(result).rfind(start, 0), 0u) << text_of(result);
    };
  };
  // This agent holds no fact domain, which is all it is told: the value it
  // wrote was taken.
  const auto accepted = [&text_of](const Json& result) {
    EXPECT_FALSE(result.contains("rpcError")) << result.dump();
    EXPECT_NE(text_of(result).find("lacks access to any fact domain"), std::string::npos) << text_of(result);
  };
  const auto triples = [](const Json& result) {
    std::vector<std::string> out;
    for (const auto& triple : result["structuredContent"]["triples"])
      out.push_back(triple.value("subject_id", "") + ">" + triple.value("object_id", ""));
    return out;
  };
  const auto rpc_error = [](int code) {
    return [code](const Json& result) { EXPECT_EQ(result["rpcError"]["code"], code) << result.dump(); };
  };
  const auto table = [](Json more) {
    more["filename"] = "team.csv";
    return more;
  };

  struct Row {
    std::string what;
    Json step;
    std::function<void(const Json&)> check;
  };
  const auto call = [](const std::string& token, const std::string& name, Json arguments) {
    return Json{{"token", token}, {"name", name}, {"arguments", std::move(arguments)}};
  };
  std::string files_cursor;
  std::string resources_cursor;
  const std::vector<Row> rows = {
      {"a triple of the profile, written by an agent of the profile tier",
       call(full, "add_relationship", {{"subject", "profile-default"}, {"predicate", "LIVES_IN"}, {"object", "city-lisbon"}}),
       [&](const Json& r) { EXPECT_FALSE(r.value("isError", false)) << r.dump(); }},
      {"a triple of two others",
       call(full, "add_relationship", {{"subject", "person-ann"}, {"predicate", "KNOWS"}, {"object", "person-bob"}}),
       [&](const Json& r) { EXPECT_FALSE(r.value("isError", false)) << r.dump(); }},
      {"the profile's triples asked for by an agent without the profile tier",
       call(chat, "query_knowledge_graph", {{"subject", "profile-default"}, {"predicate", "LIVES_IN"}}),
       [&](const Json& r) { EXPECT_EQ(triples(r), std::vector<std::string>{}); }},
      {"the graph browsed by that agent",
       call(chat, "browse_knowledge_graph", Json::object()),
       [&](const Json& r) { EXPECT_EQ(triples(r), std::vector<std::string>{"person-ann>person-bob"}); }},
      {"the profile's triples asked for by the profile tier",
       call(full, "query_knowledge_graph", {{"subject", "profile-default"}, {"predicate", "LIVES_IN"}}),
       [&](const Json& r) { EXPECT_EQ(triples(r), std::vector<std::string>{"profile-default>city-lisbon"}); }},
      {"an undeclared member inside a filter",
       call(full, "get_table_rows", table({{"filters", {{{"column", "age"}, {"op", "eq"}, {"vlaue", 41}}}}})),
       refused_with("'filters[0].vlaue' is not a member of 'filters[0]'; its members are: column, op, value")},
      {"an undeclared member inside a batch item",
       call(full, "batch_add_relationships",
            {{"relationships", Json::array({Json{{"subject", "a"}, {"predicate", "KNOWS"}, {"object", "b"},
                                                 {"confidance", 0.1}}})}}),
       refused_with("'relationships[0].confidance' is not a member of 'relationships[0]'; its members are: ")},
      {"a choice in another letter case", call(full, "get_facts", {{"format", "Compact"}}), accepted},
      {"a whole number written with a fraction part of zero", call(full, "get_facts", {{"limit", 10.0}}), accepted},
      {"a page size past its cap", call(full, "list_ingested_files", {{"limit", 5000}}),
       refused_with("'limit' must be a whole number from 0 to 1000 (got 5000)")},
      {"an argument of the wrong type", call(full, "search_memory", {{"query", "sun"}, {"limit", "ten"}}),
       refused_with("'limit' must be a whole number from 0 to 50 (got \"ten\")")},
      {"the first page of files",
       call(full, "list_ingested_files", {{"limit", 10.0}}),
       [&](const Json& r) {
         EXPECT_EQ(r["structuredContent"]["limit"], 10) << r.dump();
         ASSERT_TRUE(r["structuredContent"]["next_cursor"].is_string()) << r.dump();
         files_cursor = r["structuredContent"]["next_cursor"];
       }},
      {"a cursor no list issued", call(full, "list_ingested_files", {{"cursor", "no-such-cursor"}}),
       refused_with("'cursor' is not a cursor this tool issued (got 'no-such-cursor')")},
      {"a filter on a column the table lacks",
       call(full, "get_table_rows", table({{"filters", {{{"column", "nosuch"}, {"op", "eq"}, {"value", 1}}}}})),
       refused_with("Unknown column 'nosuch' in filters. Available columns: name, team, age")},
      {"columns the table lacks", call(full, "get_table_rows", table({{"columns", {"nosuch"}}})),
       refused_with("Unknown column 'nosuch' in columns. Available columns: name, team, age")},
      {"a sort by a column the table lacks",
       call(full, "get_table_rows", table({{"sort", {{"column", "nosuch"}}}})),
       refused_with("Unknown column 'nosuch' in sort. Available columns: name, team, age")},
      {"a sort without its column", call(full, "get_table_rows", table({{"sort", {{"direction", "desc"}}}})),
       refused_with("'sort' needs a 'column' to sort by; 'direction' (asc or desc) is optional")},
      {"a sum over a column of text",
       call(full, "get_table_rows", table({{"aggregate", {{"op", "sum"}, {"column", "team"}}}})),
       refused_with("Column 'team' holds text (such as 'red'), not numbers; sum needs a numeric column.")},
      {"a sheet the file lacks", call(full, "get_table_rows", table({{"sheet", "NoSheet"}})),
       [&](const Json& r) {
         EXPECT_EQ(r.value("isError", false), true) << r.dump();
         EXPECT_TRUE(text_of(r).ends_with("'. Its sheets are: Sheet1")) << text_of(r);
       }},
      {"a sort the agent meant descending",
       call(full, "get_table_rows", table({{"sort", {{"column", "age"}, {"direction", "DESC"}}}, {"columns", {"name"}}})),
       [&](const Json& r) {
         std::vector<std::string> names;
         for (const auto& row : r["structuredContent"]["rows"]) names.push_back(row.value("name", ""));
         EXPECT_EQ(names, (std::vector<std::string>{"ann", "cid", "bob"})) << r.dump();
       }},
      {"the tools' list with a cursor it never issued",
       Json{{"token", full}, {"method", "tools/list"}, {"params", {{"cursor", "no-such-cursor"}}}}, rpc_error(-32602)},
      {"the first page of resources", Json{{"token", full}, {"method", "resources/list"}, {"params", Json::object()}},
       [&](const Json& r) {
         EXPECT_EQ(r["resources"].size(), 200u);
         ASSERT_TRUE(r["nextCursor"].is_string()) << r.dump().substr(0, 300);
         resources_cursor = r["nextCursor"];
       }},
      {"resources with a cursor never issued",
       Json{{"token", full}, {"method", "resources/list"}, {"params", {{"cursor", "no-such-cursor"}}}},
       rpc_error(-32602)},
      {"a request with a null id",
       Json{{"token", full}, {"raw", {{"jsonrpc", "2.0"}, {"id", nullptr}, {"method", "ping"}}}},
       [&](const Json& r) {
         EXPECT_EQ(r["reply"]["error"]["code"], -32600) << r.dump();
         EXPECT_TRUE(r["reply"]["id"].is_null()) << r.dump();
       }},
  };
  Json steps = Json::array();
  for (const auto& row : rows) steps.push_back(row.step);
  const Json results = run.run_steps(steps);
  ASSERT_EQ(results.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    rows[i].check(results[i]);
  }

  // The next pages, through the cursors of the first.
  const Json next = run.run_steps(Json::array(
      {call(full, "list_ingested_files", {{"cursor", files_cursor}, {"limit", 10}}),
       Json{{"token", full}, {"method", "resources/list"}, {"params", {{"cursor", resources_cursor}}}}}));
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0]["structuredContent"]["offset"], 10) << next[0].dump().substr(0, 400);
  EXPECT_EQ(next[0]["structuredContent"]["files"].size(), 10u) << next[0].dump().substr(0, 400);
  EXPECT_EQ(next[1]["resources"].size(), static_cast<std::size_t>(kNotes + 2 - 200)) << next[1].dump().substr(0, 400);
  EXPECT_FALSE(next[1].contains("nextCursor"));
  run.service->stop();
}

}  // namespace
