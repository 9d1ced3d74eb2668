// Rescans and watch-root management without a live watcher: protected
// folders, validation messages, stale records, missing roots.
#include <glib.h>
#include <gtest/gtest.h>

#include "../db/db_test_util.hpp"
#include "db/watch_roots.hpp"
#include "db/tasks/task_rows.hpp"
#include "db/tasks/task_writes.hpp"
#include "ingestion/watcher/rescan.hpp"
#include "ingestion/writers/task_mirror_align.hpp"
#include "ingestion/writers/task_mirror_files.hpp"
#include "watcher_test_util.hpp"

namespace {

using watcher_test::eventually;
using watcher_test::EventLog;
using watcher_test::StdoutFile;
using watcher_test::VaultEnv;
namespace fs = std::filesystem;

class Roots : public ::testing::Test {
 protected:
  // Runs one rescan and waits for its closing line.
  void rescan() {
    const std::size_t before = out.occurrences("Vault rescan completed for ");
    ingestion::rescan_all_watch_roots(env.db, events.handle());
    ASSERT_TRUE(eventually([&] { return out.occurrences("Vault rescan completed for ") > before; })) << out.text();
  }
  common::Json root_row(const std::string& id) {
    auto roots = db::list_watch_roots(env.db);
    if (!roots) return nullptr;
    for (const auto& r : *roots)
      if (r["root_id"] == id) return r;
    return nullptr;
  }

