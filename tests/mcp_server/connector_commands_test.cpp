// The connector's desktop commands over a real application context and
// last-known configuration; the connector's own start is recorded by a
// stand-in hook, the notice server really takes the port.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/backend_hooks.hpp"
#include "app/connector_commands.hpp"
#include "app/last_config.hpp"
#include "connector_test_support.hpp"
#include "mcp_server/hooks.hpp"
#include "mcp_server/lifecycle.hpp"
#include "mcp_server/notice.hpp"
#include "test_support.hpp"

namespace {

using namespace connector_test;
namespace mcp = mcp_server;
using common::Json;

// Runs the start, stop, restart and port commands on a real app context and compares three traces
// they leave: hook calls in starts_, log events in events_, and the configuration file in a
// temporary folder. SetUp wires recorders into app_ before a test calls a command, and TearDown
// undoes what is process-wide, the notice server and the retired state. The start hook may run on
// another thread, so both vectors are guarded by mutex_ and tests poll starts() before they index
// it.
class ConnectorCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.context = app::make_app_context(app::AppContext{"/data/memory.db", "/data/vault", port_});
    // Events with other names are dropped, so the size checks on events() count connector log
    // entries alone.
    app_.handle = common::AppHandle([this](std::string_view name, const Json& payload) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (name == "mcp-agent-log") events_.push_back(payload);
    });
    app_.hooks = app::standin_backend_hooks();
    app_.hooks.mcp_lan_access_enabled = [] { return false; };
    app_.hooks.start_mcp_server = [this](const std::string& db, const std::string&, const std::string& addr,
                                         common::AppHandle) -> app::TextResult {
      std::lock_guard<std::mutex> lock(mutex_);
      // Path and address are joined by one space, so a single string comparison covers both.
      starts_.push_back(db + " " + addr);
      return {};
    };
  }
  void TearDown() override {
    mcp::stop_notice_server();
    mcp::hooks::set_retired_source([] { return mcp::hooks::RetiredState{}; });
  }
  void remember() {
    // The fourth field is mcp_enabled; left unset, it lets a test tell "never written" from false.
    // A failed ASSERT leaves this helper only, and the calling test runs on.
    ASSERT_TRUE(app::write_last_known_config({"/data/memory.db", "/data/vault", port_, std::nullopt, std::nullopt}));
  }
  // Returns a copy taken under the lock, so a test can index it while another thread appends.
  std::vector<Json> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> starts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }


  // Declared before config_dir_, whose initialiser needs the path; in the same way port_ must come
  // before all_interfaces_.
  test_support::TempDir base_;
  test_support::ScopedEnv config_dir_{"VELLUMARK_CONFIG_DIR", base_.str()};
  std::uint16_t port_ = free_port();
  std::string all_interfaces_ = "0.0.0.0:" + std::to_string(port_);
  app::Application app_;
  std::mutex mutex_;
  std::vector<Json> events_;
  std::vector<std::string> starts_;
};

TEST_F(ConnectorCommands, StartHandsTheStartToItsThreadRemembersAndAnnounces) {
  remember();
  auto started = app::connector_commands::start_mcp_server(app_, std::nullopt);
  ASSERT_TRUE(started);
  EXPECT_EQ(started.value(), "MCP Server started on " + all_interfaces_);
  // The command may return before its thread has reached the hook, hence the poll.
  EXPECT_TRUE(eventually([&] { return starts().size() == 1; }));
  EXPECT_EQ(starts()[0], "/data/memory.db " + all_interfaces_);
  EXPECT_EQ(app::read_last_known_config()->mcp_enabled, true);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["tool"], "connector_start");
  EXPECT_EQ(events()[0]["message"], "AI tool connector started");

  // persist false leaves the configuration as it was.
  ASSERT_TRUE(app::write_last_known_config({"/data/memory.db", "/data/vault", port_, false, std::nullopt}));
  // The stored value was just set to false, so a start that remembered its choice would show up as
  // true.
  ASSERT_TRUE(app::connector_commands::start_mcp_server(app_, false));
  EXPECT_TRUE(eventually([&] { return starts().size() == 2; }));
  EXPECT_EQ(app::read_last_known_config()->mcp_enabled, false);
}

