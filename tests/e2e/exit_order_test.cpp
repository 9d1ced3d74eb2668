// The real service's stop, end to end: the parts that write (the watcher,
// the connector and its tool calls, device sync with its scheduler) end
// before the database's last turn and its close, the process exits 0 with
// nothing of the sanitizers said, and no thread it started is left.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "installation.hpp"
#include "program.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ExitOrder, TheWritersEndBeforeTheDatabaseClosesAndNoThreadIsLeft) {
  test_support::TempDir scratch;
  e2e::Env env = e2e::installation_env(scratch.path(), e2e::free_port());
  env["VELLUMARK_SERVICE_ENABLE_SYNC"] = "1";
  env["VELLUMARK_DEVICE_KEY_FILE"] = scratch.str("device.key");
  // A relay nobody serves, on loopback: device sync starts all the same.
  env["VELLUMARK_DEVICE_SYNC_RELAYS"] = "http://127.0.0.1:" + std::to_string(e2e::free_port());
  for (int i = 0; i < 5; ++i)
    test_support::write_file(env.at("VELLUMARK_WATCH_PATH") + "/note-" + std::to_string(i) + ".md",
                             "Lighthouse log " + std::to_string(i));
  e2e::Program service(scratch.path(), {"--service"}, env);
  ASSERT_TRUE(service.wait_for_output("[Vellumark] Vault rescan completed for 1 root(s)")) << service.out()
                                                                                           << service.err();
  ASSERT_TRUE(service.wait_for_output("[Vellumark] --service: device sync is on")) << service.out() << service.err();

  const e2e::Finished done = service.signal_and_wait(SIGTERM, std::chrono::seconds(60));
  EXPECT_EQ(done.exit_status, 0) << done.out << done.err;
  EXPECT_EQ(done.err.find("Sanitizer"), std::string::npos) << done.err;
  EXPECT_EQ(done.err.find("runtime error:"), std::string::npos) << done.err;
  EXPECT_EQ(done.err.find("goes on without"), std::string::npos) << done.err;

  const std::vector<std::string> in_order = {
      "[Vellumark] File watcher stopped\n", "[Vellumark] MCP server stopped.\n", "[Vellumark] device sync stopped\n",
      "[Vellumark] Writes this run: ",      "[Vellumark] Database closed\n",     "[Vellumark] Application shutting down.\n"};
  std::size_t after = 0;
  for (const auto& line : in_order) {
    const std::size_t at = done.out.find(line, after);
    ASSERT_NE(at, std::string::npos) << "missing, or out of order: " << line << "\n" << done.out;
    after = at + line.size();
  }

  const std::string debug_log = test_support::read_file(scratch.path() / "vellumark_mcp_debug.log");
  EXPECT_NE(debug_log.find("At exit: every thread started since the start has ended"), std::string::npos)
      << debug_log.substr(debug_log.size() > 4000 ? debug_log.size() - 4000 : 0);
}

}  // namespace
