// A process indexing a folder is killed (SIGKILL) at some point and started
// again: the database must be intact and every file indexed exactly once,
// whatever the file was doing when the kill came. The indexing process is
// this test program again, limited to the IngestKillChild case.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "../db/db_test_util.hpp"
#include "ingestion/chunking.hpp"
#include "ingestion/watcher/rescan.hpp"
#include "watcher_test_util.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kChildVault = "INGEST_KILL_CHILD_VAULT";
constexpr const char* kChildDb = "INGEST_KILL_CHILD_DB";

// Starts the child on the vault; its console goes to /dev/null.
pid_t start_child(const std::string& vault, const std::string& db) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.push_back(std::string(kChildVault) + "=" + vault);
  env_store.push_back(std::string(kChildDb) + "=" + db);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=IngestKillChild.*";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The child's exit status, or the signal that ended it as a negative number.
int wait_child(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::string note(int n) {
  // Distinct text per file, a few chunks each (paragraphs are packed into
  // chunks of at most 100 words).
  std::string text;
  for (int p = 0; p < 6; ++p) {
    text += "Note " + std::to_string(n) + " part " + std::to_string(p) + ":";
    for (int w = 0; w < 60; ++w) text += " word" + std::to_string((n * 31 + p * 7 + w) % 97);
    text += ".\n\n";
  }
  return text;
}

std::int64_t count(const std::string& db, const std::string& sql) {
  auto conn = db::crypto::open_encrypted(db);
  if (!conn) return -1;
  auto stmt = conn->prepare(sql);
  if (!stmt || !stmt->step().value_or(false)) return -1;
  return stmt->int64(0).value_or(-1);
}

// ---- the child ----

TEST(IngestKillChild, IndexesTheVault) {
  const char* vault = std::getenv(kChildVault);
  const char* db = std::getenv(kChildDb);
  if (!vault || !db) GTEST_SKIP() << "runs only as the child of IngestAfterKill";
  ingestion::ingest_root_directory(vault, db, common::AppHandle());
}

// ---- the parent ----

TEST(IngestAfterKill, EveryFileIsIndexedExactlyOnceWhereverTheKillCame) {
  constexpr int kFiles = 40;
  // How many files had been recorded when the kill came (0: at once).
  for (int kill_after : {0, 3, 17, 33}) {
    test_support::TempVault base;
    test_support::TempDir data_home;
    test_support::ScopedEnv xdg("XDG_DATA_HOME", watcher_test::write_broken_model(data_home));
    const std::string vault = base.dir().str("vault");
    const std::string db = base.db_path();
    std::map<std::string, std::size_t> expected;  // canonical path -> chunks
    for (int n = 0; n < kFiles; ++n) {
      const std::string path = vault + "/sub" + std::to_string(n % 3) + "/note" + std::to_string(n) + ".md";
      const std::string text = note(n);
      test_support::write_file(path, text);
      expected[path] = ingestion::chunk_text(text).size();
    }
    ASSERT_TRUE(db::initialize_schema(db).ok());

    const pid_t first = start_child(vault, db);
    ASSERT_GT(first, 0);
    if (kill_after > 0) {
      EXPECT_TRUE(watcher_test::eventually(
          [&] { return count(db, "SELECT COUNT(*) FROM file_cache") >= kill_after; }, std::chrono::seconds(120)))
          << kill_after;
    }
    ::kill(first, SIGKILL);
    const int killed = wait_child(first);
    EXPECT_TRUE(killed == -SIGKILL || killed == 0) << killed;
    const std::int64_t before = count(db, "SELECT COUNT(*) FROM file_cache");

    const pid_t second = start_child(vault, db);
    ASSERT_GT(second, 0);
    ASSERT_EQ(wait_child(second), 0) << "the restarted indexing failed after a kill at " << kill_after;

    auto conn = db_test::open(db);
    EXPECT_EQ(db_test::one(conn, "PRAGMA integrity_check"), "ok") << kill_after;
    EXPECT_EQ(db_test::one(conn, "SELECT COUNT(*) FROM file_cache WHERE index_status = 'indexed'"),
              std::to_string(kFiles));
    std::map<std::string, std::size_t> stored;
    for (const std::string& row : db_test::rows(conn, "SELECT source_file, COUNT(*) FROM embeddings GROUP BY source_file")) {
      const auto bar = row.rfind('|');
      stored[row.substr(0, bar)] = std::stoul(row.substr(bar + 1));
    }
    EXPECT_EQ(stored, expected) << "kill after " << kill_after << " files (" << before << " recorded)";
    // One timeline entry per file: none was committed twice.
    EXPECT_EQ(db_test::one(conn, "SELECT COUNT(*) FROM timeline_events WHERE event_type = 'File_Added'"),
              std::to_string(kFiles));
  }
}

}  // namespace
