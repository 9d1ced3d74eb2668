// The real executable, started as a child process in a temporary base folder
// with a key file: service mode, the single-instance lock, the exits.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/crypto.hpp"
#include "program.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;
using test_support::read_file;
using test_support::write_file;

const std::string kDuplicateLine =
    "[Vellumark] Another instance is already running (possibly as a background --service) \u2014 exiting this "
    "duplicate launch rather than opening a second window or starting a second backend.\n";
const std::string kNoConfigLine =
    "[Vellumark] --service: no configuration found. Complete onboarding once via the normal desktop app first (or "
    "set VELLUMARK_DB_PATH/VELLUMARK_WATCH_PATH), then install the background service.\n";
const std::string kReadyLine = "[Vellumark] Running in --service mode (no window/tray) \u2014 MCP server on 0.0.0.0:";

std::string config_text(const std::string& db, const std::string& vault, const std::string& port,
                        const std::string& enabled = "null", const std::string& lan = "false") {
  return "{\n  \"db_path\": \"" + db + "\",\n  \"watch_path\": \"" + vault + "\",\n  \"mcp_port\": " + port +
         ",\n  \"mcp_enabled\": " + enabled + ",\n  \"mcp_lan_access\": " + lan + "\n}";
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(vault); }
  Env base_env() const { return {{"VELLUMARK_CONFIG_DIR", config_dir}, {"VELLUMARK_DB_KEY_FILE", key_file}}; }
  Env service_env(std::uint16_t port) const {
    Env env = base_env();
    env["VELLUMARK_DB_PATH"] = db_path;
    env["VELLUMARK_WATCH_PATH"] = vault;
    env["VELLUMARK_MCP_PORT"] = std::to_string(port);
    return env;
  }
  fs::path config_file() const { return fs::path(config_dir) / "VellumarkVault" / "last_config.json"; }

  test_support::TempDir scratch;
  std::string config_dir = scratch.str("config");
  std::string key_file = scratch.str("db.key");
  std::string db_path = scratch.str("memory.db");
  std::string vault = scratch.str("vault");
};

TEST_F(Startup, ServiceCreatesTheEncryptedDatabaseAndRemembersTheConfiguration) {
  const auto port = e2e::free_port();
  e2e::Program service(scratch.path(), {"--service"}, service_env(port));
  ASSERT_TRUE(service.wait_for_output(kReadyLine + std::to_string(port) + "\n")) << service.out() << service.err();
  // Said after the ready line, by the console's own thread a moment later.
  EXPECT_TRUE(service.wait_for_output("[Vellumark] LAN pairing code")) << service.out();
  const std::string out = service.out();
  EXPECT_NE(out.find("[Vellumark] Database initialized successfully\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[Vellumark] LAN pairing code"), std::string::npos) << out;
  EXPECT_NE(out.find("the OS keyring"), std::string::npos) << out;

  // Encrypted on disk, readable with the key file, with the schema in place.
  const std::string header = read_file(db_path).substr(0, 16);
  EXPECT_NE(header, std::string("SQLite format 3\0", 16));
  test_support::ScopedEnv key("VELLUMARK_DB_KEY_FILE", key_file);
  auto conn = db::connect(db_path);
  ASSERT_TRUE(conn.ok()) << conn.error().to_string_unredacted();
  auto tables = conn->prepare("SELECT count(*) FROM sqlite_master WHERE name IN ('watch_roots', 'app_settings')");
  ASSERT_TRUE(tables.ok());
  ASSERT_TRUE(tables->step().value());
  EXPECT_EQ(tables->int64(0).value(), 2);

  EXPECT_EQ(read_file(config_file()), config_text(db_path, vault, std::to_string(port)));
  service.stop();
}

TEST_F(Startup, SecondLaunchIsRefusedUntilTheFirstEnds) {
  const auto port = e2e::free_port();
  e2e::Program first(scratch.path(), {"--service"}, service_env(port));
  ASSERT_TRUE(first.wait_for_output(kReadyLine)) << first.out() << first.err();
  const std::string remembered = read_file(config_file());

  // In either mode, and even with other paths, the duplicate changes nothing.
  Env other = service_env(e2e::free_port());
  other["VELLUMARK_DB_PATH"] = scratch.str("other.db");
  // A duplicate service fails, so that a service manager sees it is not
  // the one running; a second window launch is no failure.
  const std::string lock_line = "[Vellumark] It holds the single-instance lock of the base folder " + config_dir +
                                " (the abstract socket @com.rodazavuradure.app.";
  for (const auto& [args, status] : {std::pair{std::vector<std::string>{"--service"}, 1},
                                     std::pair{std::vector<std::string>{}, 0}}) {
    auto second = e2e::run_program(scratch.path(), args, other);
    EXPECT_EQ(second.exit_status, status);
    const std::string err = e2e::without_times(second.err);
    EXPECT_EQ(err.rfind(kDuplicateLine + lock_line, 0), 0u) << err;
    EXPECT_EQ(second.out, "");
  }
  EXPECT_EQ(read_file(config_file()), remembered);
  EXPECT_FALSE(fs::exists(scratch.str("other.db")));

  // Once the first has ended, a new launch starts normally (a service: the
  // desktop one would now open its window).
  first.stop();
  e2e::Program after(scratch.path(), {"--service"}, service_env(e2e::free_port()));
  ASSERT_TRUE(after.wait_for_output(kReadyLine)) << after.out() << after.err();
  EXPECT_EQ(after.err().find("Another instance"), std::string::npos) << after.err();
  after.stop();
}

