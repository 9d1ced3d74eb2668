// The real service and a port another program holds when it starts: it
// tries again for a while, says it is running only once agents can reach
// it, and ends with a failure status (and a line naming the port and the
// reason) when the port stays taken, so that a service manager never shows
// a healthy service that answers no agent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../mcp_server/connector_test_support.hpp"
#include "installation.hpp"
#include "program.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kReadyLine = "[Vellumark] Running in --service mode (no window/tray) \u2014 MCP server on 0.0.0.0:";

class ServicePort : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(std::uint16_t port) const {
    return e2e::installation_env(scratch.path(), port);
  }
  test_support::TempDir scratch;
};

TEST_F(ServicePort, APortLetGoSoonAfterTheStartIsTakenAndReadyIsSaidOnlyThen) {
  const auto port = e2e::free_port();
  int holder = e2e::listen_on_loopback(port);
  ASSERT_GE(holder, 0);
  e2e::Program service(scratch.path(), {"--service"}, env(port));
  ASSERT_TRUE(service.wait_for_output("Database initialized successfully")) << service.err();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (service.err().find("trying again") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(service.err().find("[Vellumark] Failed to start MCP server: port " + std::to_string(port) +
                               " is in use; trying again for up to 15 s\n"),
            std::string::npos)
      << service.err();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(service.out().find(kReadyLine), std::string::npos) << "ready before it listens:\n" << service.out();
  // Nothing else has started while the service cannot serve.
  EXPECT_EQ(service.out().find("File watcher started"), std::string::npos) << service.out();

  ::close(holder);
  ASSERT_TRUE(service.wait_for_output(kReadyLine + std::to_string(port) + "\n", 30s)) << service.out() << service.err();
  const std::string out = service.out();
  EXPECT_LT(out.find("[Vellumark] MCP server started successfully on 0.0.0.0:" + std::to_string(port)),
            out.find(kReadyLine));
  EXPECT_EQ(connector_test::get(port, "/health").json()["status"], "healthy");
  const auto stopped = service.signal_and_wait(SIGTERM);
  EXPECT_EQ(stopped.exit_status, 0);
}

TEST_F(ServicePort, APortThatStaysTakenEndsTheServiceWithAFailureNamingPortAndReason) {
  const auto port = e2e::free_port();
  const int holder = e2e::listen_on_loopback(port);
  ASSERT_GE(holder, 0);
  e2e::Program service(scratch.path(), {"--service"}, env(port));
  const auto run = service.wait(60s);
  ::close(holder);
  EXPECT_EQ(run.exit_status, 1);
  const std::string err = e2e::without_times(run.err);
  EXPECT_NE(err.find("[Vellumark] --service: the MCP server cannot listen on 0.0.0.0:" + std::to_string(port) +
                     ": port " + std::to_string(port) + " is in use. The service stops.\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(run.out.find(kReadyLine), std::string::npos) << run.out;
}

// Another installation (another base folder) already serves agents on the
// port: this one would only hand them the other's memory.
TEST_F(ServicePort, AnotherInstallationsConnectorOnThePortIsNoStartOfThisOne) {
  const auto port = e2e::free_port();
  e2e::Program first(scratch.path(), {"--service"}, env(port));
  ASSERT_TRUE(first.wait_for_output(kReadyLine)) << first.out() << first.err();

  test_support::TempDir other;
  fs::create_directories(other.path() / "vault");
  auto second_env = env(port);
  for (const char* name : {"VELLUMARK_CONFIG_DIR", "VELLUMARK_DB_KEY_FILE", "VELLUMARK_DB_PATH", "VELLUMARK_WATCH_PATH"})
    second_env[name] = other.str(fs::path(second_env[name]).filename().string());
  e2e::Program second(scratch.path(), {"--service"}, second_env);
  const auto run = second.wait(60s);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(e2e::without_times(run.err)
                .find("[Vellumark] --service: the MCP server cannot listen on 0.0.0.0:" + std::to_string(port) +
                      ": port " + std::to_string(port) +
                      " is served by another running Rodazavur Adure (of another base folder). The service stops.\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out.find(kReadyLine), std::string::npos) << run.out;
  EXPECT_EQ(connector_test::get(port, "/health").json()["status"], "healthy") << "the first one serves on";
  first.stop();
}

}  // namespace
