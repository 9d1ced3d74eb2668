#include <gtest/gtest.h>

#include "common/runtime_paths.hpp"
#include "db/watch_roots.hpp"
#include "desktop_fixture.hpp"

using common::Json;
using namespace desktop_test;
namespace fs = std::filesystem;

namespace {

TEST(VaultCommands, InitDatabaseKeepsThePathAndReportsAFailedSchema) {
  DesktopEnv env;
  const std::string fresh = env.vault.scratch.string() + "/other/../fresh.db";
  fs::create_directories(env.vault.scratch / "other");
  Outcome made = env.invoke("init_database", {{"dbPath", fresh}});
  EXPECT_TRUE(made.resolved);
  EXPECT_EQ(made.value, Json("Database initialized at: " + fresh));
  EXPECT_EQ((*env.context()->lock())->db_path, fresh);  // as given, not normalised
  EXPECT_EQ(common::get_runtime_paths()->db_path, fresh);

  const std::string folder = env.vault.vault_dir;  // a folder cannot be a database
  std::string failed = env.rejected("init_database", {{"dbPath", folder}});
  EXPECT_TRUE(failed.starts_with("Failed to initialize database: ")) << failed;
  EXPECT_EQ((*env.context()->lock())->db_path, folder);
  EXPECT_EQ(common::get_runtime_paths()->db_path, folder);
}

TEST(VaultCommands, StartFileWatcherPrefersTheDatabasesOwnFolder) {
  DesktopEnv env;
  ASSERT_TRUE(db::add_watch_root(env.vault.db, env.vault.vault_dir).ok());
  const std::string elsewhere = env.vault.scratch.string() + "/elsewhere";
  fs::create_directories(elsewhere);
  {
    watcher_test::StdoutFile out{env.vault.scratch / "out.txt"};
    EXPECT_EQ(env.invoke("start_file_watcher", {{"watchPath", elsewhere}}).value,
              Json("File watcher started successfully"));
    EXPECT_TRUE(out.has("[Vellumark] Using this database's own files folder '" + env.vault.vault_dir +
                        "' instead of the remembered '" + elsewhere + "'"))
        << out.text();
  }
  EXPECT_EQ(env.invoke("get_active_watch_path").value, Json(env.vault.vault_dir));
  EXPECT_EQ(env.invoke("start_file_watcher", {{"watchPath", env.vault.vault_dir}, {"persist", false}}).value,
            Json("File watcher started successfully"));
  const std::vector<std::string> expected{
      "persist " + env.vault.db + " " + env.vault.vault_dir + " 3001",
      "watcher " + env.vault.vault_dir + " " + env.vault.db,
      "watcher " + env.vault.vault_dir + " " + env.vault.db,
  };
  EXPECT_EQ(env.calls(), expected);
}

TEST(VaultCommands, WatchRootsAreListedAddedAndTheLastIsKept) {
  DesktopEnv env;
  ASSERT_TRUE(db::add_watch_root(env.vault.db, env.vault.vault_dir).ok());
  Outcome roots = env.invoke("list_watch_roots");
  ASSERT_TRUE(roots.resolved);
  ASSERT_EQ(roots.value.size(), 1u);
  EXPECT_EQ(roots.value[0]["root_id"], env.vault.vault_dir);

  std::string refused = env.rejected("remove_watch_root", {{"rootId", env.vault.vault_dir}});
  EXPECT_FALSE(refused.empty());
  EXPECT_EQ(env.invoke("list_watch_roots").value.size(), 1u);

  const std::string second = env.vault.scratch.string() + "/second";
  fs::create_directories(second);
  Outcome added = env.invoke("add_watch_root", {{"path", second + "/"}});
  ASSERT_TRUE(added.resolved) << added.value.dump();
  EXPECT_EQ(added.value["root_id"], second);
  EXPECT_EQ(added.value["label"], "second");
  watcher_test::VaultEnv::settle();
  EXPECT_EQ(env.invoke("remove_watch_root", {{"rootId", second}}).value, Json(0));
}

TEST(VaultCommands, PoisonedContextRefusesInlineAndTaskCommandsAlike) {
  DesktopEnv env;
  try {
    auto guard = env.context()->lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  for (const char* name : {"get_active_watch_path", "list_watch_roots", "rescan_vault", "open_vault_folder",
                           "open_profile_file", "get_ingested_files"})
    EXPECT_EQ(env.rejected(name), "poisoned lock: another task failed inside") << name;
}

}  // namespace
