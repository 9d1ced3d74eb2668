// The real watcher over a temporary vault: inotify events, the debounce, new
// subfolders, ignored folders, links, the lock port, restarts and live watch
// roots. The watcher is process-wide and stays installed once started, so
// each case needs a process of its own (CTest runs every case that way).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "db/graph_entities.hpp"
#include "db/watch_roots.hpp"
#include "ingestion/watcher/preparers.hpp"
#include "ingestion/watcher/vanished_paths.hpp"
#include "ingestion/watcher/rescan.hpp"
#include "../e2e/program.hpp"
#include "ingestion/watcher/indexing_progress.hpp"
#include "watcher_test_util.hpp"

namespace {

using watcher_test::eventually;
using watcher_test::EventLog;
using watcher_test::StdoutFile;
using watcher_test::VaultEnv;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool g_started_in_this_process = false;

class LiveWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_started_in_this_process) GTEST_SKIP() << "the watcher is process-wide: run each case on its own (ctest)";
    g_started_in_this_process = true;
    ASSERT_TRUE(ingestion::start_watcher(env.vault_dir, env.db, events.handle()).ok());
    ASSERT_TRUE(eventually([&] { return out.has("Vault rescan completed for 1 root(s)"); })) << out.text();
    ASSERT_TRUE(out.has("File watcher started on 1 of 1 configured root(s)")) << out.text();
  }

  // The vault's folders are removed after the test; their removal need not
  // reach the watcher while the process ends.
  void TearDown() override {
    if (auto slot = ingestion::active_watcher().lock(); slot && **slot) (void)(**slot)->unwatch(env.vault_dir);
    VaultEnv::settle();
  }

  // Waits for the n-th "completed" event of a path.
  bool completed(const std::string& path, std::size_t n = 1) {
    return eventually([&] { return events.count(path, "completed") >= n; });
  }

  VaultEnv env;
  EventLog events;
  StdoutFile out{env.scratch / "stdout.txt"};
};

TEST_F(LiveWatcher, FileIsIndexedOnceThroughSavesRenameAndDelete) {
  const std::string a = env.vault_dir + "/a.md";
  test_support::write_file(a, "First version of the note.");
  ASSERT_TRUE(completed(a)) << out.text();

  // Two saves in quick succession settle into one ingestion of the last one.
  test_support::write_file(a, "Second version of the note.");
  test_support::write_file(a, "Third version of the note.");
  ASSERT_TRUE(completed(a, 2)) << out.text();
  VaultEnv::settle();
  EXPECT_EQ(events.count(a, "completed"), 2u);
  EXPECT_EQ(env.chunks(a), std::vector<std::string>{"Third version of the note."});

  const std::string b = env.vault_dir + "/b.md";
  fs::rename(a, b);
  ASSERT_TRUE(completed(b)) << out.text();
  EXPECT_TRUE(eventually([&] { return !env.indexed(a); }));
  EXPECT_EQ(env.chunks(b), std::vector<std::string>{"Third version of the note."});

  fs::remove(b);
  EXPECT_TRUE(eventually([&] { return !env.indexed(b); }));
}

// A file renamed into place whole and said to be so (as device sync does)
// is handed on at once; a file written in place still waits for quiet, so
// the one placed after it is indexed first.
TEST_F(LiveWatcher, FilePlacedWholeIsIndexedAheadOfAnEarlierWriteStillSettling) {
  const std::string written = env.vault_dir + "/written.md";
  test_support::write_file(written, "A note someone is saving.");
  ASSERT_TRUE(eventually([] { return ingestion::pending_watch_path_count() >= 1; }));
  const std::string placed = env.vault_dir + "/placed.md";
  const std::string temporary = placed + ".vellumark-sync-tmp";
  test_support::write_file(temporary, "A note that arrived whole.");
  fs::rename(temporary, placed);
  ingestion::note_placed_whole(placed);
  ASSERT_TRUE(completed(placed)) << out.text();
  ASSERT_TRUE(completed(written)) << out.text();

  const auto all = events.all();
  const auto first_of = [&](const std::string& path) {
    for (std::size_t at = 0; at < all.size(); ++at)
      if (all[at].first == "ingestion-status" && all[at].second.value("file_path", "") == path) return at;
    return all.size();
  };
  EXPECT_LT(first_of(placed), first_of(written));
  VaultEnv::settle();
  EXPECT_EQ(events.count(placed, "completed"), 1u);
  EXPECT_EQ(events.count(written, "completed"), 1u);
}

