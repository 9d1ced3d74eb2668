// The process's write gate: a writer that asks while another writer holds
// the database goes in before that writer's next transaction, whatever form
// its write takes; reads never wait for it.
#include "db/write_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "db/agent_scopes.hpp"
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

// Writers queue behind a held turn, the foreground ones (an agent's call)
// among background ones (indexing, the watcher's notes); each lands a row
// and records when its turn came. A foreground writer goes before the
// background ones that asked before it, but passes a waiting background
// writer only a few times in a row.
TEST_F(WriteGateTest, ForegroundWritesGoBeforeWaitingBackgroundWritesAFewAtATime) {
  const std::string db = vault.db_path();
  db::WriteGate* gate = db::write_gate_for(db);
  ASSERT_NE(gate, nullptr);
  const struct {
    const char* name;
    std::vector<bool> queued;  // in the order of asking: true for a foreground writer
    std::vector<int> granted;  // the writers' places in that order, in the order they land
  } cases[] = {
      {"one agent behind the indexing", {false, false, false, false, false, true}, {5, 0, 1, 2, 3, 4}},
      {"many agent calls ahead of one background writer",
       {false, true, true, true, true, true, true, true, true, true, true},
       {1, 2, 3, 4, 5, 6, 7, 8, 0, 9, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto conn = db_test::open(db);
      ASSERT_TRUE(conn.execute("DELETE FROM app_settings WHERE key LIKE 'writer %'").ok());
    }
    std::vector<std::thread> writers;
    {
      const db::WriteGateTurn held(gate);
      for (std::size_t i = 0; i < c.queued.size(); ++i) {
        const std::size_t waiting_before = db::write_gate_stats(gate).waiting;
        writers.emplace_back([&, i] {
          std::optional<db::ForegroundWrites> foreground;
          if (c.queued[i]) foreground.emplace();
          auto conn = db_test::open(db);
          ASSERT_TRUE(set_row(conn, "writer " + std::to_string(i)));
        });
        for (int waited = 0; waited < 5000 && db::write_gate_stats(gate).waiting == waiting_before; ++waited)
          std::this_thread::sleep_for(1ms);
        ASSERT_EQ(db::write_gate_stats(gate).waiting, waiting_before + 1);
      }
    }
    for (auto& writer : writers) writer.join();
    // The rows' own order is the order the turns came in: a writer's thread
    // may be put aside between its commit and any note it makes afterwards.
    std::vector<int> order;
    auto conn = db_test::open(db);
    for (const auto& key : db_test::rows(conn, "SELECT key FROM app_settings WHERE key LIKE 'writer %' ORDER BY rowid"))
      order.push_back(std::stoi(key.substr(7)));
    EXPECT_EQ(order, c.granted);
  }
}

// A stamp is bookkeeping: while another thread holds the turn, an agent's
// call stamped a moment ago from another address answers at once and
// leaves the stamp for later, instead of waiting behind the writer.
TEST_F(WriteGateTest, DueStampDoesNotWaitBehindAnotherWriter) {
  const std::string db = vault.db_path();
  ASSERT_TRUE(db::get_or_create_agent_scope_reporting_new(db, "stamped-agent", "127.0.0.1").ok());
  std::atomic<bool> answered{false};
  std::atomic<bool> answered_while_held{false};
  std::thread holder([&] {
    auto unit = db::UnitOfWork::begin(db);
    ASSERT_TRUE(unit.ok());
    ASSERT_TRUE(db::set_app_setting(db, "holder", "1").ok());
    for (int waited = 0; waited < 5000 && !answered; ++waited) std::this_thread::sleep_for(1ms);
    answered_while_held = answered.load();
    ASSERT_TRUE(unit->commit().ok());
  });
  std::this_thread::sleep_for(50ms);
  auto scope = db::get_or_create_agent_scope_reporting_new(db, "stamped-agent", "127.0.0.2");
  answered = true;
  holder.join();
  ASSERT_TRUE(scope.ok());
  EXPECT_TRUE(answered_while_held.load()) << "the call waited for the other writer to stamp its address";
  auto later = db::get_or_create_agent_scope_reporting_new(db, "stamped-agent", "127.0.0.2");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->first.value("last_seen_ip", ""), "127.0.0.2") << "the stamp left for later never landed";
}

}  // namespace

