#include "db/crypto.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "db/connection_pool.hpp"
#include "db_test_util.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

TEST(DbKey, KeyFileIsCreatedOnceWithOwnerOnlyMode) {
  TempDir dir;
  const std::string key_path = dir.str("a/b/c/db.key");
  ScopedEnv env("VELLUMARK_DB_KEY_FILE", key_path);
  auto first = db::crypto::get_or_create_db_key();
  ASSERT_TRUE(first.ok()) << first.error().message;
  std::string content = read_file(key_path);
  EXPECT_EQ(content, *first);
  ASSERT_EQ(content.size(), 64u);
  EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto second = db::crypto::get_or_create_db_key();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
}

TEST(DbKey, KeyFileContentRules) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string content;
    bool accepted;
    std::string key;
  } cases[] = {
      {hex64 + "\n", true, hex64},
      {"  " + hex64 + "  ", true, hex64},
      {std::string(64, 'F'), true, std::string(64, 'F')},  // used as read
      {std::string(63, 'a'), false, ""},
      {std::string(65, 'a'), false, ""},
      {std::string(63, 'a') + "g", false, ""},
      {"", false, ""},
      {hex64.substr(0, 32) + "' ; DROP" + hex64.substr(0, 24), false, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string key_path = dir.str("db.key");
    write_file(key_path, c.content);
    ScopedEnv env("VELLUMARK_DB_KEY_FILE", key_path);
    auto key = db::crypto::get_or_create_db_key();
    EXPECT_EQ(key.ok(), c.accepted) << c.content;
    if (c.accepted) {
      EXPECT_EQ(*key, c.key);
    } else {
      EXPECT_EQ(key.error().code, 14);
      EXPECT_EQ(key.error().message,
                "db key file invalid: " + key_path +
                    " does not contain a valid 64-character hex key \u2014 refusing to treat this "
                    "as a fresh install and generate a replacement. Fix or deliberately remove the "
                    "file if it's meant to be regenerated.");
      EXPECT_EQ(read_file(key_path), c.content) << "a damaged key file must be left alone";
    }
  }
}

// A key file read once is not read again while one stat shows it unchanged;
// every way of changing it after that is seen by the next call.
TEST(DbKey, AKeyFileChangedAfterItWasReadIsReadAgain) {
  const std::string first(64, 'a'), second(64, 'b');
  struct Case {
    const char* name;
    void (*change)(const std::string& path, const std::string& key);
    bool new_key_made;  // else the key is `second`
  } cases[] = {
      {"rewritten in place", [](const std::string& path, const std::string& key) { write_file(path, key); }, false},
      {"replaced by a rename",
       [](const std::string& path, const std::string& key) {
         write_file(path + ".new", key);
         fs::rename(path + ".new", path);
       },
       false},
      {"removed", [](const std::string& path, const std::string&) { fs::remove(path); }, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string key_path = dir.str("db.key");
    write_file(key_path, first);
    ScopedEnv env("VELLUMARK_DB_KEY_FILE", key_path);
    // Only a file left alone for a moment before it is read is remembered.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (int call = 0; call < 2; ++call) {
      auto key = db::crypto::get_or_create_db_key();
      ASSERT_TRUE(key.ok()) << c.name;
      EXPECT_EQ(*key, first) << c.name;
    }
    c.change(key_path, second);
    auto key = db::crypto::get_or_create_db_key();
    ASSERT_TRUE(key.ok()) << c.name << ": " << key.error().message;
    if (c.new_key_made) {
      EXPECT_NE(*key, first) << c.name;
      EXPECT_EQ(read_file(key_path), *key) << c.name;
    } else {
      EXPECT_EQ(*key, second) << c.name;
    }
  }
}

TEST(DbKey, UnreadableKeyFileIsAReadFailure) {
  TempDir dir;
  fs::create_directories(dir.path() / "db.key");  // a folder cannot be read as a file
  ScopedEnv env("VELLUMARK_DB_KEY_FILE", dir.str("db.key"));
  auto key = db::crypto::get_or_create_db_key();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message.rfind("db key file read failed: ", 0), 0u) << key.error().message;
}