// A file removed for good and said to be so (as device sync does) leaves the
// index at once, while a file written before it still waits for quiet.
TEST_F(LiveWatcher, FileRemovedWholeLeavesTheIndexBeforeAnEarlierWriteSettles) {
  const std::string removed = env.file("removed.md", "A note the other computer deleted.");
  ASSERT_TRUE(completed(removed)) << out.text();
  VaultEnv::settle();
  const std::string written = env.vault_dir + "/written.md";
  test_support::write_file(written, "A note someone is saving.");
  ASSERT_TRUE(eventually([] { return ingestion::pending_watch_path_count() >= 1; }));
  fs::remove(removed);
  ingestion::note_removed_whole(removed);
  ASSERT_TRUE(eventually([&] { return !env.indexed(removed); })) << out.text();
  EXPECT_TRUE(events.statuses(written).empty()) << "the write was handed on before the removal";
  ASSERT_TRUE(completed(written)) << out.text();
}

// Deletions heard while the queue of vanished paths is full wait with the
// watcher and are offered again: every one is purged in the end.
TEST_F(LiveWatcher, DeletionsFindingTheirQueueFullAreAllPurged) {
  ingestion::set_vanished_queue_room(2);
  std::vector<std::string> notes;
  for (int i = 0; i < 12; ++i) notes.push_back(env.file("gone/note" + std::to_string(i) + ".md", "Note " + std::to_string(i)));
  for (const auto& note : notes) ASSERT_TRUE(completed(note)) << out.text();
  for (const auto& note : notes) fs::remove(note);
  EXPECT_TRUE(eventually([&] {
    return std::none_of(notes.begin(), notes.end(), [&](const std::string& note) { return env.indexed(note); });
  }));
  VaultEnv::settle();
  EXPECT_EQ(ingestion::pending_watch_path_count(), 0u);
  ingestion::set_vanished_queue_room();
}

// A deletion does not wait for the preparing threads: with every one of
// them busy and their queue full, the deleted note still leaves the index.
TEST_F(LiveWatcher, DeletionIsPurgedWhileEveryPreparingThreadIsBusy) {
  const std::string note = env.file("busy/note.md", "A note deleted while files are prepared.");
  ASSERT_TRUE(completed(note)) << out.text();
  auto release = std::make_shared<std::atomic<bool>>(false);
  const std::size_t busy = 64 * std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < busy; ++i)
    ingestion::post_preparation([release] {
      while (!release->load()) std::this_thread::sleep_for(5ms);
    });
  fs::remove(note);
  const bool purged = eventually([&] { return !env.indexed(note); }, 10s);
  release->store(true);
  EXPECT_TRUE(purged) << "the deletion waited for the preparing threads";
}

TEST_F(LiveWatcher, NewSubfoldersAreWatchedWithWhatTheyAlreadyHold) {
  // Made and filled at once: the files land before the new folders' watches.
  const std::string x = env.vault_dir + "/projects/x.md";
  const std::string y = env.vault_dir + "/projects/deeper/y.md";
  test_support::write_file(x, "Project x notes.");
  test_support::write_file(y, "Deeper y notes.");
  // A folder prepared outside and moved in.
  test_support::TempDir outside;
  test_support::write_file(outside.path() / "moved" / "inner" / "z.md", "Moved in z notes.");
  fs::rename(outside.path() / "moved", env.vault_dir + "/moved");
  const std::string z = env.vault_dir + "/moved/inner/z.md";

  for (const auto& path : {x, y, z}) EXPECT_TRUE(completed(path)) << path << "\n" << out.text();

  // And the new folders stay watched.
  const std::string later = env.vault_dir + "/projects/deeper/later.md";
  test_support::write_file(later, "Written after the folder appeared.");
  EXPECT_TRUE(completed(later)) << out.text();
  const std::string moved_later = env.vault_dir + "/moved/inner/later.md";
  test_support::write_file(moved_later, "Written into the moved folder.");
  EXPECT_TRUE(completed(moved_later)) << out.text();
}

// Records the index holds under a folder (or of the folder's own path):
// chunks and file-cache rows.
std::int64_t records_under(const VaultEnv& env, const std::string& folder) {
  auto conn = db::crypto::open_encrypted(env.db);
  if (!conn) return -1;
  auto stmt = conn->prepare(
      "SELECT (SELECT COUNT(*) FROM embeddings WHERE source_file = ?1 OR source_file GLOB ?2) + "
      "(SELECT COUNT(*) FROM file_cache WHERE file_path = ?1 OR file_path GLOB ?2)");
  if (!stmt || !stmt->bind_all(folder, folder + "/*")) return -1;
  return stmt->step().value_or(false) ? stmt->int64(0).value_or(-1) : -1;
}

