#include "app/service_mode.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app/last_config.hpp"
#include "common/runtime_paths.hpp"
#include "db/file_cache.hpp"
#include "db/purge.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/watch_roots.hpp"
#include "device_sync/scheduler/loop.hpp"
#include "fake_backend.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// Service mode with recording hooks over a real database in a temporary
// base folder; the device-sync task runs on a local io_context.
class ServiceMode : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(vault_dir);
    app.hooks = fake.hooks();
    app.context = app::make_app_context({"/default/memory.db", "/default", 3001});
    app.runtime = io.get_executor();
  }
  // Starts the back end and waits for the three starts it makes on threads.
  void start() {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(app::start_service_backend(app));
    out = testing::internal::GetCapturedStdout();
    io.run_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(fake.wait_for("watcher:"));
    ASSERT_TRUE(fake.wait_for("connector:"));
  }

  test_support::TempVault base;  // base folder and database key
  std::string db_path = base.dir().str("memory.db");
  std::string vault_dir = base.dir().str("vault");
  ScopedEnv config_dir{"VELLUMARK_CONFIG_DIR", base.dir().str("config")};
  ScopedEnv db_env{"VELLUMARK_DB_PATH", db_path};
  ScopedEnv watch_env{"VELLUMARK_WATCH_PATH", vault_dir};
  ScopedEnv port_env{"VELLUMARK_MCP_PORT", nullptr};
  ScopedEnv sync_env{"VELLUMARK_SERVICE_ENABLE_SYNC", nullptr};
  ScopedEnv code_env{"VELLUMARK_SERVICE_PAIR_CODE_FILE", nullptr};
  ScopedEnv code_place_env{"VELLUMARK_PAIRING_CODE_FILE", nullptr};
  boost::asio::io_context io;
  app_test::FakeBackend fake;
  app::Application app;
  std::string out;
};

TEST_F(ServiceMode, StartsEverythingOnTheConfiguredPaths) {
  ScopedEnv port("VELLUMARK_MCP_PORT", std::string("+3100"));
  start();

  EXPECT_EQ(fake.index_of("backfill:" + db_path), 0);
  EXPECT_NE(fake.index_of("watcher:" + vault_dir + "|" + db_path), -1);
  EXPECT_NE(fake.index_of("connector:" + db_path + "|" + vault_dir + "|0.0.0.0:3100"), -1);
  // The network gate is set before the connector can start, and a code exists.
  EXPECT_LT(fake.index_of("lan:on"), fake.index_of("connector:"));
  EXPECT_NE(fake.index_of("pairing_code"), -1);
  EXPECT_EQ(fake.index_of("sync_start:"), -1);

  auto ctx = app.context->lock();
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ((*ctx)->db_path, db_path);
  EXPECT_EQ((*ctx)->watch_path, vault_dir);
  EXPECT_EQ((*ctx)->mcp_port, 3100);
  EXPECT_EQ(common::get_runtime_paths(), (common::RuntimePaths{db_path, vault_dir}));
  EXPECT_EQ(app::read_last_known_config(), (app::LastKnownConfig{db_path, vault_dir, 3100, std::nullopt, false}));

  EXPECT_NE(out.find("[Vellumark] Database initialized successfully\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[Vellumark] Running in --service mode (no window/tray) \u2014 MCP server on 0.0.0.0:3100\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[Vellumark] LAN pairing code"), std::string::npos) << out;
  EXPECT_NE(out.find("the OS keyring"), std::string::npos) << out;
  EXPECT_EQ(out.find("SECRET-PAIRING-CODE"), std::string::npos) << out;
}

TEST_F(ServiceMode, DatabaseInAFolderNotYetMadeGetsTheFolder) {
  const std::string nested = base.dir().str("new/vault/memory.db");
  ScopedEnv db("VELLUMARK_DB_PATH", nested);
  start();
  EXPECT_TRUE(fs::is_regular_file(nested)) << out;
  EXPECT_NE(fake.index_of("backfill:" + nested), -1);
}

