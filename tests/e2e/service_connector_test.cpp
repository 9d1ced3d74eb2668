// The real executable in service mode serves the agent connector on its
// port: the health route and the dispatcher answer on 127.0.0.1, and an
// agent using the official TypeScript client searches the watched folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "../mcp_server/agent_server_fixture.hpp"
#include "../mcp_server/connector_test_support.hpp"
#include "db/agent_scopes.hpp"
#include "db/agent_tokens.hpp"
#include "db/crypto.hpp"
#include "program.hpp"
#include "test_support.hpp"

namespace {

TEST(ServiceConnector, ServiceModeStartsTheConnectorOnItsPort) {
  test_support::TempDir scratch;
  std::filesystem::create_directories(scratch.path() / "vault");
  const auto port = e2e::free_port();
  const std::map<std::string, std::string> env = {
      {"VELLUMARK_CONFIG_DIR", scratch.str("config")},
      {"VELLUMARK_DB_KEY_FILE", scratch.str("db.key")},
      {"VELLUMARK_DB_PATH", scratch.str("memory.db")},
      {"VELLUMARK_WATCH_PATH", scratch.str("vault")},
      {"VELLUMARK_MCP_PORT", std::to_string(port)},
      {"VELLUMARK_PAIRING_CODE_FILE", scratch.str("pairing.code")},  // keeps the keyring out of it
  };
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
  test_support::TempDir scratch;
  const std::string vault = scratch.str("vault");
  // Model files that do not load: the fallback embedder, nothing downloaded.
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
    test_support::write_file(scratch.path() / "data" / "VellumarkVault" / "models" / "all-MiniLM-L6-v2" / name, "x");
  const std::string garden = vault + "/notes/garden.md";
  test_support::write_file(garden, "Tomatoes need six hours of sun and water every morning.");
  const auto port = e2e::free_port();
  const std::map<std::string, std::string> env = {
      {"TMPDIR", scratch.str()},
      {"XDG_RUNTIME_DIR", scratch.str()},
      {"VELLUMARK_CONFIG_DIR", scratch.str("config")},
      {"VELLUMARK_DB_KEY_FILE", scratch.str("db.key")},
      {"VELLUMARK_DB_PATH", scratch.str("memory.db")},
      {"VELLUMARK_WATCH_PATH", vault},
      {"VELLUMARK_MCP_PORT", std::to_string(port)},
      {"VELLUMARK_PAIRING_CODE_FILE", scratch.str("pairing.code")},
      {"XDG_DATA_HOME", scratch.str("data")}};
  e2e::Program service(scratch.path(), {"--service"}, env);
  ASSERT_TRUE(service.wait_for_file_text(scratch.path() / "vellumark_mcp_debug.log",
                                         "Event ingestion-status: {\"file_path\":\"" + garden +
                                             "\",\"status\":\"completed\""))
      << service.out() << service.err();

  // The user grants the agent its scope and hands it a token, as the
  // desktop would, in the database the service has open.
  test_support::ScopedEnv key(db::crypto::kKeyFileEnv, scratch.str("db.key"));
  const std::string db_path = scratch.str("memory.db");
  ASSERT_TRUE(db::update_agent_scope(db_path, "sdk-search", false, true, false).ok());
  auto token = db::create_agent_token(db_path, "sdk-search", std::nullopt);
  ASSERT_TRUE(token.ok());

  const common::Json out = agent_server_test::run_json_client(
      "cd '" + client_dir.string() + "' && node search_memory.mjs http://127.0.0.1:" + std::to_string(port) +
          "/mcp " + token.value() + " tomatoes hybrid",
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
          "/mcp " + token.value() + " omatoe keyword",
      scratch.path() / "client.err");
  ASSERT_TRUE(part.is_object()) << test_support::read_file(scratch.path() / "client.err") << service.out();
  const common::Json& part_results = part["json"]["structuredContent"]["results"];
  ASSERT_EQ(part_results.size(), 1u) << part.dump();
  EXPECT_EQ(part_results[0]["source"], garden);
  service.stop();
}

}  // namespace