namespace {

// A holder that never lets go (until told): a writer waiting for it fails
// within the database's busy timeout, with an error that names the holder's
// thread, since when it holds the turn and what it runs; the console has
// the same line, and the holder's long hold is printed when it ends. The
// gate works on afterwards.
TEST_F(WriteGateTest, WriterWaitingForAHolderThatNeverLetsGoFailsNamingIt) {
  const std::string db = vault.db_path();
  const struct {
    const char* name;
    const char* running;  // what the error says the holder runs
    std::function<void(std::atomic<bool>& holding, std::atomic<bool>& release)> hold;
  } holders[] = {
      {"a turn held by name", "a test holder that never lets go",
       [&](std::atomic<bool>& holding, std::atomic<bool>& release) {
         const db::WriteGateTurn turn(db::write_gate_for(db), db::WriteGateTurn::Wait::UntilGranted,
                                      "a test holder that never lets go");
         holding = true;
         while (!release) std::this_thread::sleep_for(5ms);
       }},
      {"an open write transaction", "BEGIN IMMEDIATE",
       [&](std::atomic<bool>& holding, std::atomic<bool>& release) {
         auto conn = db_test::open(db);
         db_test::exec(conn, "BEGIN IMMEDIATE");
         holding = true;
         while (!release) std::this_thread::sleep_for(5ms);
         db_test::exec(conn, "ROLLBACK");
       }},
  };
  const struct {
    const char* name;
    std::function<std::string()> write;  // the error text; empty when it landed
  } writers[] = {
      {"an agent's autocommit write",
       [&]() -> std::string {
         const db::ForegroundWrites foreground;
         auto conn = db_test::open(db);
         auto r = conn.execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('late', 'x')");
         return r.ok() ? std::string() : r.error().message;
       }},
      {"a background unit of work",
       [&]() -> std::string {
         auto unit = db::UnitOfWork::begin(db);
         return unit.ok() ? std::string() : unit.error().text();
       }},
  };
  for (const auto& holder : holders) {
    for (const auto& writer : writers) {
      SCOPED_TRACE(std::string(holder.name) + " / " + writer.name);
      std::atomic<bool> release{false}, holding{false};
      std::atomic<long> holder_tid{0};
      std::thread held([&] {
        pthread_setname_np(pthread_self(), "ra-test-holder");
        holder_tid = static_cast<long>(::gettid());
        holder.hold(holding, release);
      });
      while (!holding) std::this_thread::sleep_for(1ms);
      testing::internal::CaptureStderr();
      const auto asked = std::chrono::steady_clock::now();
      const std::string error = writer.write();
      const auto waited = std::chrono::steady_clock::now() - asked;
      release = true;
      held.join();
      const std::string console = testing::internal::GetCapturedStderr();
      EXPECT_LT(waited, db::kWriteGateLongestWait + 1500ms);
      EXPECT_GE(waited, db::kWriteGateLongestWait - 100ms);
      EXPECT_NE(error.find("database is locked"), std::string::npos) << error;
      const std::string named = "thread " + std::to_string(holder_tid.load()) + " \"ra-test-holder\" since ";
      EXPECT_NE(error.find(named), std::string::npos) << error;
      EXPECT_NE(error.find(std::string("running: ") + holder.running), std::string::npos) << error;
      EXPECT_NE(console.find(error), std::string::npos) << console;
      EXPECT_NE(console.find("The write turn was held "), std::string::npos) << console;
      auto conn = db_test::open(db);
      EXPECT_TRUE(set_row(conn, "after")) << "the gate is free again";
      EXPECT_EQ(db::write_gate_stats(db::write_gate_for(db)).waiting, 0u);
    }
  }
}

}  // namespace