// The folder the user names is the folder watched: a start naming another
// folder than the stored root (the first start named a wrong one) watches
// the one named now, remembers it, and forgets the old folder's index.
TEST_F(ServiceMode, NamedFolderTakesThePlaceOfTheStoredRoot) {
  const std::string root = base.dir().str("root");
  fs::create_directories(root);
  ASSERT_TRUE(db::initialize_schema(db_path).ok());
  ASSERT_TRUE(db::add_watch_root(db_path, root).ok());
  ASSERT_TRUE(db::update_file_cache(db_path, root + "/profile.md", "t", 1).ok());
  start();

  EXPECT_NE(fake.index_of("watcher:" + vault_dir + "|"), -1);
  EXPECT_NE(fake.index_of("connector:" + db_path + "|" + vault_dir + "|"), -1);
  EXPECT_EQ(common::watch_path_or(""), vault_dir);
  EXPECT_EQ(app::read_last_known_config()->watch_path, vault_dir);
  auto ctx = app.context->lock();
  EXPECT_EQ((*ctx)->watch_path, vault_dir);
  auto roots = db::list_watch_roots(db_path);
  ASSERT_TRUE(roots.ok());
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0]["root_id"], vault_dir);
  auto listed = db::list_recorded_paths_under(db_path, root);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  EXPECT_NE(out.find("Watching '" + vault_dir + "' as named, in place of '" + root + "'"), std::string::npos) << out;
}

// A folder named by mistake (a typo) is refused with a line that names it,
// and never made: nothing is watched.
TEST_F(ServiceMode, NamedFolderThatDoesNotExistIsRefusedAndNeverMade) {
  const std::string typo = base.dir().str("Notse");
  ScopedEnv watch("VELLUMARK_WATCH_PATH", typo);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(app::start_service_backend(app));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[Vellumark] --service: the folder to watch, '" + typo + "', does not exist."), std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(typo));
  EXPECT_EQ(fake.index_of("watcher:"), -1);
  EXPECT_FALSE(app::read_last_known_config().has_value());
}

TEST_F(ServiceMode, DeviceSyncStartsOnlyWhenAsked) {
  struct Case {
    const char* enable_sync;  // null: unset
    const char* code_file;
    bool setting_on;
    bool starts;
  } cases[] = {
      {"1", nullptr, false, true},   {"true", nullptr, false, false}, {"yes", nullptr, false, false},
      {" 1", nullptr, false, false}, {nullptr, "", false, false},     {nullptr, "codes.txt", false, true},
      {nullptr, nullptr, true, true}, {nullptr, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.enable_sync ? c.enable_sync : "(unset)") + " / " + (c.code_file ? c.code_file : "(unset)") +
                 " / setting " + (c.setting_on ? "on" : "off"));
    std::string sync = c.enable_sync ? c.enable_sync : "";
    std::string code = c.code_file ? base.dir().str(c.code_file) : "";
    if (c.code_file && !*c.code_file) code.clear();
    ScopedEnv sync_var("VELLUMARK_SERVICE_ENABLE_SYNC", c.enable_sync ? &sync : nullptr);
    ScopedEnv code_var("VELLUMARK_SERVICE_PAIR_CODE_FILE", c.code_file ? &code : nullptr);
    ASSERT_TRUE(db::initialize_schema(db_path).ok());
    ASSERT_TRUE(db::set_device_sync_enabled(db_path, c.setting_on).ok());

    app_test::FakeBackend local;
    app.hooks = local.hooks();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(app::start_service_backend(app));
    testing::internal::GetCapturedStdout();
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(local.index_of("sync_start:" + db_path) != -1, c.starts);
  }
}

