/*
 * Runs desktop commands by name through DesktopEnv and checks both the JSON answer and what is
 * left behind: the shared context's db_path and watch_path, the paths from
 * common::get_runtime_paths, and the recorded list of watcher and persist calls. Calls meant to
 * succeed go through invoke, which gives an Outcome; calls meant to fail go through rejected,
 * which gives the error text. Each command test builds its own DesktopEnv, so the order of steps
 * matters only within a test. The typed-path test calls its function directly.
 */
#include <gtest/gtest.h>

#include "common/runtime_paths.hpp"
#include "db/crypto.hpp"
#include "db/watch_roots.hpp"
#include "desktop/typed_path.hpp"
#include "desktop_fixture.hpp"

#include <glib.h>
#include <unistd.h>

#include <optional>

using common::Json;
using namespace desktop_test;
namespace fs = std::filesystem;

namespace {

TEST(VaultCommands, InitDatabaseTakesAPathOnlyOnceItsDatabaseOpens) {
  DesktopEnv env;
  // The detour through other/.. makes normalising visible: a command that stored the shortened
  // scratch/fresh.db would fail the string comparisons below.
  const std::string fresh = env.vault.scratch.string() + "/other/../fresh.db";
  // The folder has to exist, since the system resolves other/.. through the real directory and
  // opening the file would otherwise fail.
  fs::create_directories(env.vault.scratch / "other");
  Outcome made = env.invoke("init_database", {{"dbPath", fresh}});
  EXPECT_TRUE(made.resolved);
  EXPECT_EQ(made.value, Json("Database initialized at: " + fresh));
  EXPECT_EQ((*env.context()->lock())->db_path, fresh);  // as given, not normalised
  EXPECT_EQ(common::get_runtime_paths()->db_path, fresh);

  // What cannot be opened with the key is named with its reason, and the
  // database in use stays the one every command and agent works on.
  const std::string not_a_database = env.vault.scratch.string() + "/notes.db";
  // The file must have content: SQLite takes an empty file for a new database, so the open would
  // succeed instead of being refused.
  test_support::write_file(not_a_database, std::string(4096, 'x'));
  const std::string folder = env.vault.vault_dir;  // a folder cannot be a database
  for (const std::string& bad : {folder, not_a_database}) {
    SCOPED_TRACE(bad);
    std::string failed = env.rejected("init_database", {{"dbPath", bad}});
    EXPECT_TRUE(failed.starts_with("Failed to initialize database: ")) << failed;
    EXPECT_NE(failed.find(bad), std::string::npos) << failed;
    // Checked after each failure, in both places that hold the path: a command that stored the new
    // path before opening it would show up here.
    EXPECT_EQ((*env.context()->lock())->db_path, fresh);
    EXPECT_EQ(common::get_runtime_paths()->db_path, fresh);
  }
}

TEST(VaultCommands, RelativePathsAreRefusedBeforeAnythingIsOpenedOrCreated) {
  DesktopEnv env;
  const std::string before = (*env.context()->lock())->db_path;
  for (const std::string typed : {"rdb/memory.db", "~rdb/memory.db", "./memory.db", ""}) {
    SCOPED_TRACE(typed);
    std::string failed = env.rejected("init_database", {{"dbPath", typed}});
    EXPECT_TRUE(failed.starts_with("Failed to initialize database: ")) << failed;
    // With an empty path the quoted text would be just two quote marks, so only the message's
    // prefix is checked for it.
    if (!typed.empty()) {
      EXPECT_NE(failed.find("'" + typed + "'"), std::string::npos) << failed;
    }
    EXPECT_NE(env.rejected("start_file_watcher", {{"watchPath", typed}}), "");
  }
  // A relative path resolves against the test's working directory, so a folder made by mistake for
  // the first case would appear here.
  EXPECT_FALSE(fs::exists("rdb"));
  EXPECT_EQ((*env.context()->lock())->db_path, before);
  EXPECT_EQ(env.calls(), std::vector<std::string>{});
}

TEST(TypedPaths, HomeIsExpandedAndEverythingElseKeptOrRefused) {
  const std::string home = g_get_home_dir();
  struct Case {
    std::string typed;
    // Empty when the typed path must be refused; otherwise the exact text expected back. For
    // example "~/rdb" becomes the home folder plus "/rdb", while "~other/x" is refused because
    // only a bare "~" or "~/" is expanded.
    std::optional<std::string> taken;
  };
  for (const Case& c : std::vector<Case>{{"~", home},
                                         {"~/rdb", home + "/rdb"},
                                         {"~/rdb/memory.db", home + "/rdb/memory.db"},
                                         {"/data/x", "/data/x"},
                                         {"~other/x", std::nullopt},
                                         {"rdb", std::nullopt},
                                         {"", std::nullopt}}) {
    SCOPED_TRACE(c.typed);
    auto taken = desktop::absolute_typed_path(c.typed, "database path");
    // The message reads the value only on success and the error only on failure. Stopping on a
    // mismatch also guarantees that c.taken holds a value when it is dereferenced below.
    ASSERT_EQ(taken.ok(), c.taken.has_value()) << (taken.ok() ? *taken : taken.error());
    if (taken) {
      EXPECT_EQ(*taken, *c.taken);
    }
  }
}

TEST(VaultCommands, StartFileWatcherRefusesAFolderThatCannotBeWatchedAndCreatesNothing) {
  DesktopEnv env;
  const std::string missing = env.vault.scratch.string() + "/typo-Notes";
  const std::string a_file = env.vault.scratch.string() + "/notes.txt";
  test_support::write_file(a_file, "not a folder");
  struct Case {
    std::string folder;
    std::string reason;
  };
  std::vector<Case> cases{{missing, "does not exist"}, {a_file, "is not a folder"}};
  const std::string locked = env.vault.scratch.string() + "/locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::none);
  if (::geteuid() != 0) cases.push_back({locked, "cannot be read"});  // root reads it regardless
  const std::string before = (*env.context()->lock())->watch_path;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string failed = env.rejected("start_file_watcher", {{"watchPath", c.folder}});
    EXPECT_NE(failed.find("'" + c.folder + "'"), std::string::npos) << failed;
    EXPECT_NE(failed.find(c.reason), std::string::npos) << failed;
    EXPECT_EQ((*env.context()->lock())->watch_path, before);
  }
  // Gives the owner access again so the folder can be read and deleted afterwards. The loop above
  // uses EXPECT, not ASSERT, so a failing case still gets here.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(env.calls(), std::vector<std::string>{});  // neither watched nor remembered
}

