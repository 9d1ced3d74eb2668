// The queue of vanished paths: a full queue refuses at once, leaving the
// path with whoever offered it, and every path taken or offered again is
// purged and told done.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "db/connection_pool.hpp"
#include "db/file_cache.hpp"
#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "ingestion/watcher/retried_writes.hpp"
#include "ingestion/watcher/sync_manifest.hpp"
#include "ingestion/watcher/vanished_paths.hpp"
#include "small_file_system.hpp"
#include "watcher_test_util.hpp"

namespace {

using watcher_test::eventually;
using watcher_test::VaultEnv;

TEST(VanishedPaths, AFullQueueRefusesWithoutWaitingAndLosesNothing) {
  VaultEnv env;
  ingestion::set_vanished_queue_room(1);
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    paths.push_back(env.vault_dir + "/gone" + std::to_string(i) + ".md");  // recorded, never on disk
    ASSERT_TRUE(db::update_file_cache(env.db, paths.back(), "t", 1).ok());
  }
  auto done = std::make_shared<std::atomic<int>>(0);
  std::vector<ingestion::VanishedPath> refused;
  {
    // While the purges wait for the write turn, the thread takes at most
    // one group, so the queue of room 1 fills by the third offer.
    db::WriteGateTurn turn(db::write_gate_for(env.db));
    for (const auto& path : paths) {
      ingestion::VanishedPath vanished{path, env.db, [done] { ++*done; }};
      if (ingestion::offer_vanished_path(vanished)) continue;
      EXPECT_EQ(vanished.path, path) << "a refused path was taken from its caller";
      ASSERT_TRUE(vanished.done);
      refused.push_back(std::move(vanished));
    }
  }
  EXPECT_FALSE(refused.empty());
  for (auto& vanished : refused) ASSERT_TRUE(eventually([&] { return ingestion::offer_vanished_path(vanished); }));
  ASSERT_TRUE(eventually([&] { return done->load() == 3; })) << done->load();
  auto conn = db::crypto::open_encrypted(env.db);
  ASSERT_TRUE(conn.ok());
  auto left = conn->prepare("SELECT COUNT(*) FROM file_cache");
  ASSERT_TRUE(left.ok());
  ASSERT_TRUE(left->step().value_or(false));
  EXPECT_EQ(left->as_text(0).value_or(""), "0");
  ingestion::set_vanished_queue_room();
  ingestion::end_vanished_thread();
}

std::int64_t recorded(const std::string& db, const std::string& table = "file_cache") {
  auto conn = db::crypto::open_encrypted(db);
  if (!conn) return -1;
  auto stmt = conn->prepare("SELECT COUNT(*) FROM " + table);
  return stmt && stmt->step().value_or(false) ? stmt->int64(0).value_or(-1) : -1;
}

// Manifest hooks that record deletions in a table of the same database, so
// that they fail as its writes do.
ingestion::SyncManifestHooks tombstones_in_table(const std::string& root) {
  ingestion::SyncManifestHooks hooks = ingestion::default_sync_manifest_hooks();
  hooks.primary_watch_root = [root](const std::string&) -> common::Result<std::string, std::string> { return root; };
  hooks.tombstone_files = [](const std::string&, const std::vector<std::string>& paths,
                             const std::string& db) -> common::Result<void, std::string> {
    auto unit = db::UnitOfWork::begin(db);
    if (!unit) return common::Err(unit.error().display());
    for (const auto& path : paths)
      if (auto r = unit->connection().execute("INSERT OR IGNORE INTO test_tombstones VALUES (?)", path); !r)
        return common::Err(db::query_error(r.error()).display());
    if (auto done = unit->commit(); !done) return common::Err(done.error().display());
    return {};
  };
  hooks.tombstone_single_file = [](const std::string&, const std::string& path,
                                   const std::string& db) -> common::Result<void, std::string> {
    auto conn = db::connect(db);
    if (!conn) return common::Err(conn.error().display());
    auto known = conn->prepare("SELECT 1 FROM test_tombstones WHERE path = ?");
    if (known && known->bind_all(path) && known->step().value_or(false)) return {};  // only read
    if (auto r = conn->execute("INSERT OR IGNORE INTO test_tombstones VALUES (?)", path); !r)
      return common::Err(db::query_error(r.error()).display());
    return {};
  };
  return hooks;
}