TEST_F(ServiceMode, PairingCodePlaceIsNamedNeverTheCode) {
  ScopedEnv place("VELLUMARK_PAIRING_CODE_FILE", base.dir().str("pairing.code"));
  start();
  EXPECT_NE(out.find("[Vellumark] LAN pairing code"), std::string::npos);
  EXPECT_NE(out.find(base.dir().str("pairing.code")), std::string::npos) << out;
  EXPECT_EQ(out.find("the OS keyring"), std::string::npos) << out;
  EXPECT_EQ(out.find("SECRET-PAIRING-CODE"), std::string::npos) << out;
}

TEST_F(ServiceMode, FailuresOfBackfillAndWatcherAreOnlyPrintedAConnectorStartIsTriedAgain) {
  auto s = std::make_shared<app_test::FakeBackend>(fake);
  auto connector_calls = std::make_shared<std::atomic<int>>(0);
  app.hooks.backfill_attended_triples = [](const std::string&) -> db::DbResult<void> {
    return common::Err(db::DbError::query("graph broke"));
  };
  app.hooks.start_watcher = [s](const std::string&, const std::string&, common::AppHandle) -> app::TextResult {
    s->record("watcher:failed");
    return common::Err(std::string("no inotify"));
  };
  // The port is let go between the second and the third try.
  app.hooks.start_mcp_server = [s, connector_calls](const std::string&, const std::string&, const std::string&,
                                                    common::AppHandle) -> app::TextResult {
    if (++*connector_calls <= 2) return common::Err(std::string("port 3001 is in use"));
    s->record("connector:started");
    return {};
  };
  testing::internal::CaptureStderr();
  start();
  // The threads print right after their call is recorded.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[Vellumark] Graph backfill on init failed: Query execution failed: graph broke\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[Vellumark] Failed to start file watcher: no inotify\n"), std::string::npos) << err;
  // Said once, not at every try.
  const std::string retry = "[Vellumark] Failed to start MCP server: port 3001 is in use; trying again for up to 15 s\n";
  EXPECT_NE(err.find(retry), std::string::npos) << err;
  EXPECT_EQ(err.find(retry), err.rfind(retry)) << err;
  EXPECT_EQ(connector_calls->load(), 3);
  EXPECT_LT(out.find("[Vellumark] MCP server started successfully on 0.0.0.0:3001\n"),
            out.find("Running in --service mode"));
  EXPECT_TRUE(app::read_last_known_config().has_value());
}

// A start that finds another installation's connector on the port does not
// count as this service's: it ends the start at once and starts nothing else.
TEST_F(ServiceMode, AnotherInstallationsConnectorOnThePortEndsTheStart) {
  app.hooks.connector_listening = [] { return false; };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(app::start_service_backend(app));
  const std::string err = testing::internal::GetCapturedStderr();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find("[Vellumark] --service: the MCP server cannot listen on 0.0.0.0:3001: port 3001 is served by "
                     "another running Rodazavur Adure (of another base folder). The service stops.\n"),
            std::string::npos)
      << err;
  EXPECT_NE(fake.index_of("connector:"), -1);
  EXPECT_EQ(fake.index_of("watcher:"), -1);
  EXPECT_EQ(out.find("Running in --service mode"), std::string::npos) << out;
}

TEST_F(ServiceMode, PathsComeIndependentlyFromEnvironmentAndFile) {
  const std::string remembered_vault = base.dir().str("remembered");
  fs::create_directories(remembered_vault);
  ASSERT_TRUE(app::write_last_known_config({"/nowhere/else.db", remembered_vault, 3200, false, true}).ok());
  ScopedEnv no_watch("VELLUMARK_WATCH_PATH", nullptr);
  start();
  EXPECT_NE(fake.index_of("watcher:" + remembered_vault + "|" + db_path), -1);
  EXPECT_NE(fake.index_of("connector:" + db_path + "|" + remembered_vault + "|0.0.0.0:3200"), -1);
  // The switches the user set survive the service's save.
  EXPECT_EQ(app::read_last_known_config(), (app::LastKnownConfig{db_path, remembered_vault, 3200, false, true}));
}

}  // namespace