// A folder renamed inside the vault, then moved out of it: the watcher hears
// only the folder's own name, and every record below the old path goes
// within 5 s. A neighbour whose name begins with the folder's stays.
TEST_F(LiveWatcher, FolderRenamedOrMovedOutLeavesNoTraceOfItsOldPathWithinFiveSeconds) {
  const std::string first = env.vault_dir + "/quarry";
  std::vector<std::string> notes;
  for (int i = 0; i < 50; ++i)
    notes.push_back(env.file("quarry/sub" + std::to_string(i % 3) + "/note-" + std::to_string(i) + ".md",
                             "Quarry note number " + std::to_string(i) + " about limestone."));
  const std::string neighbour = env.file("quarry-keep.md", "A neighbour that must stay.");
  for (const auto& path : notes) ASSERT_TRUE(completed(path)) << path << "\n" << out.text();
  ASSERT_TRUE(completed(neighbour));
  ASSERT_EQ(records_under(env, first), 100);

  const std::string renamed = env.vault_dir + "/quarry-2024";
  fs::rename(first, renamed);
  EXPECT_TRUE(eventually([&] { return records_under(env, first) == 0; }, 5s)) << records_under(env, first);
  EXPECT_TRUE(eventually([&] { return records_under(env, renamed) == 100; })) << out.text();

  test_support::TempDir outside;
  fs::rename(renamed, outside.path() / "taken-out");
  EXPECT_TRUE(eventually([&] { return records_under(env, renamed) == 0; }, 5s)) << records_under(env, renamed);
  VaultEnv::settle();
  EXPECT_EQ(records_under(env, first), 0);
  EXPECT_TRUE(env.indexed(neighbour));
}

// A large note deleted while it is being read or waits for the writer: once
// its pass is over, nothing of it is left (it was purged at once, and its
// pass must not bring it back).
TEST_F(LiveWatcher, NoteDeletedWhileInFlightLeavesNoTraceWithinFiveSeconds) {
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "Paragraph " + std::to_string(i) + " of the unique zebrafinch ledger.\n\n";
  const std::string path = env.vault_dir + "/big.md";
  test_support::write_file(path, text);
  ASSERT_TRUE(eventually([&] { return events.count(path, "processing") >= 1; })) << out.text();
  fs::remove(path);
  ASSERT_TRUE(eventually([&] {
    auto set = ingestion::processing_paths().lock();
    return set && !(*set)->contains(path);
  }));
  EXPECT_TRUE(eventually([&] { return records_under(env, path) == 0; }, 5s)) << records_under(env, path);
  VaultEnv::settle();
  std::this_thread::sleep_for(1s);  // nothing comes back late
  EXPECT_EQ(records_under(env, path), 0);
}

TEST_F(LiveWatcher, IgnoredFoldersAndLinksAreLeftAlone) {
  const std::string hidden = env.file("node_modules/pkg/readme.md", "dependency readme");
  const std::string built = env.file("build/out.md", "generated output");
  test_support::TempDir outside;
  test_support::write_file(outside.path() / "secret.md", "outside the vault");
  fs::create_symlink(outside.path() / "secret.md", env.vault_dir + "/link.md");
  fs::create_directory_symlink(outside.path(), env.vault_dir + "/linked-folder");
  const std::string sentinel = env.file("sentinel.md", "Written last.");

  ASSERT_TRUE(completed(sentinel)) << out.text();
  ASSERT_TRUE(eventually([&] {
    return out.has("Skipping symlink from live watcher (not followed): " + env.vault_dir + "/link.md");
  })) << out.text();
  VaultEnv::settle();
  for (const auto& path : {hidden, built, env.vault_dir + "/link.md", env.vault_dir + "/linked-folder/secret.md"}) {
    EXPECT_TRUE(events.statuses(path).empty()) << path;
    EXPECT_FALSE(env.indexed(path)) << path;
  }
  EXPECT_FALSE(env.indexed(outside.str("secret.md")));
}