TEST_F(Startup, ServiceWithoutConfigurationExitsWithStatus1) {
  struct Case {
    const char* name;
    Env extra;
    std::string file;  // the last-known configuration, if any
    std::string line;  // what standard error says
  } cases[] = {
      {"nothing", {}, "", kNoConfigLine},
      {"only the database", {{"VELLUMARK_DB_PATH", db_path}}, "", kNoConfigLine},
      {"only the vault", {{"VELLUMARK_WATCH_PATH", vault}}, "", kNoConfigLine},
      {"a torn file", {{"VELLUMARK_DB_PATH", db_path}}, "{\n  \"db_path\": \"/x\",\n  \"watch_pa",
       "[Vellumark] --service: the remembered configuration cannot be used: " + config_file().string() +
           ", line 3: not valid JSON ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config_dir);
    if (!c.file.empty()) write_file(config_file(), c.file);
    Env env = base_env();
    env.insert(c.extra.begin(), c.extra.end());
    auto run = e2e::run_program(scratch.path(), {"--service"}, env);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(e2e::without_times(run.err).find(c.line), std::string::npos) << run.err;
    EXPECT_EQ(read_file(config_file()), c.file);
    EXPECT_FALSE(fs::exists(db_path));
  }
}

TEST_F(Startup, ServiceExitsWithStatus1WhenTheDatabaseCannotBeOpened) {
  write_file(db_path, std::string(4096, 'x'));  // neither plain nor encrypted SQLite
  write_file(key_file, std::string(64, 'a'));    // a key, so that the file itself is what fails
  auto run = e2e::run_program(scratch.path(), {"--service"}, service_env(e2e::free_port()));
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("[Vellumark] --service: failed to initialize database: Failed to initialize database: "),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out.find("Running in --service mode"), std::string::npos);
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(Startup, PortComesFromTheEnvironmentElseFromTheFileElse3001) {
  const auto env_port = std::to_string(e2e::free_port());
  const auto file_port = std::to_string(e2e::free_port());
  struct Case {
    std::optional<std::string> env_value;
    bool with_file;  // when set, the paths come from the file alone
    std::string expected;
  } cases[] = {
      {"+" + env_port, true, env_port},
      {"", true, file_port},  // set but empty: as if unset
      {std::nullopt, true, file_port},
      {std::nullopt, false, "3001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.env_value.value_or("(unset)") + "'");
    fs::remove_all(config_dir);
    Env env = base_env();
    if (c.with_file)
      write_file(config_file(), config_text(db_path, vault, file_port, "false", "true"));
    else
      env.insert({{"VELLUMARK_DB_PATH", db_path}, {"VELLUMARK_WATCH_PATH", vault}});
    if (c.env_value) env["VELLUMARK_MCP_PORT"] = *c.env_value;

    e2e::Program service(scratch.path(), {"--service"}, env);
    ASSERT_TRUE(service.wait_for_output(kReadyLine)) << service.out() << service.err();
    EXPECT_NE(service.out().find(kReadyLine + c.expected + "\n"), std::string::npos) << service.out();
    // The saved configuration keeps the user's switches.
    EXPECT_EQ(read_file(config_file()), c.with_file ? config_text(db_path, vault, c.expected, "false", "true")
                                                    : config_text(db_path, vault, c.expected));
    service.stop();
  }
}

TEST_F(Startup, DesktopLaunchPreparesTheDataFolder) {
  // Without a display the window cannot be made: the data folder is there,
  // and the start ends with the failure to build the application.
  Env no_display = base_env();
  no_display["DISPLAY"] = "";
  no_display["GDK_BACKEND"] = "x11";
  auto run = e2e::run_program(scratch.path(), {}, no_display);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(fs::is_directory(fs::path(config_dir) / "RodazavurAdure"));
  EXPECT_NE(run.err.find("[Vellumark] Failed to build the application: cannot open the display"), std::string::npos)
      << run.err;

  // A base folder that cannot hold the data folder stops the start.
  write_file(scratch.str("not-a-folder"), "x");
  Env env = base_env();
  env["VELLUMARK_CONFIG_DIR"] = scratch.str("not-a-folder");
  auto failed = e2e::run_program(scratch.path(), {}, env);
  EXPECT_NE(failed.exit_status, 0);
  EXPECT_NE(failed.err.find("[Vellumark] Failed to create Rodazavur Adure directory " +
                            scratch.str("not-a-folder/RodazavurAdure") + ": "),
            std::string::npos)
      << failed.err;
}

TEST_F(Startup, TheServiceLoadsNoneOfTheWindowsLibrariesAndAWindowWithoutThemSaysWhy) {
  const auto port = e2e::free_port();
  e2e::Program service(scratch.path(), {"--service"}, service_env(port));
  ASSERT_TRUE(service.wait_for_output(kReadyLine + std::to_string(port) + "\n")) << service.out() << service.err();
  const std::string maps = read_file("/proc/" + std::to_string(service.pid()) + "/maps");
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << maps;  // the maps of a running program
  for (const char* library : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libayatana-appindicator3",
                              "rodazavur-adure-window"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped in the service";
  service.stop();

  // The program alone in a folder, its window's library not beside it.
  const fs::path alone = scratch.path() / "alone";
  fs::create_directories(alone);
  std::error_code ec;
  fs::create_hard_link(e2e::program_path(), alone / "rodazavur-adure", ec);
  if (ec) fs::copy_file(e2e::program_path(), alone / "rodazavur-adure");
  e2e::Program desktop(alone / "rodazavur-adure", scratch.path(), {}, base_env());
  const auto run = desktop.wait();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("[Vellumark] Failed to build the application: the desktop window's library cannot be "
                         "loaded: "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("rodazavur-adure-window.so"), std::string::npos) << run.err;
}

}  // namespace