// Device sync registers its folder handlers only when its start finds the
// primary root; the watcher, on a thread of its own, records that root on a
// first start too late to count on it.
TEST_F(ServiceMode, DeviceSyncStartFindsThePrimaryRootOfAFirstStart) {
  const std::string fresh_vault = base.dir().str("first-start/vault");
  fs::create_directories(fresh_vault);
  ScopedEnv watch("VELLUMARK_WATCH_PATH", fresh_vault);
  ScopedEnv sync("VELLUMARK_SERVICE_ENABLE_SYNC", std::string("1"));
  auto root_at_start = std::make_shared<std::string>("(device sync not started)");
  app.hooks.device_sync_start = [root_at_start](std::string db) -> boost::asio::awaitable<app::TextResult> {
    auto root = db::sync_root(db);
    *root_at_start = root.ok() && root->has_value() ? **root : "(none)";
    co_return app::TextResult{};
  };
  start();
  EXPECT_EQ(*root_at_start, fresh_vault);
}

namespace {

// The stop ends every writer (here a device-sync thread that writes until
// told to stop) before it takes its last turn, and keeps no turn after it:
// a write that comes later lands at once, where it once waited 30 s.
TEST_F(ServiceMode, StopEndsTheWritersFirstAndKeepsNoTurnAfterItsCheckpoint) {
  start();
  std::atomic<bool> sync_ended{false};
  std::atomic<int> sync_writes{0};
  device_sync::scheduler::sync_threads().start([&, db = db_path](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (db::set_app_setting(db, "sync_probe", std::to_string(sync_writes.load())).ok()) ++sync_writes;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sync_ended = true;
  });
  for (int i = 0; i < 2000 && sync_writes.load() <= 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(sync_writes.load(), 3);
  testing::internal::CaptureStdout();
  app::stop_service_backend(app);
  const std::string stopped = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sync_ended.load()) << "device sync still ran after the stop";
  EXPECT_EQ(device_sync::scheduler::sync_threads().running(), 0u);
  EXPECT_NE(stopped.find("Writes this run:"), std::string::npos) << stopped;

  const auto asked = std::chrono::steady_clock::now();
  std::thread late([&] { EXPECT_TRUE(db::set_app_setting(db_path, "late", "x").ok()); });
  late.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2)) << "a turn was kept after the stop";
}

// A start that does not return (a watcher's start stuck on its disk) holds
// the stop no longer than its bound, and the console says so; its thread is
// joined by a later stop once it has returned.
TEST_F(ServiceMode, AStartThatHangsHoldsTheStopNoLongerThanItsBoundAndTheStopSaysSo) {
  auto s = std::make_shared<app_test::FakeBackend>(fake);
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  auto starter = std::make_shared<std::atomic<pid_t>>(0);
  app.hooks.start_watcher = [s, released, starter](const std::string&, const std::string&,
                                                   common::AppHandle) -> app::TextResult {
    starter->store(::gettid());
    s->record("watcher:hanging");
    released.wait();
    return {};
  };
  start();
  const fs::path task = "/proc/self/task/" + std::to_string(starter->load());
  {
    test_support::CaptureStderrFile err;
    const auto asked = std::chrono::steady_clock::now();
    app::stop_service_backend(app);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
    EXPECT_TRUE(err.wait_for("[Vellumark] The start of the watcher or the connector still runs 5 s after the stop "
                             "began; the stop goes on without it\n"))
        << err.text();
  }
  EXPECT_TRUE(fs::exists(task)) << "the start's thread is still in its call";
  let_go.set_value();
  testing::internal::CaptureStdout();
  app::stop_service_backend(app);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(task)) << "the start's thread was not joined by the next stop";
}

}  // namespace
