/*
 * Drives the enforcement that follows a change of the retirement state, with hooks that write each
 * step to a log instead of touching a connector or network. The tests set a clock or apply a
 * checked manifest, run the enforcement coroutine and compare the log, mostly line by line,
 * because the order of steps is part of the contract. Clock, hooks and the retired flag are shared
 * by the whole process, so the fixture installs them and puts them back for each test. The last
 * test runs the monitor loop on top of the same steps.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/retirement.hpp"
#include "app/retirement_hooks.hpp"
#include "app/update_release.hpp"
#include "test_support.hpp"
#include "updates_test_support.hpp"

namespace {

namespace asio = boost::asio;
using test_support::ScopedEnv;
using test_support::TempDir;
using updates_test::run_async;

const std::int64_t kBuilt = retirement::build_timestamp();
// 1000 seconds into the support window, so the version counts as supported.
const std::uint64_t kFresh = static_cast<std::uint64_t>(kBuilt + 1000);
// Exactly the end of the window, the first second that counts as expired.
const std::uint64_t kExpired = static_cast<std::uint64_t>(kBuilt + retirement::kSupportWindowSeconds);

// Every enforcement step and event, in the order they happen.
class RetirementEnforcement : public ::testing::Test {
 protected:
  RetirementEnforcement() : config_env_("VELLUMARK_CONFIG_DIR", base_.str()) {
    // The clock reads now_ on each call, so a test moves time by assigning to it.
    retirement::set_clock([this] { return now_.load(); });
    retirement::EnforcementHooks h;
    // Reads target_ when called, which lets a test change the database path after the hooks are
    // installed.
    h.connector_target = [this] { return target_; };
    h.stop_connector = [this] {
      log("stop_connector");
      // Kept so that a test can check that the stop did not run on its own thread.
      stop_thread_ = std::this_thread::get_id();
    };
    h.set_lan_access = [this](bool on) { log(on ? "lan_on" : "lan_off"); };
    h.lan_access_setting = [] { return true; };
    h.serve_notice = [this](const std::string& address) { log("notice " + address); };
    h.stop_device_sync = [this]() -> asio::awaitable<void> {
      log("stop_device_sync");
      co_return;
    };
    h.connector_event = [this](const common::AppHandle&, std::string_view kind, std::string_view message) {
      log("event " + std::string(kind) + ": " + std::string(message));
    };
    h.remembered_connector_enabled = [this] { return remembered_enabled_; };
    h.bootstrap_connector = [this](const std::string& db, const std::string& vault, std::uint16_t port,
                                   common::AppHandle) {
      log("bootstrap " + db + " " + vault + " " + std::to_string(port));
    };
    retirement::set_enforcement_hooks(h);
    app_ = common::AppHandle([this](std::string_view name, const common::Json& payload) {
      // log locks mutex_ itself and the mutex is not recursive, so this call has to come before
      // the lock below.
      log(std::string(name));
      std::lock_guard lock(mutex_);
      events_.push_back(payload);
    });
  }

  ~RetirementEnforcement() override {
    // The hooks and the clock capture this fixture, so they must be gone before its members are
    // destroyed. Clearing the flag lets the next test start unretired.
    retirement::reset_enforcement_hooks();
    retirement::set_clock({});
    (void)retirement::update_flag(retirement::Status{});
  }

  void log(std::string line) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
  }
  // Empties the log as it returns it, so each check sees only the lines since the last one.
  std::vector<std::string> take_log() {
    std::lock_guard lock(mutex_);
    return std::exchange(log_, {});
  }

  // Declared before config_env_, whose initializer uses its path; the variable is also restored
  // before the folder goes away.
  TempDir base_;
  ScopedEnv config_env_;
  // Atomic because the code under test may read the clock from another thread.
  std::atomic<std::uint64_t> now_{kFresh};
  retirement::ConnectorTarget target_{"/data/memory.db", "/vault", 4321};
  // Empty means that no choice is remembered, which the restore cases treat like "on".
  std::optional<bool> remembered_enabled_;
  std::thread::id stop_thread_;
  common::AppHandle app_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<common::Json> events_;
};

// One status request after the window has ended must notice the expiry, run all the steps and
// return the new state.
TEST_F(RetirementEnforcement, ExpiryWhileRunningTurnsEverythingOffInOrder) {
  EXPECT_FALSE(retirement::refresh().changed);  // start-up: supported, nothing to do
  now_ = kExpired;
  test_support::CaptureStdout out;
  const auto status = run_async(get_retirement_status(app_));
  const std::string console = out.finish();

  // The date depends on when the program was built, so it is taken from the status and not written
  // out.
  const std::string expiry_message = "This version expired on " + retirement::refresh().expires_on +
                                     ". Update to keep using the connector and device sync.";
  EXPECT_EQ(take_log(), (std::vector<std::string>{
                            "stop_connector",
                            "lan_off",
                            "notice 0.0.0.0:4321",
                            "stop_device_sync",
                            "event app_retired: This version has been retired, so the AI tool connector and device "
                            "sync are turned off. " + expiry_message,
                            "retirement-changed",
                        }));
  EXPECT_NE(console.find("[Vellumark] This version is retired (expired): turning off the connector and device sync.\n"),
            std::string::npos);
  EXPECT_NE(stop_thread_, std::this_thread::get_id());  // the blocking stop ran on the blocking pool
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["retired"]["reason"], "expired");
  EXPECT_EQ(status, events_[0]);
  // The first key shows that Json keeps the order in which keys were added; sorted by name,
  // days_left would come before retired.
  EXPECT_EQ(status.begin().key(), "retired");

  // Asked again with nothing changed: nothing is enforced.
  EXPECT_EQ(run_async(get_retirement_status(app_)), status);
  EXPECT_TRUE(take_log().empty());
}

// Enforcement with an empty flag takes the restoring path. The connector starts again unless the
// user had turned it off or there is no database path.
TEST_F(RetirementEnforcement, EndOfABlockRestoresNetworkAccessAndTheConnector) {
  struct Case {
    const char* name;
    std::optional<bool> remembered_enabled;
    std::string db_path;
    bool starts_connector;
  };
  const Case cases[] = {
      {"no remembered choice", std::nullopt, "/data/memory.db", true},
      {"connector remembered on", true, "/data/memory.db", true},
      {"connector turned off by the user", false, "/data/memory.db", false},
      {"no database set yet", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    remembered_enabled_ = c.remembered_enabled;
    // Only the path changes between cases; the vault and port 4321 stay as the fixture set them.
    target_.db_path = c.db_path;
    (void)retirement::update_flag(retirement::Status{});  // the slot as enforcement finds it
    test_support::CaptureStdout out;
    run_async(enforce_retirement_change(app_));
    EXPECT_NE(out.finish().find("[Vellumark] This version is no longer retired.\n"), std::string::npos);
    std::vector<std::string> expected = {"lan_on"};
    if (c.starts_connector) expected.push_back("bootstrap /data/memory.db /vault 4321");
    expected.push_back("event app_unretired: This version is no longer retired; the AI tool connector can run again");
    expected.push_back("retirement-changed");
    EXPECT_EQ(take_log(), expected) << c.name;  // device sync is not restarted
  }
  // The payloads pile up over the cases, so this looks at the last one, where retired must be
  // null.
  ASSERT_FALSE(events_.empty());
  EXPECT_TRUE(events_.back()["retired"].is_null());
}

// A changed message alone counts as a change, even though the version was blocked before and still
// is.
TEST_F(RetirementEnforcement, NewBlockMessageIsEnforcedAgain) {
  auto block = [](std::uint64_t seq, const char* message) {
    update_check::Checked c;
    c.seq = seq;
    c.block_reason = "blocked";
    c.result.message = message;
    return c;
  };
  ASSERT_TRUE(retirement::apply_checked(block(1, "First")).changed);
  // The same edition a second time leaves the state as it was, so there is nothing to enforce.
  EXPECT_FALSE(retirement::apply_checked(block(1, "First")).changed);
  ASSERT_TRUE(retirement::apply_checked(block(2, "Second")).changed);
  run_async(enforce_retirement_change(app_));
  const auto log = take_log();
  // The six lines are the four turning-off steps, then the event at index 4, then
  // retirement-changed.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[4],
            "event app_retired: This version has been retired, so the AI tool connector and device sync are turned "
            "off. Second");
}

TEST_F(RetirementEnforcement, FailingStepsDoNotStopTheRest) {
  // Only three hooks are set here. The lan_off expected below relies on the fixture's own hook
  // staying in place where this struct leaves one empty.
  retirement::EnforcementHooks failing;
  failing.stop_connector = [] { throw std::runtime_error("connector stuck"); };
  failing.serve_notice = [](const std::string&) { throw std::runtime_error("port taken"); };
  failing.stop_device_sync = []() -> asio::awaitable<void> {
    throw std::runtime_error("sync stuck");
    // Not reached, but co_return makes the lambda a coroutine, so the exception comes out when it
    // is awaited and not at the call.
    co_return;
  };
  retirement::set_enforcement_hooks(failing);
  now_ = kExpired;
  ASSERT_TRUE(retirement::refresh().changed);
  run_async(enforce_retirement_change(app_));
  const auto log = take_log();
  // The three throwing steps log nothing, which leaves the network step, the event and the final
  // notification.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "lan_off");
  EXPECT_TRUE(log[1].starts_with("event app_retired"));
  EXPECT_EQ(log[2], "retirement-changed");
}

// The monitor's cycle with a clock the test drives: 20 s, then each cycle
// re-evaluates by the clock before it checks, then waits 21,600 s.
TEST_F(RetirementEnforcement, MonitorWaitsTwentySecondsThenEverySixHours) {
  // The monitor loops without end, so the fourth sleep throws this to get out of it.
  struct StopMonitor {};
  int sleeps = 0;
  retirement::MonitorDeps deps;
  deps.sleep = [&](std::chrono::seconds duration) -> asio::awaitable<void> {
    log("sleep " + std::to_string(duration.count()));
    // Sleep 1 is the 20 seconds at the start and sleep 2 the first long one, so the second cycle
    // is the one that finds the version expired.
    if (++sleeps == 2) now_ = kExpired;  // the window ends during the first long wait
    if (sleeps == 4) throw StopMonitor{};
    co_return;
  };
  deps.update_check = [&](common::AppHandle) -> asio::awaitable<void> {
    log("update_check");
    co_return;
  };
  EXPECT_THROW(run_async(retirement::run_monitor(app_, deps)), StopMonitor);
  const auto log = take_log();
  const std::vector<std::string> head = {"sleep 20", "update_check", "sleep 21600", "stop_connector"};
  // Keeps the fixed indexes below within the log.
  ASSERT_GE(log.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4), head);
  // The six enforcement lines take indexes 3 to 8, ahead of that cycle's update check at 9. The
  // third cycle finds no change and logs only its check and sleep.
  EXPECT_EQ(log[8], "retirement-changed");
  EXPECT_EQ(std::vector<std::string>(log.begin() + 9, log.end()),
            (std::vector<std::string>{"update_check", "sleep 21600", "update_check", "sleep 21600"}));
}

}  // namespace