TEST(VaultCommands, StartFileWatcherReportsAWatcherThatDoesNotStartAndRemembersNothing) {
  DesktopEnv env;
  env.fail_watcher_with("inotify watch limit reached");
  std::string failed = env.rejected("start_file_watcher", {{"watchPath", env.vault.vault_dir}});
  EXPECT_EQ(failed, "Failed to start file watcher on '" + env.vault.vault_dir + "': inotify watch limit reached");
  // The attempt itself is recorded, and comparing the whole list proves that no persist entry
  // followed the failed start.
  EXPECT_EQ(env.calls(), std::vector<std::string>{"watcher " + env.vault.vault_dir + " " + env.vault.db});
  // Clears the failure, so the same request in the same environment now succeeds: a failed start
  // does not block a retry.
  env.fail_watcher_with("");
  EXPECT_EQ(env.invoke("start_file_watcher", {{"watchPath", env.vault.vault_dir}}).value,
            Json("File watcher started successfully"));
  EXPECT_EQ(env.calls().back(), "persist " + env.vault.db + " " + env.vault.vault_dir + " 3001");
}

TEST(VaultCommands, StartFileWatcherPrefersTheDatabasesOwnFolder) {
  DesktopEnv env;
  // Registers the folder in the database itself, which is what makes it win over the path passed
  // to the command below.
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
  // The first start gives a watcher and a persist entry, both naming the database's own folder and
  // not the requested one. The second passes persist as false and so adds only a watcher entry.
  const std::vector<std::string> expected{
      "watcher " + env.vault.vault_dir + " " + env.vault.db,
      "persist " + env.vault.db + " " + env.vault.vault_dir + " 3001",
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

  // This is the only root at this point, so its removal must be refused; the same command succeeds
  // further down, once a second root exists.
  std::string refused = env.rejected("remove_watch_root", {{"rootId", env.vault.vault_dir}});
  EXPECT_FALSE(refused.empty());
  EXPECT_EQ(env.invoke("list_watch_roots").value.size(), 1u);

  const std::string second = env.vault.scratch.string() + "/second";
  fs::create_directories(second);
  // The trailing slash must not reach the stored id: "/second/" is kept as "/second", and the
  // label is the last path component.
  Outcome added = env.invoke("add_watch_root", {{"path", second + "/"}});
  ASSERT_TRUE(added.resolved) << added.value.dump();
  EXPECT_EQ(added.value["root_id"], second);
  EXPECT_EQ(added.value["label"], "second");
  watcher_test::VaultEnv::settle();
  EXPECT_EQ(env.invoke("remove_watch_root", {{"rootId", second}}).value, Json(0));
}

TEST(VaultCommands, PoisonedContextRefusesInlineAndTaskCommandsAlike) {
  DesktopEnv env;
  // The guard is destroyed by unwinding while the exception is in flight, and that poisons the
  // lock. The catch only lets the test go on to use it.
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

namespace {

TEST(SearchCommand, TextBeyondTheAgentsCapIsRefusedWithItsLength) {
  DesktopEnv env;
  EXPECT_EQ(env.rejected("search_memory", {{"query", std::string(100 * 1024, 'q')}}),
            "Search failed: The search text is too long: 102400 characters (at most 4000).");
  // The limit is inclusive: exactly 4000 characters still resolve.
  Outcome at_cap = env.invoke("search_memory", {{"query", std::string(4000, 'q')}});
  EXPECT_TRUE(at_cap.resolved) << at_cap.value;
}

// The window shows the best hits of a search; it must also be able to say
// how many were found when that is more than it shows.
TEST(SearchCommand, SaysHowManyWereFoundBesideTheHitsItShows) {
  DesktopEnv env;
  {
    // The rows go straight into the table, each with its own chunk id and source file. The block
    // closes this connection before the search runs.
    auto conn = db::crypto::open_encrypted(env.vault.db);
    ASSERT_TRUE(conn.ok());
    for (int n = 0; n < 130; ++n)
      ASSERT_TRUE(conn->execute("INSERT INTO embeddings (chunk_id, entity_id, content, source_file) "
                                "VALUES (?, 'profile-default', ?, ?)",
                                "lantern-" + std::to_string(n), "The lantern in the shed, note " + std::to_string(n),
                                env.vault.vault_dir + "/lantern-" + std::to_string(n) + ".md")
                      .ok());
  }
  Outcome many = env.invoke("search_memory", {{"query", "lantern"}});
  ASSERT_TRUE(many.resolved) << many.value;
  EXPECT_EQ(many.value["hits"].size(), 100u) << many.value.dump().substr(0, 400);
  // All 130 rows match but only 100 hits come back, so the total has to be counted apart from the
  // list.
  EXPECT_EQ(many.value["found"], 130);
  EXPECT_EQ(many.value["at_least"], false);

  Outcome none = env.invoke("search_memory", {{"query", "qwxzv"}});
  ASSERT_TRUE(none.resolved) << none.value;
  // A search without matches still returns one entry, which carries a message instead of a chunk.
  // Callers must read found, not the length of hits, to tell that nothing matched.
  EXPECT_EQ(none.value["hits"].size(), 1u);
  EXPECT_EQ(none.value["hits"][0]["message"], "No chunks found matching query");
  EXPECT_EQ(none.value["found"], 0);
}

}  // namespace
