/*
 * Checks the passphrase rule, then drives backup and restore through the desktop commands on a
 * real encrypted database. A backup is a copy under the user's passphrase; a restore puts that
 * copy at the live path and answers the name under which the former live file was set aside. The
 * tests tell the two databases apart by timeline events written before and after the backup. The
 * later cases cover refusals, the mirror files of tasks, and a restore while two threads keep
 * writing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "db/crypto.hpp"
#include "db/timeline.hpp"
#include "desktop/commands/backup.hpp"
#include "desktop_fixture.hpp"
#include "test_support.hpp"

using common::Json;
using namespace desktop_test;
namespace fs = std::filesystem;

namespace {

// The length is checked before the letters, so a short passphrase made of letters gets the length
// text. An empty expected text means the passphrase is accepted.
TEST(BackupPassphrase, LengthInCharactersThenNotAllLetters) {
  const std::string all_letters =
      "Passphrase must contain at least one non-letter character (digit, symbol, or space). All-letter passphrases "
      "of any length are too easy to guess offline against a synced backup file.";
  // Length is counted in characters: eleven "é" take 22 bytes in UTF-8 but are reported as 11. An
  // "é" also counts as a non-letter, so "abcdefghijk" followed by one passes, as do twelve of
  // them, while 26 plain letters are refused.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Passphrase must be at least 12 characters (currently 0)."},
      {"abcdefghij1", "Passphrase must be at least 12 characters (currently 11)."},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "Passphrase must be at least 12 characters (currently 11)."},
      {"abcdefghijkl", all_letters},
      {"abcdefghijklmnopqrstuvwxyz", all_letters},
      {"abcdefghijk1", ""},
      {"abcdefghijk ", ""},
      {"abcdefghijk\u00e9", ""},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", ""},
  };
  for (const auto& [passphrase, error] : cases) {
    auto valid = desktop::commands::validate_backup_passphrase(passphrase);
    EXPECT_EQ(valid ? std::string() : valid.error(), error) << passphrase;
  }
}

// Reads the first column of the first row as text, over a connection opened for this call, so
// after a restore it reads the file that is now at the path.
std::string one(const std::string& db_path, const std::string& sql) {
  auto conn = db::crypto::open_encrypted(db_path);
  EXPECT_TRUE(conn.ok());
  auto stmt = conn->prepare(sql);
  EXPECT_TRUE(stmt.ok());
  EXPECT_TRUE(stmt->step().value_or(false));
  // Type 1 is SQLite's INTEGER. Turning numbers into text lets one helper serve both count(*) and
  // the "ok" of integrity_check.
  if (stmt->column_type(0) == 1) return std::to_string(stmt->int64(0).value_or(-1));
  return stmt->text(0).value_or("?");
}

class BackupCommands : public ::testing::Test {
 protected:
  // This event is in place before any backup is taken, so a restored database counts at least one.
  void SetUp() override {
    ASSERT_TRUE(db::insert_timeline_event(env.vault.db, "Note", "in the backup", std::nullopt).ok());
  }
  std::string count_events() { return one(env.vault.db, "SELECT count(*) FROM timeline_events"); }

  DesktopEnv env;
  // The apostrophe matters: pasted unescaped into an SQL string literal, it would end the literal
  // early. The round trip puts one in the backup's file name as well.
  const std::string passphrase = "it's a long one";
};

TEST_F(BackupCommands, RoundTripSetsTheLiveDatabaseAsideAfterTheUsersYes) {
  const std::string backup = env.vault.scratch.string() + "/it's backed up.db";
  EXPECT_EQ(env.invoke("backup_database", {{"destPath", backup}, {"passphrase", passphrase}}).value, Json(backup));
  // This event exists in the live file alone, so the counts must swap: before the restore the live
  // database has 2, afterwards it has 1 and the file set aside has 2.
  ASSERT_TRUE(db::insert_timeline_event(env.vault.db, "Note", "after the backup", std::nullopt).ok());
  EXPECT_EQ(count_events(), "2");

  Outcome restored = env.invoke("restore_database", {{"sourcePath", backup}, {"passphrase", passphrase}});
  ASSERT_TRUE(restored.resolved) << restored.value.dump();
  const std::string set_aside = restored.value.get<std::string>();
  EXPECT_TRUE(set_aside.starts_with(env.vault.db + ".before-restore-")) << set_aside;
  EXPECT_EQ(count_events(), "1");
  EXPECT_EQ(one(set_aside, "SELECT count(*) FROM timeline_events"), "2");
  EXPECT_EQ(one(env.vault.db, "PRAGMA integrity_check"), "ok");
  // One question in the whole round trip: the restore asks, the backup does not.
  EXPECT_EQ(env.calls(), std::vector<std::string>{"confirm Restore Database"});
}

TEST_F(BackupCommands, RefusalsLeaveTheLiveDatabaseUntouched) {
  const std::string backup = env.vault.scratch.string() + "/backup.db";
  // The passphrase is refused before anything is written, so no file appears at the destination.
  EXPECT_EQ(env.rejected("backup_database", {{"destPath", backup}, {"passphrase", "short"}}),
            "Passphrase must be at least 12 characters (currently 5).");
  EXPECT_FALSE(fs::exists(backup));
  ASSERT_TRUE(env.invoke("backup_database", {{"destPath", backup}, {"passphrase", passphrase}}).resolved);
  // Live now holds 2 events and the backup 1, so a restore that slipped through would show in the
  // count at the end.
  ASSERT_TRUE(db::insert_timeline_event(env.vault.db, "Note", "live only", std::nullopt).ok());

  env.answer_yes(false);
  EXPECT_EQ(env.rejected("restore_database", {{"sourcePath", backup}, {"passphrase", passphrase}}),
            "Restore database cancelled: not confirmed.");
  env.answer_yes(true);
  // Counted after the declined question, so that the two failures below can be shown to add no
  // further one.
  const auto asked = env.calls().size();
  EXPECT_EQ(env.rejected("restore_database", {{"sourcePath", backup}, {"passphrase", "not the passphrase"}}),
            "restore failed: incorrect passphrase, or not a valid Rodazavur Adure backup file");
  const std::string missing = env.vault.scratch.string() + "/missing.db";
  EXPECT_EQ(env.rejected("restore_database", {{"sourcePath", missing}, {"passphrase", passphrase}}),
            "restore failed: backup file not found: " + missing);
  // Both are told before the question: nobody agrees to a restore that cannot run.
  EXPECT_EQ(env.calls().size(), asked);
  // Over an existing database the backup fails and leaves that file alone.
  const std::string other = env.vault.scratch.string() + "/other.db";
  // The file in the way is a valid export under another passphrase; its size is compared to see
  // that it was not overwritten.
  ASSERT_TRUE(db::crypto::export_to_passphrase(env.vault.db, other, "another 12345").ok());
  const auto size = fs::file_size(other);
  EXPECT_FALSE(env.invoke("backup_database", {{"destPath", other}, {"passphrase", passphrase}}).resolved);
  EXPECT_EQ(fs::file_size(other), size);

  EXPECT_EQ(count_events(), "2");
  // A refused restore must not leave a set-aside copy behind either, whether it was declined or
  // failed.
  for (const auto& entry : fs::directory_iterator(env.vault.scratch))
    EXPECT_EQ(entry.path().string().find(".before-restore-"), std::string::npos) << entry.path();
}

// A task made after the backup loses its mirror file with the restore, so
// the next scan does not index it as a document; the older task's mirror
// stays, written from the restored task.
TEST_F(BackupCommands, RestoreRemovesTheMirrorOfATaskMadeAfterTheBackup) {
  const fs::path tasks = fs::path(env.vault.vault_dir) / "tasks";
  // Names are sorted because directory iteration has no fixed order. The error code makes a
  // missing tasks folder give an empty list instead of an exception.
  const auto mirrors = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_TRUE(env.invoke("create_task", {{"input", {{"title", "Older errand"}}}}).resolved);
  const std::string backup = env.vault.scratch.string() + "/backup.db";
  ASSERT_TRUE(env.invoke("backup_database", {{"destPath", backup}, {"passphrase", passphrase}}).resolved);
  ASSERT_TRUE(env.invoke("create_task", {{"input", {{"title", "Newer errand"}}}}).resolved);
  const auto before = mirrors();
  ASSERT_EQ(before.size(), 2u);
  // A file the user put among the mirrors belongs to no task and has to survive the restore.
  test_support::write_file(tasks / "my own note.md", "# Not a mirror\n");
  std::vector<std::string> older;
  // Only the start of the mirror's name, made from the title "Older errand", is relied on; the
  // rest is taken from disk.
  for (const auto& name : before)
    if (name.starts_with("older_errand")) older.push_back(name);
  ASSERT_EQ(older.size(), 1u);
  // A task of the backup whose file went missing gets it back.
  fs::remove(tasks / older.front());

  ASSERT_TRUE(env.invoke("restore_database", {{"sourcePath", backup}, {"passphrase", passphrase}}).resolved);
  // Expected afterwards are the older task's mirror, written again under the same name, and the
  // user's note. The newer task's mirror is gone.
  older.push_back("my own note.md");
  std::sort(older.begin(), older.end());
  EXPECT_EQ(mirrors(), older);
}

// The watcher and an agent keep writing while a restore swaps the file in:
// both databases come out whole and what is written after the restore is in
// the restored one.
TEST_F(BackupCommands, RestoreUnderTheWatcherAndAnAgentWriting) {
  // The backup is taken before either thread starts, so it holds none of their writes. Each write
  // must then turn up either in the file set aside or, if it came after the swap, in the live one.
  const std::string backup = env.vault.scratch.string() + "/backup.db";
  ASSERT_TRUE(env.invoke("backup_database", {{"destPath", backup}, {"passphrase", passphrase}}).resolved);
  std::atomic<bool> stop{false}, restored{false};
  std::vector<int> written, written_after;  // by the agent thread; read after it ends
  std::atomic<int> after_count{0};
  std::thread agent([&] {
    for (int n = 0; !stop.load(); ++n) {
      // The flag is read before the insert, so a write counts as "after" only if it began once the
      // restore had answered. Read afterwards, it could also claim a write that went into the old
      // file.
      const bool after = restored.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // A failed insert is allowed during the swap and is not recorded; the checks below cover the
      // writes that were reported as successful.
      if (!db::insert_timeline_event(env.vault.db, "Daily_Log", "write " + std::to_string(n), std::nullopt).ok())
        continue;
      written.push_back(n);
      if (after) {
        written_after.push_back(n);
        ++after_count;
      }
    }
  });
  std::thread watcher([&] {
    for (int n = 0; !stop.load(); ++n) {
      const std::string path = env.vault.file("note-" + std::to_string(n) + ".md", "# Note\n\nbody " + std::to_string(n));
      ingestion::handle_watch_path(path, env.vault.db, env.events.handle());
      // A watcher sees files come one after another, not in a stream that
      // keeps the write lock from every other writer.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Waits until a note has been indexed, so the restore really meets a watcher at work and not one
  // still starting.
  EXPECT_TRUE(watcher_test::eventually([&] { return env.vault.indexed(env.vault.vault_dir + "/note-1.md"); }));
  Outcome outcome = env.invoke("restore_database", {{"sourcePath", backup}, {"passphrase", passphrase}});
  restored = true;
  // The atomic counter is used because the vectors belong to the agent thread until it is joined.
  EXPECT_TRUE(watcher_test::eventually([&] { return after_count.load() >= 3; })) << after_count.load();
  stop = true;
  agent.join();
  watcher.join();
  watcher_test::VaultEnv::settle();
  // Asserted only after the joins: a failing ASSERT returns from the test, and destroying a
  // std::thread that is still joinable ends the process.
  ASSERT_TRUE(outcome.resolved) << outcome.value.dump();
  EXPECT_EQ(one(env.vault.db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(one(outcome.value.get<std::string>(), "PRAGMA integrity_check"), "ok");
  const std::string set_aside = outcome.value.get<std::string>();
  ASSERT_FALSE(written_after.empty());
  auto copies = [](const std::string& db_path, int n) {
    return one(db_path, "SELECT count(*) FROM timeline_events WHERE content = 'write " + std::to_string(n) + "'");
  };
  // The sum must be exactly 1: 0 would be a lost write and 2 a doubled one. A write that landed
  // before the swap gives 0 in live and 1 in the file set aside.
  for (int n : written) {
    const int in_live = std::stoi(copies(env.vault.db, n));
    ASSERT_EQ(in_live + std::stoi(copies(set_aside, n)), 1) << n;
  }
  // The sum alone would accept a late write that went to the file set aside, so these must be in
  // the live one.
  for (int n : written_after) ASSERT_EQ(copies(env.vault.db, n), "1") << n;
}

}  // namespace
