/*
 * Checks the three ways a whole database file is rewritten: plain to encrypted in place, encrypted
 * to a passphrase backup, and backup back over the live file. A typical test fills the live
 * database in an inner block so its connection closes, exports a backup, changes the live rows,
 * then restores, so that the two contents can be told apart. A restore returns the path to which
 * the former live file was moved, and the tests open both paths to see which rows ended up where.
 * Later tests repeat this with an open write-ahead log, names already taken and writers running.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <atomic>

#include "db/connection_pool.hpp"
#include "db/crypto.hpp"
#include "common/time_format.hpp"
#include "db/schema.hpp"
#include "db_test_util.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::CaptureStdout;
using test_support::TempVault;

// Returns void because ASSERT_TRUE expands to a bare return. A failure here therefore ends only
// this helper, and the calling test runs on with the failure recorded.
void make_plain_db(const std::string& path) {
  auto conn = db::Connection::open(path);  // no key: plain SQLite
  ASSERT_TRUE(conn.ok());
  db_test::exec(*conn, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
                       "INSERT INTO notes (body) VALUES ('one'), ('two'), ('it''s three');");
}

TEST(PlainToEncrypted, MissingFileIsLeftMissing) {
  TempVault vault;
  ASSERT_TRUE(db::crypto::migrate_encrypt_existing_plaintext_db(vault.db_path()).ok());
  EXPECT_FALSE(fs::exists(vault.db_path()));
}

TEST(PlainToEncrypted, ConvertsOnceKeepingRows) {
  TempVault vault;
  make_plain_db(vault.db_path());
  // Bytes 0 to 14 of a plain SQLite file hold this text and byte 15 is a NUL, so comparing 15
  // bytes avoids having to put the NUL in the literal.
  ASSERT_EQ(test_support::read_file(vault.db_path()).substr(0, 15), "SQLite format 3");
  {
    CaptureStdout out;
    ASSERT_TRUE(db::crypto::migrate_encrypt_existing_plaintext_db(vault.db_path()).ok());
    EXPECT_EQ(out.finish(), "[Vellumark] Migrated existing database to encrypted storage\n");
  }
  EXPECT_NE(test_support::read_file(vault.db_path()).substr(0, 15), "SQLite format 3");
  EXPECT_FALSE(fs::exists(vault.db_path() + ".encrypting"));
  auto conn = db_test::open(vault.db_path());
  EXPECT_EQ(db_test::rows(conn, "SELECT id, body FROM notes ORDER BY id"),
            (std::vector<std::string>{"1|one", "2|two", "3|it's three"}));
  {
    // The second run meets a file that is already encrypted. It must succeed without printing the
    // message again, which would mean another conversion.
    CaptureStdout out;
    ASSERT_TRUE(db::crypto::migrate_encrypt_existing_plaintext_db(vault.db_path()).ok());
    EXPECT_EQ(out.finish(), "");
  }
}

TEST(PlainToEncrypted, OtherKeyIsLeftUntouched) {
  TempVault vault;
  test_support::write_file(vault.dir().str("other.key"), std::string(64, 'b'));
  {
    // The override lasts for this block only. The connection is declared after it and so is
    // destroyed first, while the other key file is still in force; after the block the vault's own
    // key setting applies again.
    test_support::ScopedEnv other("VELLUMARK_DB_KEY_FILE", vault.dir().str("other.key"));
    auto conn = db_test::open(vault.db_path());
    db_test::exec(conn, "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  }
  const std::string before = test_support::read_file(vault.db_path());
  ASSERT_TRUE(db::crypto::get_or_create_db_key().ok());  // this installation's own key, another than the file's
  // Under this installation's key the file is unreadable, yet it is not plaintext either. The call
  // has to report success and leave it alone, and comparing all the bytes shows that nothing was
  // rewritten.
  ASSERT_TRUE(db::crypto::migrate_encrypt_existing_plaintext_db(vault.db_path()).ok());
  EXPECT_EQ(test_support::read_file(vault.db_path()), before);
}

TEST(PassphraseBackup, RoundTripSetsLiveDatabaseAside) {
  TempVault vault;
  // The space and apostrophe in the path, and the quotes in the passphrase below, would break an
  // SQL string literal if they reached a statement without being doubled.
  const std::string backup = vault.dir().str("backup it's.db");
  {
    auto conn = db_test::open(vault.db_path());
    db_test::exec(conn, "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('from backup');");
  }
  ASSERT_TRUE(db::crypto::export_to_passphrase(vault.db_path(), backup, "pass 'word'").ok());
  {
    auto conn = db_test::open(vault.db_path());
    db_test::exec(conn, "UPDATE t SET x = 'changed later'");
  }
  auto set_aside = db::crypto::import_from_passphrase(backup, "pass 'word'", vault.db_path());
  ASSERT_TRUE(set_aside.ok()) << set_aside.error().message;
  EXPECT_TRUE(std::regex_match(*set_aside, std::regex(".*/memory\\.db\\.before-restore-\\d{8}-\\d{6}")))
      << *set_aside;
  EXPECT_FALSE(fs::exists(vault.db_path() + ".restoring"));
  auto live = db_test::open(vault.db_path());
  EXPECT_EQ(db_test::one(live, "SELECT x FROM t"), "from backup");
  // The file set aside opens the same way as the live one: it is still under the installation's
  // key, not under the passphrase.
  auto old = db_test::open(*set_aside);
  EXPECT_EQ(db_test::one(old, "SELECT x FROM t"), "changed later");
}

