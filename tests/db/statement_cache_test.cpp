#include "db/statement_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/connection_pool.hpp"
#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "db_test_util.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::TempVault;

constexpr const char* kValueSql = "SELECT value FROM app_settings WHERE key = ?";
constexpr const char* kCountSql = "SELECT COUNT(*) FROM app_settings";

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok());
    auto conn = db_test::open(vault.db_path());
    db_test::exec(conn, "INSERT INTO app_settings (key, value) VALUES ('a', '1'), ('b', '2')");
  }
  TempVault vault;
};

std::string value_of(db::Connection& conn, std::optional<std::string> key) {
  auto stmt = conn.prepare_cached(kValueSql);
  if (!stmt.ok()) return "<error " + stmt.error().message + ">";
  if (key) {
    EXPECT_TRUE(stmt->bind(1, *key).ok());
  }
  auto row = stmt->step();
  if (!row.ok()) return "<error " + row.error().message + ">";
  if (!*row) return "<none>";
  return stmt->as_text(0).value_or("NULL");
}

// The second use gets the very statement of the first, as a fresh one would
// be: its parameters unbound and its read ended (a read dropped mid-way
// must not hide what was committed after it).
TEST_F(StatementCacheTest, AKeptStatementComesBackResetAndUnbound) {
  auto conn = db_test::open(vault.db_path());
  sqlite3_stmt* first = nullptr;
  {
    auto stmt = conn.prepare_cached("SELECT key FROM app_settings WHERE key >= ? ORDER BY key");
    ASSERT_TRUE(stmt.ok());
    first = stmt->raw();
    ASSERT_TRUE(stmt->bind(1, "a").ok());
    ASSERT_TRUE(*stmt->step());  // dropped after one of two rows
  }
  {
    auto other = db_test::open(vault.db_path());
    db_test::exec(other, "INSERT INTO app_settings (key, value) VALUES ('c', '3')");
  }
  auto again = conn.prepare_cached("SELECT key FROM app_settings WHERE key >= ? ORDER BY key");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->raw(), first);
  EXPECT_FALSE(*again->step()) << "the parameter of the last use is still bound";
  ASSERT_TRUE(again->reset().ok());
  ASSERT_TRUE(again->bind(1, "a").ok());
  int rows = 0;
  while (*again->step()) ++rows;
  EXPECT_EQ(rows, 3);
}

// Between two uses another connection commits, changes the table's layout
// or removes the table; the kept statement answers as a new one would.
TEST_F(StatementCacheTest, AKeptStatementFollowsWhatChangedBetweenItsUses) {
  struct Case {
    const char* name;
    const char* change;
    const char* expected;
  } cases[] = {
      {"a commit", "UPDATE app_settings SET value = '9' WHERE key = 'a'", "9"},
      {"a new layout",
       "DROP TABLE app_settings; CREATE TABLE app_settings (note TEXT, key TEXT PRIMARY KEY, value TEXT); "
       "INSERT INTO app_settings (note, key, value) VALUES ('n', 'a', '7')",
       "7"},
      {"the table gone", "DROP TABLE app_settings", "<error"},
  };
  for (const auto& c : cases) {
    TempVault v;
    ASSERT_TRUE(db::initialize_schema(v.db_path()).ok());
    auto conn = db_test::open(v.db_path());
    db_test::exec(conn, "INSERT INTO app_settings (key, value) VALUES ('a', '1')");
    EXPECT_EQ(value_of(conn, "a"), "1") << c.name;
    {
      auto other = db::Connection::open(v.db_path());  // a handle of its own, outside the pool
      ASSERT_TRUE(other.ok());
      ASSERT_TRUE(db::crypto::run_pragma(*other, "PRAGMA key = " +
                                                     db::crypto::raw_key_literal(*db::crypto::get_or_create_db_key()))
                      .ok());
      auto changed = other->execute_batch(c.change);
      ASSERT_TRUE(changed.ok()) << c.name << ": " << changed.error().message;
    }
    EXPECT_EQ(value_of(conn, "a").substr(0, std::string(c.expected).size()), c.expected) << c.name;
  }
}

