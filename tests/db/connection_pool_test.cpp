#include "db/connection_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <thread>
#include <vector>

#include "db/checkpoint.hpp"
#include "db/crypto.hpp"
#include "db/file_cache.hpp"
#include "db/schema.hpp"
#include "db/timeline.hpp"
#include "db_test_util.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::TempVault;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok()); }
  std::string count(const std::string& sql) {
    auto conn = db_test::open(vault.db_path());
    return db_test::one(conn, sql);
  }
  TempVault vault;
};

TEST_F(PoolTest, ConnectionDroppedMidTransactionRollsBackBeforeReuse) {
  {
    auto conn = db_test::open(vault.db_path());
    db_test::exec(conn, "BEGIN IMMEDIATE; INSERT INTO app_settings (key, value) VALUES ('k', 'v');");
  }  // handed back with the transaction open
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key = 'k'"), "0");
  // The next user can take the write lock at once.
  auto conn = db_test::open(vault.db_path());
  db_test::exec(conn, "BEGIN IMMEDIATE; COMMIT;");
}

TEST_F(PoolTest, HandleHandedBackMidReadSeesLaterCommits) {
  {
    auto conn = db_test::open(vault.db_path());
    db_test::exec(conn, "INSERT INTO app_settings (key, value) VALUES ('a', '1'), ('b', '2')");
  }
  db::Statement unfinished;  // outlives its connection, stopped after one row
  {
    auto conn = db_test::open(vault.db_path());
    auto stmt = conn.prepare("SELECT key FROM app_settings");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(*stmt->step());
    unfinished = std::move(stmt).value();
  }
  // The handle handed back mid-read still has `unfinished` alive, so it is not
  // lent again; whichever handle this is must see the later commit.
  auto reused = db_test::open(vault.db_path());
  {
    auto other = db_test::open(vault.db_path());
    db_test::exec(other, "INSERT INTO app_settings (key, value) VALUES ('c', '3')");
  }
  EXPECT_EQ(db_test::one(reused, "SELECT COUNT(*) FROM app_settings"), "3");
}

TEST_F(PoolTest, ReplacedOrReKeyedDatabaseIsNeverServedByAnOldHandle) {
  struct Case {
    const char* name;
    void (*replace)(const TempVault&);
    bool opens;  // whether the new file is readable with the key then in force
  } cases[] = {
      {"deleted and created anew",
       [](const TempVault& v) {
         fs::remove(v.db_path());
         fs::remove(v.db_path() + "-wal");
         fs::remove(v.db_path() + "-shm");
         ASSERT_TRUE(db::initialize_schema(v.db_path()).ok());
       },
       true},
      {"another key in force",
       [](const TempVault& v) { test_support::write_file(v.key_path(), std::string(64, 'b')); }, false},
  };
  for (const auto& c : cases) {
    TempVault v;
    ASSERT_TRUE(db::initialize_schema(v.db_path()).ok());
    {
      auto conn = db_test::open(v.db_path());
      db_test::exec(conn, "INSERT INTO app_settings (key, value) VALUES ('old', 'x')");
    }
    ASSERT_GE(db::idle_pooled_connections(v.db_path()), 1u) << c.name;
    c.replace(v);
    auto conn = db::crypto::open_encrypted(v.db_path());
    ASSERT_TRUE(conn.ok()) << c.name;
    auto stmt = conn->prepare("SELECT COUNT(*) FROM app_settings WHERE key = 'old'");
    if (!c.opens) {
      EXPECT_FALSE(stmt.ok()) << c.name << ": an old handle answered under the wrong key";
      continue;
    }
    ASSERT_TRUE(stmt.ok()) << c.name << ": " << stmt.error().message;
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->int64(0), 0) << c.name << ": rows of the replaced file";
  }
}

TEST_F(PoolTest, DroppedPathKeepsNoIdleHandle) {
  { auto conn = db_test::open(vault.db_path()); }
  ASSERT_GE(db::idle_pooled_connections(vault.db_path()), 1u);
  auto lent = db_test::open(vault.db_path());
  db::drop_pooled_connections(vault.db_path());
  EXPECT_EQ(db::idle_pooled_connections(vault.db_path()), 0u);
  lent.close();  // lent before the drop: closed, not kept
  EXPECT_EQ(db::idle_pooled_connections(vault.db_path()), 0u);
}