std::size_t lines_with(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A group of deletions whose sync manifest marks and purge cannot be
// written for now, because the disk is full or another writer holds the
// database past the longest wait: every path would fail alike, so the
// group is kept whole for the retries (the console hears of each write
// once, and the sync status counts every deletion not recorded), its paths
// are told done at once rather than each after a wait of its own, and once
// it can be written the whole group goes.
TEST(VanishedPaths, AGroupThatCannotBeWrittenNowIsKeptWholeSaidOnceAndPurgedOnceItCan) {
  using namespace std::chrono_literals;
  test_support::SmallFileSystem small("16m");
  if (!small) GTEST_SKIP() << "mounting a small file system is not allowed here";
  VaultEnv env;  // the database key
  struct Case {
    const char* name;
    const char* said;  // what the console's one line says of the cause
  };
  for (const Case c : {Case{"disk full", "database or disk is full"}, Case{"held by another writer", "database is locked"}}) {
    SCOPED_TRACE(c.name);
    const std::string db = (small.path() / (std::string(c.name) + ".db")).string();
    ASSERT_TRUE(db::initialize_schema(db).ok());
    ASSERT_TRUE(db::connect(db)->execute("CREATE TABLE test_tombstones (path TEXT PRIMARY KEY)").ok());
    ingestion::set_sync_manifest_hooks(tombstones_in_table((small.path() / "vault").string()));
    constexpr int kPaths = 300;
    std::vector<std::string> paths;
    for (int i = 0; i < kPaths; ++i) {
      paths.push_back((small.path() / "vault" / ("gone-" + std::to_string(i) + ".md")).string());  // never on disk
      ASSERT_TRUE(db::update_file_cache(db, paths.back(), "t", 1).ok());
    }
    {
      auto conn = db::crypto::open_encrypted(db);
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn->execute("PRAGMA wal_checkpoint(TRUNCATE)").ok());
    }
    const bool full = std::string(c.name) == "disk full";
    std::optional<std::filesystem::path> filler;
    std::optional<db::WriteGateTurn> turn;
    if (full)
      filler = test_support::fill_to_the_last_byte(small);
    else
      turn.emplace(db::write_gate_for(db));
    ::testing::internal::CaptureStderr();
    auto done = std::make_shared<std::atomic<int>>(0);
    for (const auto& path : paths) {
      ingestion::VanishedPath vanished{path, db, [done] { ++*done; }};
      ASSERT_TRUE(ingestion::offer_vanished_path(vanished));
    }
    // Told done while it still cannot be written (the gate is held until
    // then): a group each 5 s, a path each 5 s before.
    const bool all_done = eventually([&] { return done->load() == kPaths; }, 30s);
    EXPECT_TRUE(all_done) << done->load();
    // A few groups (those queued while the first was tried), not a path each.
    EXPECT_GE(ingestion::writes_waiting_for_retry(ingestion::kPurgeWriteKey), 1u);
    EXPECT_LE(ingestion::writes_waiting_for_retry(ingestion::kPurgeWriteKey), 5u);
    EXPECT_LE(ingestion::writes_waiting_for_retry(ingestion::kManifestWriteKey), 5u);
    EXPECT_EQ(ingestion::unrecorded_manifest_changes(), static_cast<std::size_t>(kPaths));
    EXPECT_EQ(recorded(db), kPaths);
    if (filler) std::filesystem::remove(*filler);
    turn.reset();
    EXPECT_TRUE(eventually([&] { return recorded(db) == 0; }, 30s)) << recorded(db);
    EXPECT_TRUE(eventually([] { return ingestion::writes_waiting_for_retry() == 0; }, 30s));
    EXPECT_EQ(recorded(db, "test_tombstones"), kPaths);
    ingestion::end_vanished_thread();
    const std::string console = ::testing::internal::GetCapturedStderr();
    // Once for the cause (a held database's words name how long it was
    // held, so each group's writes say it anew), never once per path.
    const std::size_t said = lines_with(console, "; trying again");
    const std::size_t more = lines_with(console, "More writes fail the same way");
    if (full) {
      EXPECT_EQ(said, 1u) << console;
      EXPECT_LE(more, 1u) << console;
    } else {
      EXPECT_LE(said + more, 8u) << console;
    }
    EXPECT_EQ(lines_with(console, "Could not"), 0u) << console;
    EXPECT_NE(console.find(c.said), std::string::npos) << console;
  }
  ingestion::end_retries();
  ingestion::set_sync_manifest_hooks(ingestion::default_sync_manifest_hooks());
}

}  // namespace