// The live database keeps a write-ahead log; a restore must neither replay
// the old log into the restored file nor lose it from the file set aside.
TEST(PassphraseBackup, RestoreOverALiveLogKeepsBothDatabasesWhole) {
  TempVault vault;
  ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok());
  const std::string backup = vault.dir().str("backup.db");
  {
    auto conn = db_test::open(vault.db_path());
    EXPECT_EQ(db_test::one(conn, "PRAGMA journal_mode"), "wal");
    db_test::exec(conn, "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('from backup');");
  }
  ASSERT_TRUE(db::crypto::export_to_passphrase(vault.db_path(), backup, "pw").ok());

  // Stays open through the restore. When the last connection to a database closes, SQLite normally
  // folds the log into the main file and deletes it, and there would be no live log to test.
  auto writer = db_test::open(vault.db_path());
  db_test::exec(writer, "UPDATE t SET x = 'changed later'");
  // A reader in the middle of a transaction keeps the change in the log.
  auto reader = db_test::open(vault.db_path());
  // BEGIN alone takes no snapshot in SQLite; the SELECT starts the read that pins the log.
  db_test::exec(reader, "BEGIN; SELECT count(*) FROM t;");
  ASSERT_TRUE(fs::exists(vault.db_path() + "-wal"));

  auto set_aside = db::crypto::import_from_passphrase(backup, "pw", vault.db_path());
  ASSERT_TRUE(set_aside.ok()) << set_aside.error().message;
  {
    auto live = db_test::open(vault.db_path());
    EXPECT_EQ(db_test::one(live, "SELECT x FROM t"), "from backup");
    EXPECT_EQ(db_test::one(live, "PRAGMA integrity_check"), "ok");
  }
  db_test::exec(reader, "COMMIT");
  auto old = db_test::open(*set_aside);
  EXPECT_EQ(db_test::one(old, "SELECT x FROM t"), "changed later");
  EXPECT_EQ(db_test::one(old, "PRAGMA integrity_check"), "ok");
}

TEST(PassphraseBackup, WrongPassphraseOrMissingFileTouchesNothing) {
  TempVault vault;
  const std::string backup = vault.dir().str("backup.db");
  {
    auto conn = db_test::open(vault.db_path());
    db_test::exec(conn, "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('live');");
  }
  ASSERT_TRUE(db::crypto::export_to_passphrase(vault.db_path(), backup, "right").ok());
  // Taken after the export, so the comparison further down covers the two failed restores and
  // nothing else.
  const std::string live_before = test_support::read_file(vault.db_path());

  auto wrong = db::crypto::import_from_passphrase(backup, "wrong", vault.db_path());
  ASSERT_FALSE(wrong.ok());
  // One message serves both causes, because a wrong key and a damaged file look alike to the
  // reader: in either case the pages do not decrypt to a database.
  EXPECT_EQ(wrong.error().message,
            "restore failed: incorrect passphrase, or not a valid Rodazavur Adure backup file");
  auto missing = db::crypto::import_from_passphrase(vault.dir().str("nope.db"), "right", vault.db_path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "restore failed: backup file not found: " + vault.dir().str("nope.db"));

  EXPECT_EQ(test_support::read_file(vault.db_path()), live_before);
  for (const auto& entry : fs::directory_iterator(vault.dir().path()))
    EXPECT_EQ(entry.path().filename().string().find("before-restore"), std::string::npos);
}