// A fold of the log on a handle the pool has just opened (the others were
// dropped, or lent) must fold it: such a handle has not read yet, and SQLite
// answered OK on it having folded nothing. All three kinds of fold are
// asked for on a fresh handle each.
TEST_F(PoolTest, AFoldOnAHandleJustOpenedFoldsTheLog) {
  const std::string wal = vault.db_path() + "-wal";
  const struct {
    const char* name;
    std::function<db::DbResult<void>()> fold;
    bool cuts;
  } folds[] = {
      {"truncate", [&] { return db::checkpoint_truncate(vault.db_path()); }, true},
      {"truncate, short wait", [&] { return db::checkpoint_truncate(vault.db_path(), std::chrono::milliseconds(100)); },
       true},
      {"restart", [&] { return db::checkpoint_restart(vault.db_path()); }, false},
  };
  int row = 0;
  for (const auto& c : folds) {
    const std::string key = "fold-" + std::to_string(row++);
    {
      auto conn = db_test::open(vault.db_path());
      db_test::exec(conn, "INSERT INTO app_settings (key, value) VALUES ('" + key + "', 'v')");
    }
    db::drop_pooled_connections(vault.db_path());
    ASSERT_TRUE(c.fold().ok()) << c.name;
    std::error_code ec;
    if (c.cuts) {
      EXPECT_EQ(fs::file_size(wal, ec), 0u) << c.name << ": the log's file was not cut";
    }
    // The database file alone, without its log, holds the row once folded.
    const std::string alone = vault.dir().str("alone-" + key + ".db");
    fs::copy_file(vault.db_path(), alone, ec);
    ASSERT_FALSE(ec) << ec.message();
    auto copy = db_test::open(alone);
    EXPECT_EQ(db_test::one(copy, "SELECT COUNT(*) FROM app_settings WHERE key = '" + key + "'"), "1")
        << c.name << ": the row stayed in the log";
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'fold-%'"), "3");
}

// A statement that outlives its connection is finalized later, perhaps
// while another thread holds the handle: such a handle must not be lent
// again.
TEST_F(PoolTest, HandleWithAStatementStillAliveIsNotPooled) {
  db::drop_pooled_connections(vault.db_path());
  db::Statement late;
  {
    auto conn = db_test::open(vault.db_path());
    auto stmt = conn.prepare("SELECT COUNT(*) FROM app_settings");
    ASSERT_TRUE(stmt.ok());
    late = std::move(stmt).value();
  }
  EXPECT_EQ(db::idle_pooled_connections(vault.db_path()), 0u);
  { auto conn = db_test::open(vault.db_path()); }
  EXPECT_EQ(db::idle_pooled_connections(vault.db_path()), 1u) << "a clean handle is still pooled";
}

// The full-text index keeps statements of its own on a handle; they are no
// caller's, and a handle that used the index must still be lent again (each
// fresh open pays the key derivation).
TEST_F(PoolTest, HandleThatUsedTheFullTextIndexIsPooledAgain) {
  db::drop_pooled_connections(vault.db_path());
  {
    auto conn = db_test::open(vault.db_path());
    db_test::exec(conn, "CREATE VIRTUAL TABLE pool_fts USING fts5(body)");
    db_test::exec(conn, "INSERT INTO pool_fts (body) VALUES ('heliotrope by the wall'), ('tram to the castle')");
    EXPECT_EQ(db_test::one(conn, "SELECT COUNT(*) FROM pool_fts WHERE pool_fts MATCH 'heliotrope'"), "1");
    db_test::exec(conn, "DELETE FROM pool_fts WHERE body LIKE 'tram%'");
  }
  EXPECT_EQ(db::idle_pooled_connections(vault.db_path()), 1u);
}

TEST_F(PoolTest, UnitOfWorkMakesPathCallsOneTransaction) {
  for (bool commit : {false, true}) {
    auto unit = db::UnitOfWork::begin(vault.db_path());
    ASSERT_TRUE(unit.ok()) << unit.error().display();
    const std::string file = commit ? "/v/kept.md" : "/v/dropped.md";
    ASSERT_TRUE(db::update_file_cache(vault.db_path(), file, "t", 1).ok());
    ASSERT_TRUE(db::insert_timeline_event(vault.db_path(), "File_Added", file).ok());
    // The calls saw each other's work on the shared connection...
    auto valid = db::is_file_cache_valid(vault.db_path(), file, "t", 1);
    ASSERT_TRUE(valid.ok());
    EXPECT_TRUE(*valid);
    // ...and another thread sees none of it before the commit.
    std::string seen;
    std::thread([&] { seen = count("SELECT COUNT(*) FROM file_cache"); }).join();
    EXPECT_EQ(seen, "0");
    if (commit) {
      ASSERT_TRUE(unit->commit().ok());
    }
  }
  EXPECT_EQ(count("SELECT file_path FROM file_cache"), "/v/kept.md");
  EXPECT_EQ(count("SELECT content FROM timeline_events WHERE event_type = 'File_Added'"), "/v/kept.md");
}

// A batch writer's unit has a larger cache and commits that do not wait for
// the disk. The commits wait for the disk again once the handle is back;
// the cache stays, with the pages the next batch will touch again.
TEST_F(PoolTest, RebuildableUnitLeavesTheHandleWaitingForTheDiskAgain) {
  for (bool commit : {true, false}) {
    {
      auto unit = db::UnitOfWork::begin(vault.db_path(), db::Durability::Rebuildable);
      ASSERT_TRUE(unit.ok());
      EXPECT_EQ(db_test::one(unit->connection(), "PRAGMA synchronous"), "1");
      EXPECT_EQ(db_test::one(unit->connection(), "PRAGMA cache_size"), "-49152");
      if (commit) {
        ASSERT_TRUE(unit->commit().ok());
      }
    }
    // The very handle, now another user's: a user action's commit waits
    // for the disk (2: FULL).
    auto conn = db_test::open(vault.db_path());
    EXPECT_EQ(db_test::one(conn, "PRAGMA synchronous"), "2") << commit;
    EXPECT_EQ(db_test::one(conn, "PRAGMA cache_size"), "-49152") << commit;
  }
}

// A batch writer's unit that writes `megabytes` of new rows: its handle's
// cache then holds about that many pages.
void bulk_write(const std::string& db_path, int megabytes) {
  auto unit = db::UnitOfWork::begin(db_path, db::Durability::Rebuildable);
  ASSERT_TRUE(unit.ok());
  db_test::exec(unit->connection(), "CREATE TABLE IF NOT EXISTS bulk_rows (body BLOB)");
  for (int row = 0; row < megabytes * 256; ++row)
    ASSERT_TRUE(unit->connection().execute("INSERT INTO bulk_rows (body) VALUES (randomblob(4000))").ok());
  ASSERT_TRUE(unit->commit().ok());
}

constexpr std::size_t kMB = std::size_t{1} << 20;

// The writer is handed whichever handle is idle; when a reader holds the
// one that served the last batch, another serves the next. Each such handle
// kept the batch cache of 48 MB, and one run went through several of them.
TEST_F(PoolTest, OnlyOneHandleKeepsTheBulkCacheWhicheverHandlesServeTheBatches) {
  bulk_write(vault.db_path(), 12);
  const std::size_t one_cache = db::idle_connection_cache_bytes(vault.db_path());
  ASSERT_GT(one_cache, 10 * kMB);
  for (int round = 0; round < 3; ++round) {
    // Readers take every idle handle, the bulk one too.
    std::vector<db::Connection> readers;
    while (db::idle_pooled_connections(vault.db_path()) > 0) readers.push_back(db_test::open(vault.db_path()));
    bulk_write(vault.db_path(), 12);
  }
  EXPECT_LT(db::idle_connection_cache_bytes(vault.db_path()), one_cache + 3 * 2 * kMB + kMB)
      << "more than one handle kept a batch's cache";

  // With the bulk handle idle among others, the writer gets it again and
  // readers are given the others.
  {
    auto reader = db_test::open(vault.db_path());
    EXPECT_EQ(db_test::one(reader, "PRAGMA cache_size"), "-2000");
  }
  const std::size_t before = db::idle_connection_cache_bytes(vault.db_path());
  bulk_write(vault.db_path(), 12);
  EXPECT_LT(db::idle_connection_cache_bytes(vault.db_path()), before + 2 * kMB);
}

// Once a run of writing is over its memory goes back: the bulk handle's
// cache and the pages every idle reader holds.
TEST_F(PoolTest, ReleasingIdleMemoryEmptiesEveryIdleCacheAndEndsTheBulkSize) {
  bulk_write(vault.db_path(), 12);
  {
    std::vector<db::Connection> readers;
    for (int n = 0; n < 3; ++n) readers.push_back(db_test::open(vault.db_path()));
    for (auto& reader : readers) EXPECT_EQ(db_test::one(reader, "SELECT COUNT(*) FROM bulk_rows"), "3072");
  }
  ASSERT_GT(db::idle_connection_cache_bytes(vault.db_path()), 10 * kMB);
  db::release_idle_connection_memory();
  EXPECT_LT(db::idle_connection_cache_bytes(vault.db_path()), 256 * 1024);
  std::vector<db::Connection> all;
  while (db::idle_pooled_connections(vault.db_path()) > 0) all.push_back(db_test::open(vault.db_path()));
  for (auto& conn : all) EXPECT_EQ(db_test::one(conn, "PRAGMA cache_size"), "-2000");
}

TEST_F(PoolTest, TransactionInsideUnitOfWorkFallsWithIt) {
  {
    auto unit = db::UnitOfWork::begin(vault.db_path());
    ASSERT_TRUE(unit.ok());
    auto conn = db_test::open(vault.db_path());
    auto inner = db::Transaction::begin_immediate(conn);
    ASSERT_TRUE(inner.ok()) << inner.error().message;
    db_test::exec(conn, "INSERT INTO app_settings (key, value) VALUES ('inner', '1')");
    ASSERT_TRUE(inner->commit().ok());
  }  // the unit ends without commit
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key = 'inner'"), "0");
}

TEST_F(PoolTest, ThreadsWritingAtOnceAllSucceed) {
  constexpr int kThreads = 8, kRows = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRows; ++r) {
        const std::string file = fmt::format("/v/{}-{}", t, r);
        bool ok = false;
        if (r % 2) {
          auto unit = db::UnitOfWork::begin(vault.db_path());
          ok = unit.ok() && db::update_file_cache(vault.db_path(), file, "t", 1).ok() && unit->commit().ok();
        } else {
          ok = db::update_file_cache(vault.db_path(), file, "t", 1).ok();
        }
        if (!ok) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_cache"), std::to_string(kThreads * kRows));
}

}  // namespace

