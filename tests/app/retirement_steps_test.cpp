// The retirement enforcement with the program's own steps installed: the
// real connector gives its port to the connector-off notice when the
// version is retired and takes it back when it no longer is.
#include <gtest/gtest.h>

#include <atomic>

#include "../mcp_server/connector_test_support.hpp"
#include "app/backend_hooks.hpp"
#include "app/retirement.hpp"
#include "app/retirement_hooks.hpp"
#include "app/retirement_steps.hpp"
#include "app/update_release.hpp"
#include "app/service_mode.hpp"
#include "mcp_server/gate.hpp"
#include "mcp_server/lifecycle.hpp"
#include "mcp_server/notice.hpp"
#include "test_support.hpp"
#include "updates_test_support.hpp"

namespace {

using updates_test::run_async;

const std::uint64_t kFresh = static_cast<std::uint64_t>(retirement::build_timestamp() + 1000);

class RetirementSteps : public ::testing::Test {
 protected:
  RetirementSteps() : config_env_("VELLUMARK_CONFIG_DIR", base_.str()) {
    retirement::set_clock([this] { return now_.load(); });
    // The connector sees the real retirement state, as after start-up.
    app::install_connector_hooks();
  }
  ~RetirementSteps() override {
    {
      test_support::CaptureStdout quiet;
      (void)mcp_server::stop_mcp_server();
      mcp_server::stop_notice_server();
    }
    retirement::reset_enforcement_hooks();
    retirement::set_clock({});
    (void)retirement::update_flag(retirement::Status{});
  }
  std::string health_status() {
    try {
      auto reply = connector_test::get(port_, "/health");
      return std::to_string(reply.status) + " " + reply.json().value("status", "");
    } catch (const std::exception&) {
      return "";  // nothing listens on the port (yet)
    }
  }

  test_support::TempDir base_;
  test_support::ScopedEnv config_env_;
  test_support::TempVault vault_;
  std::atomic<std::uint64_t> now_{kFresh};
  unsigned short port_ = connector_test::free_port();
};

TEST_F(RetirementSteps, RetiringHandsThePortToTheNoticeAndUnretiringTakesItBack) {
  app::Application app;
  app.hooks = app::standin_backend_hooks();
  app.context = app::make_app_context(app::AppContext{vault_.db_path(), vault_.dir().str(), port_});
  app::install_retirement_steps(app);

  const auto target = retirement::enforcement_hooks().connector_target();
  EXPECT_EQ(target.db_path, vault_.db_path());
  EXPECT_EQ(target.port, port_);

  ASSERT_FALSE(retirement::refresh().changed);
  app::bootstrap_mcp_server(vault_.db_path(), vault_.dir().str(), port_, app);
  ASSERT_TRUE(connector_test::eventually([&] { return health_status() == "200 healthy"; })) << health_status();

  // A manifest blocks this version, and a later edition lifts the block.
  auto edition = [](std::uint64_t seq, std::optional<std::string> block_reason) {
    update_check::Checked checked;
    checked.seq = seq;
    checked.block_reason = std::move(block_reason);
    checked.result.message = "Blocked for the test.";
    return checked;
  };
  ASSERT_TRUE(retirement::apply_checked(edition(1, "blocked")).changed);
  run_async(enforce_retirement_change(app.handle));
  EXPECT_FALSE(mcp_server::LAN_ACCESS_ALLOWED.load());
  ASSERT_TRUE(connector_test::eventually([&] { return health_status() == "503 app_retired"; })) << health_status();

  ASSERT_TRUE(retirement::apply_checked(edition(2, std::nullopt)).changed);
  run_async(enforce_retirement_change(app.handle));
  EXPECT_TRUE(connector_test::eventually([&] { return health_status() == "200 healthy"; })) << health_status();
}

}  // namespace