TEST(PassphraseBackup, RestoreWithoutLiveDatabaseReturnsUnusedSetAsidePath) {
  TempVault vault;
  const std::string source = vault.dir().str("source.db");
  {
    auto conn = db_test::open(source);
    db_test::exec(conn, "CREATE TABLE t (x); INSERT INTO t VALUES (7);");
  }
  const std::string backup = vault.dir().str("backup.db");
  ASSERT_TRUE(db::crypto::export_to_passphrase(source, backup, "pw").ok());
  auto set_aside = db::crypto::import_from_passphrase(backup, "pw", vault.db_path());
  ASSERT_TRUE(set_aside.ok());
  // With no live file to move, the call still succeeds and returns a path, but nothing exists
  // there. A caller must not take the returned path as proof that an old copy was kept.
  EXPECT_FALSE(fs::exists(*set_aside));
  auto live = db_test::open(vault.db_path());
  EXPECT_EQ(db_test::one(live, "SELECT x FROM t"), "7");
}

TEST(PassphraseBackup, FailedExportLeavesNoBackupFile) {
  TempVault vault;
  {
    auto conn = db_test::open(vault.db_path());
    db_test::exec(conn, "CREATE TABLE t (x BLOB);"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
                        " INSERT INTO t SELECT randomblob(4096) FROM n;");
  }
  const std::string backup = vault.dir().str("backup.db");
  // Cap the size of files this process writes so the export fails part-way.
  std::signal(SIGXFSZ, SIG_IGN);
  // By default SIGXFSZ kills the process. With the signal ignored, a write past the limit fails
  // with an error that the export can report.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
  // limit, which is what makes the reset below possible. The table holds 200 * 4096 = 819,200
  // bytes of blobs, far above the 65,536 allowed, so the export cannot finish.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = db::crypto::export_to_passphrase(vault.db_path(), backup, "pw");
  // Put back before any assertion: a failing ASSERT returns at once and would leave the limit on
  // the tests that follow.
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(fs::exists(backup)) << "a partial copy would pass for a backup";
}

}  // namespace

namespace {

// A restore never overwrites a set-aside copy: the name of its second is
// taken (here by stand-ins for the next seconds too), so it picks another.
TEST(PassphraseBackup, RestoreKeepsEverySetAsideCopyOfTheSameSecond) {
  TempVault vault;
  ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok());
  const std::string backup = vault.dir().str("it's a backup.db");
  {
    auto conn = db_test::open(vault.db_path());
    db_test::exec(conn, "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('backup');");
  }
  ASSERT_TRUE(db::crypto::export_to_passphrase(vault.db_path(), backup, "it's long 1").ok());
  {
    auto conn = db_test::open(vault.db_path());
    db_test::exec(conn, "UPDATE t SET x = 'live'");
  }
  std::vector<std::string> taken;
  const auto start = common::now();
  // Takes the names for seconds 0 to 29 from now, so the clash happens even if the restore starts
  // some seconds later. The names must be built just as the restore builds them, or nothing would
  // clash and the test would prove little.
  for (int s = 0; s < 30; ++s) {
    taken.push_back(vault.db_path() + ".before-restore-" + common::local_compact(start + std::chrono::seconds(s)));
    test_support::write_file(taken.back(), "an earlier copy");
  }
  auto set_aside = db::crypto::import_from_passphrase(backup, "it's long 1", vault.db_path());
  ASSERT_TRUE(set_aside.ok()) << set_aside.error().message;
  for (const auto& path : taken) EXPECT_EQ(test_support::read_file(path), "an earlier copy") << path;
  auto old = db_test::open(*set_aside);
  EXPECT_EQ(db_test::one(old, "SELECT x FROM t"), "live");
  auto live = db_test::open(vault.db_path());
  EXPECT_EQ(db_test::one(live, "SELECT x FROM t"), "backup");
}