namespace {

// Sole access waits for the handle on loan, keeps every other thread's
// lease waiting while held, and lets its own thread lease.
TEST_F(PoolTest, ExclusiveAccessWaitsForLoansAndHoldsOtherThreadsBack) {
  std::atomic<bool> loan_back{false};
  std::thread holder([&, conn = std::make_shared<db::Connection>(db_test::open(vault.db_path()))]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    loan_back = true;
    conn.reset();
  });
  auto sole = db::ExclusiveAccess::acquire(vault.db_path(), std::chrono::seconds(20));
  holder.join();
  ASSERT_TRUE(sole);
  EXPECT_TRUE(sole->drained());
  EXPECT_TRUE(loan_back.load());
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 'tasks'"), "1");  // own thread leases

  std::atomic<bool> leased{false};
  std::thread other([&] {
    auto conn = db::crypto::open_encrypted(vault.db_path());
    leased = conn.ok();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(leased.load());
  sole.reset();
  other.join();
  EXPECT_TRUE(leased.load());

  // A loan that is not handed back in time: granted, not drained.
  auto kept = db_test::open(vault.db_path());
  std::thread([&] {
    auto late = db::ExclusiveAccess::acquire(vault.db_path(), std::chrono::milliseconds(100));
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->drained());
  }).join();
}

}  // namespace
