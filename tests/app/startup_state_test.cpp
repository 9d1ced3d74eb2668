// The process-wide records of the start-up: runtime paths, the application
// context's lock, the flags and the set-up hook.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "app/application.hpp"
#include "common/runtime_paths.hpp"
#include "fake_backend.hpp"
#include "platform/single_instance.hpp"
#include "test_support.hpp"

namespace {

// Read during static initialisation, before any test can write the record.
const auto paths_at_start = common::get_runtime_paths();
const auto db_path_at_start = common::db_path_or("fallback.db");

TEST(RuntimePaths, EmptyUntilWrittenThenReplacedWhole) {
  EXPECT_FALSE(paths_at_start.has_value());
  EXPECT_EQ(db_path_at_start, "fallback.db");

  common::set_runtime_paths("/a/memory.db", "/vault/v");
  EXPECT_EQ(common::get_runtime_paths(), (common::RuntimePaths{"/a/memory.db", "/vault/v"}));
  EXPECT_EQ(common::watch_path_or("/elsewhere"), "/vault/v");
  EXPECT_EQ(common::db_path_or("/elsewhere"), "/a/memory.db");

  std::string owned_db = "/b/memory.db";
  // Hands over strings the call may take, where the first call passed literals; both must replace
  // the pair as a whole.
  common::set_runtime_paths(std::move(owned_db), std::string("/vault/w"));
  EXPECT_EQ(common::get_runtime_paths(), (common::RuntimePaths{"/b/memory.db", "/vault/w"}));

  // An empty recorded path is a value, not a reason to fall back.
  common::set_runtime_paths("/b/memory.db", "");
  EXPECT_EQ(common::watch_path_or("/fallback"), "");
}

TEST(RuntimePaths, ConcurrentWritersNeverLeaveAMixedPair) {
  // The pairs differ in both halves, so a half-written record such as /db/A with /vault/W equals
  // neither of them and is counted as mixed.
  const common::RuntimePaths first{"/db/A", "/vault/V"}, second{"/db/B", "/vault/W"};
  // Written before the reader starts, so the reader has one of the two pairs to compare from its
  // first look on.
  common::set_runtime_paths(first.db_path, first.watch_path);
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!stop) {
      if (auto p = common::get_runtime_paths(); p && *p != first && *p != second) ++mixed;
    }
  });
  std::vector<std::thread> writers;
  // The pointer is captured by value because the loop variable changes with each turn; the pairs
  // it points to outlive the joins below.
  for (const auto* pair : {&first, &second})
    writers.emplace_back([pair] {
      for (int round = 0; round < 20000; ++round) common::set_runtime_paths(pair->db_path, pair->watch_path);
    });
  for (auto& w : writers) w.join();
  // Set only after both writers are joined, so the reader runs alongside them to the end. The
  // counter is read once the reader is joined too.
  stop = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  // Which writer comes last is up to the scheduler, so either pair is right as long as it is
  // whole.
  auto last = common::get_runtime_paths();
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(*last == first || *last == second);
}

TEST(AppContext, AHolderThatFailsPoisonsTheLockAndKeepsTheValues) {
  auto ctx = app::make_app_context({"/db/memory.db", "/vault", 3001});
  try {
    // The guard lives inside the try block, so the throw below destroys it during stack unwinding.
    // Leaving the lock that way is what poisons it.
    auto guard = ctx->lock();
    ASSERT_TRUE(guard.ok());
    (*guard)->mcp_port = 4000;
    throw std::runtime_error("command failed while holding the context");
  } catch (const std::runtime_error&) {
  }
  // The exception has been caught by now, yet the lock still answers with an error in place of a
  // guard: catching does not heal it.
  auto again = ctx->lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  EXPECT_TRUE(ctx->is_poisoned());

  // A holder that leaves normally does not poison.
  auto healthy = app::make_app_context({"/db", "/v", 1});
  { auto guard = healthy->lock(); ASSERT_TRUE(guard.ok()); (*guard)->mcp_port = 2; }
  // The inner block has already let go of its guard, so this lock succeeds and sees the port
  // changed from 1 to 2.
  auto read = healthy->lock();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)->mcp_port, 2);
}

