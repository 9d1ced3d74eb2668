// The real executable in service mode serves the agent connector on its
// port: the health route and the dispatcher answer on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>

#include "../mcp_server/connector_test_support.hpp"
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
  EXPECT_NE(service.out().find("[Vellumark] MCP server started successfully on 0.0.0.0:" + std::to_string(port)),
            std::string::npos);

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

}  // namespace