  VaultEnv env;
  EventLog events;
  StdoutFile out{env.scratch / "stdout.txt"};
};

TEST_F(Roots, AddingRefusesProtectedFoldersAndNonFolders) {
  const std::string home = g_get_home_dir();
  const std::string parent_of_home = fs::path(home).parent_path().string();
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {home, "'" + home +
                 "' is a protected system or user-profile directory and cannot be watched directly. Choose a "
                 "subdirectory instead."},
      {"/", "'/' contains the protected directory '" + home +
                "' and cannot be watched. Choose a more specific subdirectory instead."},
      {parent_of_home, "'" + parent_of_home + "' contains the protected directory '" + home +
                           "' and cannot be watched. Choose a more specific subdirectory instead."},
      {"/etc", "'/etc' is a protected system or user-profile directory and cannot be watched directly. Choose a "
               "subdirectory instead."},
      {env.file("plain.md", "x"), "'" + env.vault_dir + "/plain.md' is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ingestion::add_watch_root(env.db, c.path, events.handle());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  auto missing = ingestion::add_watch_root(env.db, env.vault_dir + "/absent", events.handle());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("'" + env.vault_dir + "/absent' is not accessible: ", 0), 0u) << missing.error();
  EXPECT_TRUE(db::list_watch_roots(env.db).value().empty());

  // An ordinary folder is stored and its files are ingested on a thread.
  const std::string note = env.file("ok/note.md", "A note in an ordinary folder.");
  auto added = ingestion::add_watch_root(env.db, env.vault_dir + "/ok", events.handle());
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_TRUE(eventually([&] { return events.count(note, "completed") == 1; }));
  // Overlaps are the store's refusal, passed on unchanged.
  auto overlap = ingestion::add_watch_root(env.db, env.vault_dir, events.handle());
  ASSERT_FALSE(overlap.ok());
  EXPECT_EQ(overlap.error(), "'" + env.vault_dir + "' overlaps with the already-watched directory '" +
                                 env.vault_dir + "/ok'");
}

// Indexing a newly added folder is a long run of writes: once it is done
// the log is folded into the database and cut back, not left as large as
// everything written.
TEST_F(Roots, AddedFolderLeavesNoLongLogOnceIndexed) {
  std::string words;
  for (int w = 0; w < 1500; ++w) words += (w % 97 == 0 ? "\n\n" : " ") + std::string("word") + std::to_string(w % 401);
  std::vector<std::string> notes;
  for (int n = 0; n < 80; ++n) notes.push_back(env.file("big/note" + std::to_string(n) + ".md", words));
  auto added = ingestion::add_watch_root(env.db, env.vault_dir + "/big", events.handle());
  ASSERT_TRUE(added.ok()) << added.error();
  ASSERT_TRUE(eventually([&] { return ingestion::background_walks_running() == 0; }, std::chrono::seconds(120)));
  for (const auto& note : notes) ASSERT_EQ(events.count(note, "completed"), 1) << note;
  std::error_code ec;
  const auto log_size = fs::file_size(env.db + "-wal", ec);
  EXPECT_LT(ec ? 0 : log_size, 1024u * 1024u) << "the log was left at " << log_size << " bytes";
}

TEST_F(Roots, RescanPurgesRecordsOfGoneAndIgnoredFilesUnderExistingRoots) {
  ASSERT_TRUE(db::add_watch_root(env.db, env.vault_dir).ok());
  const std::string kept = env.file("kept.md", "Stays on disk.");
  const std::string gone = env.file("gone.md", "Deleted while the program was off.");
  // Indexed by an older version; its name is one the ignore rules now cover.
  const std::string now_ignored = env.file("~$draft.md", "An office owner file.");
  test_support::TempDir elsewhere;
  const std::string outside_kept = elsewhere.str("outside.md");
  test_support::write_file(outside_kept, "Indexed once, outside every root.");
  for (const auto& p : {kept, gone, outside_kept}) ingestion::handle_discovered_file(p, env.db, events.handle());
  ingestion::process_file_with_status(now_ignored, env.db, events.handle());
  for (const auto& p : {kept, gone, now_ignored, outside_kept}) ASSERT_TRUE(env.indexed(p)) << p;

  fs::remove(gone);
  rescan();
  EXPECT_TRUE(out.has("Rescanning 1 watch root(s)"));
  EXPECT_TRUE(out.has("Cleaned up 2 stale file record(s) for files no longer on disk")) << out.text();
  EXPECT_TRUE(env.indexed(kept));
  EXPECT_FALSE(env.indexed(gone));
  EXPECT_FALSE(env.indexed(now_ignored));
  EXPECT_TRUE(env.indexed(outside_kept));
  EXPECT_TRUE(fs::exists(now_ignored));
  EXPECT_TRUE(fs::exists(env.vault_dir + "/profile.md"));  // the primary root's profile file
}

// A kill between a task's commit and its mirror file's write leaves the task
// stored without its file; the rescan at the next start writes it, and the
// file of another task, which is there, is left as the user edited it.
TEST_F(Roots, RescanRestoresTaskFilesAKillLeftUnwritten) {
  ASSERT_TRUE(db::add_watch_root(env.db, env.vault_dir).ok());
  auto unwritten = db::create_task(env.db, "Call the plumber", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt,
                                   std::nullopt);
  auto written = db::create_task(env.db, "Water the plants", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt,
                                 std::nullopt);
  ASSERT_TRUE(unwritten.ok() && written.ok());
  const std::string id = (*unwritten)["id"].get<std::string>();
  const fs::path restored = fs::path(env.vault_dir) / "tasks" / ingestion::task_vault_filename("Call the plumber", id);
  auto present = ingestion::create_task_vault_file(env.vault_dir, *written);
  ASSERT_TRUE(present.ok()) << present.error();
  const std::string edited = test_support::read_file(*present) + "My own note.\n";
  test_support::write_file(*present, edited);

  rescan();
  ASSERT_TRUE(fs::exists(restored)) << out.text();
  EXPECT_EQ(test_support::read_file(restored), ingestion::render_task_markdown(db::get_task(env.db, id).value()));
  EXPECT_EQ(test_support::read_file(*present), edited);
  EXPECT_TRUE(out.has("Restored 1 missing task file(s)")) << out.text();
  rescan();
  EXPECT_EQ(out.occurrences("Restored 1 missing task file(s)"), 1u) << out.text();
}

// A weekly series of twelve: creating it wrote the template's file, and a
// rescan then "restored" a file for each of the eleven occurrences, none of
// them dated. A series has one file, its template's, dated by its start, in
// every path; files an earlier version wrote for occurrences are taken away.
TEST_F(Roots, ARecurringSeriesKeepsOneDatedTaskFileThroughRescanAndAlignment) {
  ASSERT_TRUE(db::add_watch_root(env.db, env.vault_dir).ok());
  const std::time_t tomorrow = std::time(nullptr) + 24 * 3600;
  std::tm day{};
  gmtime_r(&tomorrow, &day);
  char start[32];
  std::strftime(start, sizeof start, "%Y-%m-%d 09:00:00", &day);
  auto series = db::create_task(env.db, "Weekly review", std::nullopt, std::nullopt, std::string("high"),
                                std::nullopt, std::nullopt, std::nullopt, std::string(start), std::nullopt, false,
                                std::nullopt, std::string("FREQ=WEEKLY;COUNT=12"));
  ASSERT_TRUE(series.ok()) << series.error().to_string_unredacted();
  const std::string id = (*series)["id"].get<std::string>();
  auto conn = db_test::open(env.db);
  ASSERT_EQ(db_test::one(conn, "SELECT COUNT(*) FROM tasks WHERE recurrence_parent_id = '" + id + "'"), "11");
  const std::string occurrence_id =
      db_test::one(conn, "SELECT id FROM tasks WHERE recurrence_parent_id = '" + id + "' ORDER BY start_at LIMIT 1");
  auto occurrence = db::get_task(env.db, occurrence_id);
  ASSERT_TRUE(occurrence.ok());

  const fs::path tasks = fs::path(env.vault_dir) / "tasks";
  auto task_files = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tasks, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string own_name = ingestion::task_vault_filename("Weekly review", id);
  ASSERT_TRUE(ingestion::create_task_vault_file(env.vault_dir, *series).ok());
  ASSERT_TRUE(ingestion::create_task_vault_file(env.vault_dir, *occurrence).ok());
  EXPECT_EQ(task_files(), std::vector<std::string>{own_name});
  // As an earlier version left it.
  test_support::write_file(tasks / ingestion::task_vault_filename("Weekly review", occurrence_id),
                           ingestion::render_task_markdown(*occurrence));

  rescan();
  EXPECT_EQ(task_files(), std::vector<std::string>{own_name}) << out.text();
  EXPECT_FALSE(out.has("missing task file")) << out.text();
  const std::string text = test_support::read_file(tasks / own_name);
  EXPECT_NE(text.find(std::string("due_date: ") + start + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("priority: high\n"), std::string::npos) << text;

  auto aligned = ingestion::align_task_mirror_folder(env.db, env.vault_dir);
  ASSERT_TRUE(aligned.ok()) << aligned.error();
  EXPECT_EQ(aligned->restored, 0u);
  EXPECT_EQ(task_files(), std::vector<std::string>{own_name});
}

// Folders skipped by name, links and names that are not UTF-8 were passed
// over without a word (and the replaced form of such a name was handed on
// as if it named a file): each reason is said once, with its first path.
TEST_F(Roots, RescanSaysOnceWhatItLeavesOut) {
  ASSERT_TRUE(db::add_watch_root(env.db, env.vault_dir).ok());
  const std::string note = env.file("note.md", "kept");
  for (const char* folder : {"Vendor", "BUILD", "target"}) env.file(std::string(folder) + "/x.md", "left out");
  fs::create_symlink(note, env.vault_dir + "/link.md");
  env.file("caf\xe9.md", "a Latin-1 name");
  rescan();
  rescan();
  for (const char* line : {"Not indexing folders named for build output", "Not following symbolic links in the vault",
                           "Not indexing files whose names are not valid UTF-8"})
    EXPECT_EQ(out.occurrences(line), 1u) << line << "\n" << out.text();
  EXPECT_TRUE(env.indexed(note));
  EXPECT_EQ(out.occurrences("caf\xe9"), 0u) << "the name is shown in its replaced form";
}

// After a kill: a file skipped for having no text (a file-cache row, no
// chunks) deleted while the program was off, and temporary files of writes
// that were cut short. Only our own temporary names from before the start
// go; a fresh one may belong to a write still running.
TEST_F(Roots, RescanForgetsVanishedSkippedFilesAndRemovesOurOldTemporaries) {
  ASSERT_TRUE(db::add_watch_root(env.db, env.vault_dir).ok());
  const std::string empty = env.file("empty.md", "");
  ingestion::handle_discovered_file(empty, env.db, events.handle());
  auto conn = db_test::open(env.db);
  const std::string cached = "SELECT COUNT(*) FROM file_cache WHERE file_path = '" + empty + "'";
  ASSERT_EQ(db_test::one(conn, cached), "1");
  ASSERT_FALSE(env.indexed(empty));
  fs::remove(empty);

  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto old_file = [&](const std::string& name) {
    const std::string path = env.file(name, "left behind");
    fs::last_write_time(path, hour_ago);
    return path;
  };
  const std::string stale = old_file("tasks/task-1.md.tmp-0123456789abcdef");
  const std::string stale_top = old_file("profile.md.tmp-fedcba9876543210");
  const std::vector<std::string> kept = {
      old_file("notes.tmp-0123456789abcdef0"), old_file("notes.md.tmp-0123456789ABCDEF"),
      old_file("notes.md.tmp-0123456789abcde"), old_file("report.tmp"),
      env.file("tasks/task-2.md.tmp-00112233aabbccdd", "a write of this process")};

  rescan();
  EXPECT_EQ(db_test::one(conn, cached), "0") << out.text();
  EXPECT_TRUE(out.has("Cleaned up 1 stale file record(s) for files no longer on disk")) << out.text();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(stale_top));
  for (const std::string& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(Roots, MissingSecondRootIsFlaggedAndKeepsItsRecordsUntilItReturns) {
  ASSERT_TRUE(db::add_watch_root(env.db, env.vault_dir).ok());
  test_support::TempDir holder;
  const std::string second = holder.str("second");
  const std::string note = second + "/note.md";
  test_support::write_file(note, "Lives in the second root.");
  ASSERT_TRUE(db::add_watch_root(env.db, second).ok());
  ingestion::handle_discovered_file(note, env.db, events.handle());
  ASSERT_TRUE(env.indexed(note));

  fs::rename(second, holder.str("away"));
  rescan();
  EXPECT_TRUE(out.has("Watch directory missing, flagging rather than recreating: " + second));
  EXPECT_EQ(root_row(second)["missing"], true);
  EXPECT_TRUE(env.indexed(note));
  EXPECT_FALSE(fs::exists(second));

  fs::rename(holder.str("away"), second);
  test_support::write_file(second + "/new.md", "Added while the root was away.");
  rescan();
  EXPECT_EQ(root_row(second)["missing"], false);
  EXPECT_TRUE(env.indexed(second + "/new.md"));
  EXPECT_TRUE(out.has("Vault rescan completed for 2 root(s)"));
}

TEST_F(Roots, MissingPrimaryRootIsRecreatedAndItsRecordsGoAtTheNextRescan) {
  ASSERT_TRUE(db::add_watch_root(env.db, env.vault_dir).ok());
  const std::string note = env.file("note.md", "In the primary root.");
  ingestion::handle_discovered_file(note, env.db, events.handle());
  ASSERT_TRUE(env.indexed(note));

  fs::remove_all(env.vault_dir);
  rescan();
  EXPECT_TRUE(fs::is_directory(env.vault_dir));
  EXPECT_TRUE(env.indexed(note));  // purged while the folder was missing: kept
  rescan();
  EXPECT_FALSE(env.indexed(note));
}

TEST_F(Roots, RemovalOfTheOnlyRootIsRefusedAndNothingIsPurged) {
  ASSERT_TRUE(db::add_watch_root(env.db, env.vault_dir).ok());
  const std::string note = env.file("note.md", "Must survive the refused removal.");
  ingestion::handle_discovered_file(note, env.db, events.handle());
  auto refused = ingestion::remove_watch_root(env.db, env.vault_dir);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Can't remove the only watched directory \u2014 add another one first.");
  EXPECT_TRUE(env.indexed(note));
  EXPECT_FALSE(root_row(env.vault_dir).is_null());
}

}  // namespace
