// The process's write gate: a writer that asks while another writer holds
// the database goes in before that writer's next transaction, whatever form
// its write takes; reads never wait for it.
#include "db/write_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "db/connection_pool.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db_test_util.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;

class WriteGateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok()); }
  test_support::TempVault vault;
};

bool set_row(db::Connection& conn, const std::string& key) {
  return conn.execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, 'x')", key).ok();
}

// A writer that commits and at once begins again (as a batch writer does)
// holds the database three times in a row; the other writer asks during
// the first hold and must have landed when the second begins.
TEST_F(WriteGateTest, WaitingWriterGoesBeforeTheHoldersNextTransaction) {
  const std::string db = vault.db_path();
  const struct {
    const char* name;
    std::function<bool()> write;
  } cases[] = {
      {"autocommit statement",
       [&] {
         auto conn = db_test::open(db);
         return set_row(conn, "other");
       }},
      {"unit of work",
       [&] {
         auto unit = db::UnitOfWork::begin(db);
         return unit.ok() && db::set_app_setting(db, "other", "x").ok() && unit->commit().ok();
       }},
      {"literal BEGIN IMMEDIATE",
       [&] {
         auto conn = db_test::open(db);
         return conn.execute_batch("BEGIN IMMEDIATE").ok() && set_row(conn, "other") &&
                conn.execute_batch("COMMIT").ok();
       }},
      {"deferred transaction",
       [&] {
         auto conn = db_test::open(db);
         auto tx = db::Transaction::savepoint(conn, "deferred");
         return tx.ok() && set_row(conn, "other") && set_row(conn, "other too") && tx->commit().ok();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto conn = db_test::open(db);
      db_test::exec(conn, "DELETE FROM app_settings WHERE key = 'other'");
    }
    std::atomic<bool> first_held{false};
    std::atomic<int> seen_at_second{-1};
    std::thread holder([&] {
      for (int round = 0; round < 3; ++round) {
        auto unit = db::UnitOfWork::begin(db);
        ASSERT_TRUE(unit.ok());
        if (round == 1)
          seen_at_second =
              db_test::one(unit->connection(), "SELECT COUNT(*) FROM app_settings WHERE key = 'other'") == "1";
        ASSERT_TRUE(db::set_app_setting(db, "holder", std::to_string(round)).ok());
        first_held = true;
        std::this_thread::sleep_for(400ms);
        ASSERT_TRUE(unit->commit().ok());
      }
    });
    while (!first_held) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // well inside the first hold
    EXPECT_TRUE(c.write());
    holder.join();
    EXPECT_EQ(seen_at_second.load(), 1) << "the waiting write landed after the holder's next transaction began";
  }
}

TEST_F(WriteGateTest, ReadsDoNotWaitForAHeldGate) {
  const std::string db = vault.db_path();
  std::atomic<bool> read_done{false};
  auto unit = db::UnitOfWork::begin(db);
  ASSERT_TRUE(unit.ok());
  ASSERT_TRUE(db::set_app_setting(db, "holder", "1").ok());
  std::thread reader([&] {
    auto conn = db_test::open(db);
    EXPECT_EQ(db_test::one(conn, "SELECT COUNT(*) FROM app_settings WHERE key = 'holder'"), "0");
    read_done = true;
  });
  for (int waited = 0; waited < 10000 && !read_done; ++waited) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(read_done.load()) << "a read waited for the writer";
  ASSERT_TRUE(unit->commit().ok());
  reader.join();
}

// A thread that holds the turn through a unit of work passes again at once
// with a turn of its own; another thread's turn waits until both end.
TEST_F(WriteGateTest, TurnIsTheThreadsAndEndsWithItsLastHold) {
  db::WriteGate* gate = db::write_gate_for(vault.db_path());
  ASSERT_NE(gate, nullptr);
  std::atomic<bool> other_in{false};
  std::thread other;
  {
    auto unit = db::UnitOfWork::begin(vault.db_path());
    ASSERT_TRUE(unit.ok());
    {
      const db::WriteGateTurn again(gate);  // would wait forever if it were not reentrant
      other = std::thread([&] {
        const db::WriteGateTurn turn(gate);
        other_in = true;
      });
      ASSERT_TRUE(unit->commit().ok());
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(other_in.load()) << "the turn ended with the unit while this thread still held it";
    }
  }
  other.join();
  EXPECT_TRUE(other_in.load());
}

}  // namespace