TEST_F(LiveWatcher, FileWrittenForLongerThanTheDebounceIsIndexedWhole) {
  const std::string path = env.vault_dir + "/growing.txt";
  std::ofstream file(path);
  auto last = std::chrono::steady_clock::now();
  auto longest_gap = 0ms;
  for (int line = 0; line < 12; ++line) {
    file << "line " << line << " of a slowly written file\n" << std::flush;
    std::this_thread::sleep_for(150ms);
    const auto now = std::chrono::steady_clock::now();
    longest_gap = std::max(longest_gap, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
    last = now;
  }
  file.close();

  ASSERT_TRUE(eventually([&] {
    auto c = env.chunks(path);
    return !c.empty() && c.back().find("line 11 of a slowly written file") != std::string::npos;
  })) << out.text();
  VaultEnv::settle();
  // As long as the writer never paused for a whole quiet interval, nothing
  // was processed before it finished.
  if (longest_gap < 450ms) {
    EXPECT_EQ(events.count(path, "completed"), 1u) << "longest gap " << longest_gap.count();
  }
}

TEST_F(LiveWatcher, FilesDroppedAtOnceAreAllIndexedWithoutLockFailures) {
  // Each settled path processes on a thread of its own; unbounded, most of
  // them gave up on the database lock.
  constexpr int kFiles = 150;
  std::vector<std::string> paths;
  for (int n = 0; n < kFiles; ++n)
    paths.push_back(env.file("drop/note-" + std::to_string(n) + ".md",
                             "Note " + std::to_string(n) + " about the garden and the weekly plan."));
  // The window hears of a drop this size in paced events (some files'
  // coalesced away), so what is waited for is the index and the pass's end.
  auto finished = [&] {
    if (ingestion::indexing_progress_now()["running"] == true) return false;
    for (const auto& p : paths)
      if (!env.indexed(p)) return false;
    return true;
  };
  ASSERT_TRUE(eventually(finished, std::chrono::seconds(240))) << out.text();
  VaultEnv::settle();
  for (const auto& p : paths)
    for (const auto& e : events.statuses(p)) EXPECT_NE(e["status"], "failed") << e.dump();
  for (const auto& p : paths) EXPECT_TRUE(env.indexed(p)) << p;
}

TEST_F(LiveWatcher, SecondStartRescansAndSkipsEveryUnchangedFile) {
  const std::string a = env.file("a.md", "Alpha notes.");
  const std::string b = env.file("sub/b.md", "Beta notes.");
  ASSERT_TRUE(completed(a) && completed(b)) << out.text();
  VaultEnv::settle();

  ASSERT_TRUE(ingestion::start_watcher(env.vault_dir, env.db, events.handle()).ok());
  EXPECT_TRUE(out.has("File watcher already running \u2014 rescanning vault at: " + env.vault_dir));
  ASSERT_TRUE(eventually([&] { return out.occurrences("Vault rescan completed for 1 root(s)") == 2; }));
  for (const auto& path : {a, b}) {
    auto statuses = events.statuses(path);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back()["status"], "skipped") << path;
    EXPECT_TRUE(statuses.back()["chunks_count"].is_null());
    EXPECT_EQ(events.count(path, "completed"), 1u);
    EXPECT_GE(out.occurrences("Skipping unmodified cached file: " + path), 1u);
  }
}

TEST_F(LiveWatcher, ProfileFileIsSeededAndEditsReachTheEntity) {
  const std::string profile = env.vault_dir + "/profile.md";
  ASSERT_TRUE(fs::exists(profile));
  test_support::write_file(profile, "---\ntype: User_Profile\ndisplay_name: Grace Hopper\nrole: Admiral\n---\n\nI wrote compilers.\n");
  ASSERT_TRUE(eventually([&] {
    // The name and the details are two writes: wait for the second.
    auto e = db::get_entity(env.db, "profile-default");
    return e.ok() && e->has_value() && (**e)["display_name"] == "Grace Hopper" &&
           common::dump_compact((**e)["metadata"]).find("Admiral") != std::string::npos;
  })) << out.text();
  auto entity = db::get_entity(env.db, "profile-default").value().value();
  auto metadata = entity["metadata"].is_string() ? common::Json::parse(entity["metadata"].get<std::string>())
                                                 : entity["metadata"];
  EXPECT_EQ(metadata["role"], "Admiral");
  EXPECT_EQ(metadata["about"], "I wrote compilers.");
  EXPECT_GE(events.named("vault-data-changed"), 1u);
  EXPECT_FALSE(env.indexed(profile));
  EXPECT_TRUE(events.statuses(profile).empty());
}