// A new key could never open a database made with another: the open of an
// encrypted database whose key file is gone fails, naming both, and writes
// no key; a missing, empty or still plain database gets its first key.
TEST(DbKey, AMissingKeyBesideAnEncryptedDatabaseIsRefusedNotRemade) {
  TempDir dir;
  const std::string encrypted = dir.str("memory.db");
  {
    ScopedEnv env("VELLUMARK_DB_KEY_FILE", dir.str("old.key"));
    auto conn = db_test::open(encrypted);
    db_test::exec(conn, "CREATE TABLE t (x TEXT)");
  }
  db::drop_pooled_connections(encrypted);
  const std::string plain = dir.str("plain.db");
  {
    auto conn = db::Connection::open(plain);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(db::crypto::run_pragma(*conn, "CREATE TABLE t (x TEXT)").ok());
  }
  write_file(dir.str("empty.db"), "");
  struct Case {
    std::string db_path;
    bool refused;
  } cases[] = {{encrypted, true}, {plain, false}, {dir.str("empty.db"), false}, {dir.str("missing.db"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db_path);
    const std::string key_path = dir.str("new-" + fs::path(c.db_path).filename().string() + ".key");
    ScopedEnv env("VELLUMARK_DB_KEY_FILE", key_path);
    auto key = db::crypto::get_or_create_db_key(c.db_path);
    EXPECT_EQ(key.ok(), !c.refused);
    EXPECT_EQ(fs::exists(key_path), !c.refused);
    if (!c.refused) continue;
    EXPECT_EQ(key.error().code, 14);
    EXPECT_EQ(key.error().message, "db key missing: the database " + c.db_path + " exists but its key does not: " +
                                       key_path + " does not exist. A new key could never open it, so none is made: "
                                       "put the key back (or point VELLUMARK_DB_KEY_FILE at the key file it was made "
                                       "with).");
    auto conn = db::crypto::open_encrypted(c.db_path);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message, key.error().message);
    EXPECT_FALSE(fs::exists(key_path));
  }
}