// The position of an argument does not matter, but its spelling does: other case, a single dash,
// an added value or a trailing blank each keep the flag off.
TEST(StartupFlags, OnlyExactArgumentsCount) {
  struct Case {
    std::vector<std::string> args;
    bool service, minimized;
  } cases[] = {
      {{"prog"}, false, false},
      {{"prog", "--service"}, true, false},
      {{"prog", "other", "--minimized", "--service"}, true, true},
      {{"prog", "--Service", "-service", "--service=1", "--service "}, false, false},
      {{"prog", "--MINIMIZED", "-minimized", "--minimized=yes"}, false, false},
  };
  for (const auto& c : cases) {
    auto flags = app::parse_startup_flags(c.args);
    EXPECT_EQ(flags.service, c.service) << testing::PrintToString(c.args);
    EXPECT_EQ(flags.minimized, c.minimized) << testing::PrintToString(c.args);
  }
}

TEST(SetupHook, DesktopOpensTheWindowUnlessMinimizedAndServiceOpensNone) {
  for (bool minimized : {false, true}) {
    app_test::FakeBackend fake;
    app::Application app;
    app.hooks = fake.hooks();
    app.context = app::make_app_context({});
    app.flags.minimized = minimized;
    auto opened = app::run_setup_hook(app);
    ASSERT_TRUE(opened.ok());
    // True for the hidden window as well: the value tells that a window was made, not that it is
    // on show.
    EXPECT_TRUE(*opened);
    // Comparing the whole list fixes the order too: the trace sink comes first and the window
    // last, after both retirement steps.
    EXPECT_EQ(fake.events(), (std::vector<std::string>{"trace_sink", "retirement_refresh", "retirement_monitor",
                                                       minimized ? "window:hidden" : "window:shown"}));
  }

  // A window that cannot be created is the hook's error.
  app_test::FakeBackend fake;
  app::Application app;
  app.hooks = fake.hooks();
  // Replaced after the assignment from the fake, which would otherwise overwrite it.
  app.hooks.open_main_window = [](app::Application&, bool) -> common::Result<bool, std::string> {
    return common::Err(std::string("no display"));
  };
  auto failed = app::run_setup_hook(app);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no display");
}

}  // namespace

namespace {

TEST(InstanceLock, OneHolderPerBaseFolder) {
  test_support::TempDir base;
  std::string name, same_name, other_name;
  {
    // The variable is set only within this block. The name is worked out here, and the locks below
    // need nothing but the names.
    test_support::ScopedEnv env("VELLUMARK_CONFIG_DIR", base.str("cfg"));
    name = app::instance_lock_name();
  }
  {
    // Doubled slash, dot and trailing slash spell the same folder as before, so the name must come
    // from the cleaned-up path and not from the raw text.
    test_support::ScopedEnv env("VELLUMARK_CONFIG_DIR", base.str() + "//./cfg/");
    same_name = app::instance_lock_name();
  }
  {
    test_support::ScopedEnv env("VELLUMARK_CONFIG_DIR", base.str("other"));
    other_name = app::instance_lock_name();
  }
  EXPECT_EQ(name, same_name);
  EXPECT_NE(name, other_name);
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(name.rfind("com.rodazavuradure.app.", 0), 0u) << name;

  EXPECT_EQ(platform::acquire_instance_lock(name).value(), platform::InstanceLock::Acquired);
  // The value returned by the first call is gone by now and the name is still held, even against
  // the same process. The hold is not tied to that value.
  EXPECT_EQ(platform::acquire_instance_lock(name).value(), platform::InstanceLock::HeldElsewhere);
  EXPECT_EQ(platform::acquire_instance_lock(other_name).value(), platform::InstanceLock::Acquired);
}

}  // namespace