TEST_F(LiveWatcher, AddedRootIsIngestedAndWatchedLive) {
  test_support::TempDir second;
  const std::string existing = second.str("existing.md");
  test_support::write_file(existing, "Was there before the root was added.");
  auto added = ingestion::add_watch_root(env.db, second.str(), events.handle());
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ((*added)["root_id"], second.str());
  EXPECT_TRUE(completed(existing)) << out.text();
  const std::string fresh = second.str("fresh.md");
  test_support::write_file(fresh, "Written after the root was added.");
  EXPECT_TRUE(completed(fresh)) << out.text();

  // Removed: its files leave the index and it is no longer watched.
  auto removed = ingestion::remove_watch_root(env.db, second.str());
  ASSERT_TRUE(removed.ok()) << removed.error().display();
  EXPECT_FALSE(env.indexed(existing));
}

TEST_F(LiveWatcher, RootRemovalRefusedByStorageKeepsTheRootWatched) {
  auto refused = ingestion::remove_watch_root(env.db, env.vault_dir);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Can't remove the only watched directory \u2014 add another one first.");
  const std::string path = env.file("after-refusal.md", "Still watched after the refused removal.");
  EXPECT_TRUE(completed(path)) << out.text();
}

// A process that holds an flock on `lock` until it is ended; none when it
// did not take the lock in time.
std::unique_ptr<e2e::Program> lock_held_by_another_process(const fs::path& lock, const fs::path& scratch) {
  fs::create_directories(lock.parent_path());
  const fs::path held = scratch / ("held-" + lock.parent_path().parent_path().filename().string());
  // No fork: the one process ends with the test, and the lock with it.
  auto holder = std::make_unique<e2e::Program>(
      "/usr/bin/flock", scratch,
      std::vector<std::string>{"--no-fork", lock.string(), "sh", "-c",
                               "touch '" + held.string() + "' && exec sleep 60"},
      std::map<std::string, std::string>{});
  if (!eventually([&] { return fs::exists(held); })) return nullptr;
  return holder;
}

// Another process of the same user and base folder holds the watcher's
// lock file: one rescan, no watcher.
TEST(WatcherLock, LockFileHeldByAnotherProcessGivesOneShotRescanAndNoWatcher) {
  if (g_started_in_this_process) GTEST_SKIP() << "the watcher is process-wide: run each case on its own (ctest)";
  g_started_in_this_process = true;
  VaultEnv env;
  EventLog events;
  StdoutFile out{env.scratch / "stdout.txt"};
  const fs::path lock = env.base_dir() / "VellumarkVault" / "watcher.lock";
  auto holder = lock_held_by_another_process(lock, env.scratch);
  ASSERT_TRUE(holder);

  const std::string a = env.file("a.md", "Indexed by the one-shot rescan.");
  ASSERT_TRUE(ingestion::start_watcher(env.vault_dir, env.db, events.handle()).ok());
  EXPECT_TRUE(out.has("File watcher active in another Vellumark process (it holds " + lock.string() +
                      ") \u2014 running one-shot rescan for " + env.vault_dir));
  EXPECT_TRUE(eventually([&] { return events.count(a, "completed") == 1; })) << out.text();
  EXPECT_FALSE(out.has("File watcher started on"));
  auto slot = ingestion::active_watcher().lock();
  ASSERT_TRUE(slot.ok());
  EXPECT_EQ((*slot)->get(), nullptr);
}

// Any program may listen on loopback port 3011, and another base folder's
// watcher holds a lock of its own: neither stops this one watching.
TEST(WatcherLock, AProgramOnTheOldLockPortOrAnotherBaseFolderLeavesWatchingOn) {
  if (g_started_in_this_process) GTEST_SKIP() << "the watcher is process-wide: run each case on its own (ctest)";
  g_started_in_this_process = true;
  VaultEnv env;
  EventLog events;
  StdoutFile out{env.scratch / "stdout.txt"};
  const int port_holder = e2e::listen_on_loopback(3011);
  test_support::TempDir other_base;
  const fs::path other_lock = other_base.path() / "VellumarkVault" / "watcher.lock";
  auto holder = lock_held_by_another_process(other_lock, env.scratch);
  ASSERT_TRUE(holder);

  ASSERT_TRUE(ingestion::start_watcher(env.vault_dir, env.db, events.handle()).ok());
  EXPECT_TRUE(out.has("File watcher started on 1 of 1 configured root(s)")) << out.text();
  EXPECT_FALSE(out.has("File watcher active in another")) << out.text();
  const std::string live = env.file("live.md", "Written while the watcher runs.");
  EXPECT_TRUE(eventually([&] { return events.count(live, "completed") == 1; })) << out.text();
  if (port_holder >= 0) ::close(port_holder);
}

}  // namespace