// Writers of the process keep going through a restore: each committed row
// is in exactly one of the two databases, those committed after the restore
// in the restored one, and both files are whole.
TEST(PassphraseBackup, RestoreUnderRunningWritersLosesAndTearsNothing) {
  TempVault vault;
  ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok());
  const std::string backup = vault.dir().str("backup.db");
  {
    auto conn = db_test::open(vault.db_path());
    db_test::exec(conn, "CREATE TABLE w (writer INTEGER, n INTEGER, pad TEXT)");
  }
  ASSERT_TRUE(db::crypto::export_to_passphrase(vault.db_path(), backup, "pw 123456789").ok());

  std::atomic<bool> stop{false}, restored{false};
  struct Committed {
    std::vector<int> all, after_restore;
  };
  // Sized before the threads start, so the elements never move. Writer id touches only
  // committed[id], and the main thread reads the lists after the joins, so they need no lock.
  std::vector<Committed> committed(2);
  std::atomic<int> writers_after_restore{0};
  std::vector<std::thread> writers;
  for (int id = 0; id < 2; ++id) {
    writers.emplace_back([&, id] {
      // n also advances when an attempt fails, so a writer tries each number at most once and a
      // committed number should match exactly one row.
      for (int n = 0; !stop.load(); ++n) {
        // Read before the transaction begins. If it is true, the whole transaction came after the
        // restore and its row must be in the restored file; a transaction already under way when
        // the flag is set may land in either file, so it counts only in `all`.
        const bool restore_done = restored.load();
        auto unit = db::UnitOfWork::begin(vault.db_path());
        if (!unit) continue;  // busy: try again
        auto stmt = unit->connection().prepare("INSERT INTO w VALUES (?1, ?2, ?3)");
        if (!stmt || !stmt->bind_all(id, n, std::string(2000, 'x')) || !stmt->run()) continue;
        if (!unit->commit()) continue;
        committed[id].all.push_back(n);
        if (restore_done) {
          // Counts a writer once, at its first such row, so a value of 2 means that both have got
          // through.
          if (committed[id].after_restore.empty()) ++writers_after_restore;
          committed[id].after_restore.push_back(n);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The result is not asserted until the threads are joined: returning early would destroy
  // joinable std::thread objects, which terminates the process.
  auto set_aside = db::crypto::import_from_passphrase(backup, "pw 123456789", vault.db_path());
  restored = true;
  // Until each writer has committed after the restore: a fixed pause is too
  // short on a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (writers_after_restore.load() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_TRUE(set_aside.ok()) << set_aside.error().message;

  auto live = db_test::open(vault.db_path());
  auto old = db_test::open(*set_aside);
  EXPECT_EQ(db_test::one(live, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db_test::one(old, "PRAGMA integrity_check"), "ok");
  for (int id = 0; id < 2; ++id) {
    SCOPED_TRACE(id);
    // Also catches the wait above running into its deadline, since a writer that never got through
    // has an empty list.
    ASSERT_FALSE(committed[id].after_restore.empty());
    for (int n : committed[id].all) {
      const std::string where = " FROM w WHERE writer = " + std::to_string(id) + " AND n = " + std::to_string(n);
      const int in_live = std::stoi(db_test::one(live, "SELECT count(*)" + where));
      const int in_old = std::stoi(db_test::one(old, "SELECT count(*)" + where));
      // A sum of 0 means a committed row was lost, and 2 means it is in both files.
      ASSERT_EQ(in_live + in_old, 1) << "row " << n;
    }
    // The sum above would accept these rows in either file; here they must be in the restored one,
    // so a writer still writing to the file set aside is caught.
    for (int n : committed[id].after_restore) {
      ASSERT_EQ(db_test::one(live, "SELECT count(*) FROM w WHERE writer = " + std::to_string(id) +
                                       " AND n = " + std::to_string(n)),
                "1");
    }
  }
}

}  // namespace