// Kept statements are the handle's, not a caller's: a handle with only idle
// ones goes back to the pool. One still held when its connection ends keeps
// the handle out of the pool; dropped later, it goes with the handle.
TEST_F(StatementCacheTest, AHandleIsPooledWithItsIdleStatementsAndClosedUnderAHeldOne) {
  db::drop_pooled_connections(vault.db_path());
  sqlite3* handle = nullptr;
  {
    auto conn = db_test::open(vault.db_path());
    handle = conn.raw();
    EXPECT_EQ(value_of(conn, "a"), "1");
  }
  EXPECT_EQ(db::idle_pooled_connections(vault.db_path()), 1u);
  EXPECT_EQ(db::statement_cache::kept(handle), 1u);

  db::Statement held;
  {
    auto conn = db_test::open(vault.db_path());
    ASSERT_EQ(conn.raw(), handle) << "the idle handle is lent again";
    auto stmt = conn.prepare_cached(kCountSql);
    ASSERT_TRUE(stmt.ok());
    held = std::move(stmt).value();
  }
  EXPECT_EQ(db::idle_pooled_connections(vault.db_path()), 0u) << "a handle with a statement still held was pooled";
  EXPECT_EQ(db::statement_cache::kept(handle), 0u) << "the closed handle's cache is still known";
  held = db::Statement();  // finalized now, and the handle with it

  auto conn = db_test::open(vault.db_path());
  EXPECT_EQ(value_of(conn, "b"), "2");
  EXPECT_EQ(value_of(conn, std::nullopt), "<none>");
}

// The same text twice at once on one handle: the second is a statement of
// its own, and only one is kept.
TEST_F(StatementCacheTest, TheSameTextTwiceAtOnceGivesTwoStatements) {
  auto conn = db_test::open(vault.db_path());
  auto outer = conn.prepare_cached(kValueSql);
  auto inner = conn.prepare_cached(kValueSql);
  ASSERT_TRUE(outer.ok() && inner.ok());
  EXPECT_NE(outer->raw(), inner->raw());
  ASSERT_TRUE(outer->bind(1, "a").ok());
  ASSERT_TRUE(inner->bind(1, "b").ok());
  ASSERT_TRUE(*outer->step());
  ASSERT_TRUE(*inner->step());
  EXPECT_EQ(*outer->text(0), "1");
  EXPECT_EQ(*inner->text(0), "2");
  sqlite3* handle = conn.raw();
  inner = db::SqlResult<db::Statement>(db::Statement());
  outer = db::SqlResult<db::Statement>(db::Statement());
  EXPECT_EQ(db::statement_cache::kept(handle), 1u);
  auto failed = conn.prepare_cached("SELECT value FROM nowhere");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("nowhere"), std::string::npos) << failed.error().message;
  EXPECT_EQ(db::statement_cache::kept(handle), 1u) << "a text that does not prepare was kept";
}

// A handle on a file that was replaced, or under a key no longer in force,
// is closed with its kept statements: the same text then reads the file as
// it is now.
TEST_F(StatementCacheTest, KeptStatementsNeverReadAReplacedOrReKeyedDatabase) {
  struct Case {
    const char* name;
    void (*replace)(const TempVault&);
    const char* expected;
  } cases[] = {
      {"deleted and created anew",
       [](const TempVault& v) {
         fs::remove(v.db_path());
         fs::remove(v.db_path() + "-wal");
         fs::remove(v.db_path() + "-shm");
         ASSERT_TRUE(db::initialize_schema(v.db_path()).ok());
       },
       "<none>"},
      {"another key in force",
       [](const TempVault& v) { test_support::write_file(v.key_path(), std::string(64, 'b')); }, "<error"},
  };
  for (const auto& c : cases) {
    TempVault v;
    ASSERT_TRUE(db::initialize_schema(v.db_path()).ok());
    sqlite3* handle = nullptr;
    {
      auto conn = db_test::open(v.db_path());
      handle = conn.raw();
      db_test::exec(conn, "INSERT INTO app_settings (key, value) VALUES ('old', 'x')");
      EXPECT_EQ(value_of(conn, "old"), "x") << c.name;
    }
    ASSERT_EQ(db::statement_cache::kept(handle), 1u) << c.name;
    c.replace(v);
    auto conn = db::crypto::open_encrypted(v.db_path());
    ASSERT_TRUE(conn.ok()) << c.name;
    const std::string got = value_of(*conn, "old");
    EXPECT_EQ(got.substr(0, std::string(c.expected).size()), c.expected) << c.name << ": " << got;
  }
}

}  // namespace