TEST_F(ConnectorCommands, StartWhileRetiredServesTheNoticeAndChangesNothing) {
  remember();
  mcp::hooks::set_retired_source([] { return mcp::hooks::RetiredState{true, "Please update."}; });
  // Even an explicit request to remember is dropped: mcp_enabled stays unset below, not false.
  auto started = app::connector_commands::start_mcp_server(app_, true);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "This version has been retired, so the AI tool connector cannot start. Please update.");
  ASSERT_TRUE(eventually([&] { return port_answers(port_); }));
  EXPECT_EQ(get(port_, "/health").json()["status"], "app_retired");
  EXPECT_TRUE(starts().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(app::read_last_known_config()->mcp_enabled, std::nullopt);
}

TEST_F(ConnectorCommands, StopPutsTheNoticeServerOnThePortRemembersOffAndAnnounces) {
  remember();
  ASSERT_TRUE(app::connector_commands::stop_mcp_server(app_, std::nullopt));
  ASSERT_TRUE(eventually([&] { return port_answers(port_); }));
  HttpReply health = get(port_, "/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.json()["status"], "connector_off");
  EXPECT_EQ(app::read_last_known_config()->mcp_enabled, false);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["tool"], "connector_stop");
  EXPECT_EQ(events()[0]["message"], "AI tool connector stopped; connected agents were disconnected");

  // Another instance's connector recognised on the port: the stop refuses
  // and nothing else happens.
  mcp::stop_notice_server();  // never runs beside a recognised connector
  // Set by hand while this process has no connector of its own, which the stop takes for another
  // instance. The flag is process-wide, so it is cleared before the first ASSERT, which could
  // leave the test early.
  mcp::IS_SERVER_RUNNING.store(true);
  auto refused = app::connector_commands::stop_mcp_server(app_, std::nullopt);
  mcp::IS_SERVER_RUNNING.store(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), mcp::kAnotherInstanceStopError);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(ConnectorCommands, RestartStartsAgainAndRemembersOn) {
  // Starts from false, so the true read back below must have been written by the restart.
  ASSERT_TRUE(app::write_last_known_config({"/data/memory.db", "/data/vault", port_, false, std::nullopt}));
  auto restarted = app::connector_commands::restart_mcp_server(app_);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted.value(), "MCP Server restarted on " + all_interfaces_);
  EXPECT_TRUE(eventually([&] { return starts().size() == 1; }));
  EXPECT_EQ(app::read_last_known_config()->mcp_enabled, true);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["tool"], "connector_restart");
  EXPECT_EQ(events()[0]["message"], "AI tool connector restarted on port " + std::to_string(port_));
  EXPECT_FALSE(port_answers(port_)) << "no notice server between the stop and the start";
}

TEST_F(ConnectorCommands, SetPortRefusesPrivilegedPortsAndTakesEffectLater) {
  remember();
  // 1023 is the highest port refused; the calls below take both ends of the accepted range, 65535
  // and 1024.
  auto refused = app::connector_commands::set_mcp_port(app_, 1023, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Port must be 1024 or higher.");
  EXPECT_EQ((*app_.context->lock().value()).mcp_port, port_);

  ASSERT_TRUE(app::connector_commands::set_mcp_port(app_, 65535, false));
  EXPECT_EQ((*app_.context->lock().value()).mcp_port, 65535);
  // Context and file now differ on purpose: 65535 in memory, port_ on disk.
  EXPECT_EQ(app::read_last_known_config()->mcp_port, port_) << "persist false";
  ASSERT_TRUE(app::connector_commands::set_mcp_port(app_, 1024, std::nullopt));
  EXPECT_EQ(app::read_last_known_config()->mcp_port, 1024);
  EXPECT_TRUE(starts().empty()) << "a running connector is not touched";
}

TEST_F(ConnectorCommands, RememberingTheChoiceWithoutAConfigurationCreatesNoFile) {
  // remember() was not called, so there is no stored configuration to update.
  app::connector_commands::persist_mcp_enabled(true);
  EXPECT_FALSE(std::filesystem::exists(app::last_config_path()));
}

}  // namespace