// Used all the same, but the user is told, once per file.
TEST(DbKey, AKeyFileOthersCanReadIsUsedWithOneWarning) {
  TempDir dir;
  const std::string key_path = dir.str("db.key");
  write_file(key_path, std::string(64, 'c'));
  ASSERT_EQ(::chmod(key_path.c_str(), 0644), 0);
  ScopedEnv env("VELLUMARK_DB_KEY_FILE", key_path);
  testing::internal::CaptureStderr();
  for (int call = 0; call < 3; ++call) {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // read again, not remembered
    auto key = db::crypto::get_or_create_db_key();
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(*key, std::string(64, 'c'));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "Warning: the database key file " + key_path +
                           " can be read by other users (mode 0644); make it the owner's alone with: chmod 600 " +
                           key_path + "\n";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;

  // An owner-only key file says nothing.
  const std::string private_path = dir.str("private.key");
  write_file(private_path, std::string(64, 'd'));
  ASSERT_EQ(::chmod(private_path.c_str(), 0600), 0);
  ScopedEnv private_env("VELLUMARK_DB_KEY_FILE", private_path);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(db::crypto::get_or_create_db_key().ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(EncryptedDb, FileIsEncryptedAtRestAndWrongKeyFails) {
  TempDir dir;
  const std::string db_path = dir.str("memory.db");
  {
    ScopedEnv env("VELLUMARK_DB_KEY_FILE", dir.str("key1"));
    auto conn = db_test::open(db_path);
    db_test::exec(conn, "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('secret words');");
    EXPECT_EQ(db_test::one(conn, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(db_test::one(conn, "PRAGMA foreign_keys"), "1");
  }
  std::string bytes = read_file(db_path);
  ASSERT_GT(bytes.size(), 16u);
  EXPECT_NE(bytes.substr(0, 15), "SQLite format 3");
  EXPECT_EQ(bytes.find("secret words"), std::string::npos);

  write_file(dir.str("key2"), std::string(64, 'b'));
  ScopedEnv env("VELLUMARK_DB_KEY_FILE", dir.str("key2"));
  auto conn = db::crypto::open_encrypted(db_path);
  ASSERT_TRUE(conn.ok()) << "the key is only tested by the first read";
  auto stmt = conn->prepare("SELECT count(*) FROM sqlite_master");
  ASSERT_FALSE(stmt.ok());
  EXPECT_EQ(stmt.error().message, "file is not a database");
}

// A commit's pages are encrypted on several threads and written some thirty
// frames at a time: a commit of thousands of pages, and a transaction that
// spills pages into the log before it rewrites them and commits, must read
// back whole through another connection, before and after the log is folded.
TEST(EncryptedDb, LargeCommitsAndSpilledTransactionsReadBackWholeThroughAnotherConnection) {
  TempDir dir;
  const std::string db_path = dir.str("memory.db");
  ScopedEnv env("VELLUMARK_DB_KEY_FILE", dir.str("db.key"));
  // 3,000 bytes a row, its letters chosen by the row's id (and by `round`).
  const auto body = [](const std::string& round) {
    return "substr(replace(hex(zeroblob(1500)), '00', char(65 + (id + " + round + ") % 26) || char(97 + id % 7)), 1, "
           "3000)";
  };
  auto writer = db_test::open(db_path);
  db_test::exec(writer, "PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT);");
  db_test::exec(writer, "BEGIN; WITH RECURSIVE n(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM n WHERE id < 3000) "
                        "INSERT INTO t SELECT id, " + body("0") + " FROM n; COMMIT;");
  // A cache of 50 pages spills the transaction's pages into the log long
  // before its commit, which then writes some of them again in place.
  db_test::exec(writer, "PRAGMA cache_size = 50; BEGIN; WITH RECURSIVE n(id) AS (SELECT 3001 UNION ALL SELECT id + 1 "
                        "FROM n WHERE id < 5000) INSERT INTO t SELECT id, " + body("0") + " FROM n; "
                        "UPDATE t SET body = " + body("1") + " WHERE id BETWEEN 3001 AND 3500; COMMIT;");
  const std::string whole = "SELECT count(*) FROM t WHERE body = CASE WHEN id BETWEEN 3001 AND 3500 THEN " +
                            body("1") + " ELSE " + body("0") + " END";
  {
    auto reader = db_test::open(db_path);
    EXPECT_EQ(db_test::one(reader, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db_test::one(reader, whole), "5000");
    EXPECT_EQ(db_test::one(reader, "PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
  }
  auto again = db_test::open(db_path);
  EXPECT_EQ(db_test::one(again, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db_test::one(again, whole), "5000");
}

// Each thread keeps its page cipher and MAC keyed between pages: databases
// under different keys written and read in turn on one thread must each
// get their own key's pages, and a database opened under the wrong key on
// a thread whose contexts hold the right one must still be refused.
TEST(EncryptedDb, DatabasesUnderDifferentKeysWrittenInTurnOnOneThreadKeepTheirOwnKeys) {
  TempDir dir;
  const std::string a_path = dir.str("a.db"), b_path = dir.str("b.db");
  const std::string a_key = dir.str("a.key"), b_key = dir.str("b.key");
  write_file(a_key, std::string(64, 'a'));
  write_file(b_key, std::string(64, 'b'));
  auto open_with = [](const std::string& path, const std::string& key) {
    ScopedEnv env("VELLUMARK_DB_KEY_FILE", key);
    return db_test::open(path);
  };
  auto a = open_with(a_path, a_key);
  auto b = open_with(b_path, b_key);
  for (auto* conn : {&a, &b})
    db_test::exec(*conn, "PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT);");
  // Small commits and commits of hundreds of pages (encrypted on several
  // threads), in turn.
  for (int round = 0; round < 6; ++round) {
    const std::string rows = std::to_string(round % 2 ? 400 : 3);
    for (auto* conn : {&a, &b})
      db_test::exec(*conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + rows +
                               ") INSERT INTO t (body) SELECT hex(randomblob(1500)) FROM n;");
    EXPECT_EQ(db_test::one(a, "SELECT count(*) FROM t"), db_test::one(b, "SELECT count(*) FROM t"));
  }
  const std::string count = db_test::one(a, "SELECT count(*) FROM t");
  EXPECT_EQ(count, std::to_string(3 * 3 + 3 * 400));
  {
    ScopedEnv env("VELLUMARK_DB_KEY_FILE", b_key);
    auto wrong = db::crypto::open_encrypted(a_path);
    ASSERT_TRUE(wrong.ok());
    EXPECT_FALSE(wrong->prepare("SELECT count(*) FROM t").ok()) << "a's pages passed under b's key";
  }
  std::thread([&] {
    for (const auto& [path, key] : {std::pair{a_path, a_key}, std::pair{b_path, b_key}}) {
      auto reader = open_with(path, key);
      EXPECT_EQ(db_test::one(reader, "PRAGMA integrity_check"), "ok") << path;
      EXPECT_EQ(db_test::one(reader, "SELECT count(*) FROM t"), count) << path;
    }
  }).join();
}

// Every page written carries random bytes (its IV first), drawn ahead a few
// pages at a time on each thread. A child forked from a thread holding
// bytes drawn ahead must not deal out those its parent goes on to use:
// after the fork both write a new database the same way, and no page
// either writes repeats an IV. The log keeps every page as written. Plain
// SQLite calls on this thread only, so that the child touches no other
// thread's state.
TEST(EncryptedDb, PagesWrittenByAForkedChildAndItsParentNeverShareAnIv) {
  TempDir dir;
  constexpr std::size_t kLogHeader = 32, kFrameHeader = 24, kPageSize = 4096, kIvAt = 4096 - 80, kIvSize = 16;
  // Opens `path` and writes `rows` rows a commit each (a page or two, so
  // encrypted on this thread); the handle stays open, and with it the log.
  const auto write_rows = [](const std::string& path, int rows) -> sqlite3* {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, ("PRAGMA key = \"x'" + std::string(64, 'c') + "'\"").c_str(), nullptr, nullptr, nullptr) ==
                  SQLITE_OK &&
              sqlite3_exec(db,
                           "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                           "CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)",
                           nullptr, nullptr, nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < rows; ++i)
      ok = sqlite3_exec(db, "INSERT INTO t (body) VALUES (randomblob(3000))", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
      sqlite3_close(db);
      return nullptr;
    }
    return db;
  };
  // Bytes drawn ahead and a few pages' worth dealt out: in a process of
  // its own (as the tests run) the fork comes with most of them left.
  sqlite3* before = write_rows(dir.str("before.db"), 1);
  ASSERT_NE(before, nullptr);
  sqlite3_close(before);
  const std::string parent_db = dir.str("parent.db"), child_db = dir.str("child.db");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(write_rows(child_db, 30) ? 0 : 1);  // left open: its log stays
  sqlite3* parent = write_rows(parent_db, 30);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_NE(parent, nullptr);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::map<std::string, std::string> seen;  // IV -> where
  std::size_t frames = 0;
  for (const std::string& path : {parent_db, child_db}) {
    const std::string log = read_file(path + "-wal");
    ASSERT_GT(log.size(), kLogHeader) << path;
    for (std::size_t at = kLogHeader; at + kFrameHeader + kPageSize <= log.size(); at += kFrameHeader + kPageSize) {
      const std::string iv = log.substr(at + kFrameHeader + kIvAt, kIvSize);
      const std::string where = fs::path(path).filename().string() + " frame " + std::to_string(frames++);
      const auto [it, fresh] = seen.emplace(iv, where);
      EXPECT_TRUE(fresh) << where << " has the IV of " << it->second;
    }
  }
  sqlite3_close(parent);
  EXPECT_GT(frames, 60u);
}

TEST(EncryptedDb, DatabaseAndItsLogFilesAreOwnerOnlyUnderAnOpenUmask) {
  TempDir dir;
  ScopedEnv env("VELLUMARK_DB_KEY_FILE", dir.str("key"));
  const std::string db_path = dir.str("memory.db");
  const mode_t old_mask = ::umask(022);
  {
    auto conn = db_test::open(db_path);
    db_test::exec(conn, "PRAGMA journal_mode = WAL; CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('words');");
    ::umask(old_mask);
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat((db_path + suffix).c_str(), &st), 0) << suffix;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
  }
  ::umask(old_mask);
}

TEST(EncryptedDb, EscapeSqlString) {
  EXPECT_EQ(db::crypto::escape_sql_string("/tmp/it's a 'path'"), "/tmp/it''s a ''path''");
  EXPECT_EQ(db::crypto::escape_sql_string("plain"), "plain");
}

}  // namespace
