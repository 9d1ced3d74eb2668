// The manifest scanner on real files in a temporary vault and a real
// encrypted database.
#include "device_sync/manifest/scanner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "db/connection_pool.hpp"
#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/sync_manifest.hpp"
#include "db/watch_roots.hpp"
#include "db/write_gate.hpp"
#include "device_sync/manifest/change_writer.hpp"
#include "device_sync/manifest/hash_file.hpp"
#include "device_sync/manifest/keys.hpp"
#include "device_sync/manifest/watcher_hooks.hpp"
#include "device_sync/scheduler/local_change.hpp"
#include "device_sync/status/report.hpp"
#include "ingestion/watcher/retried_writes.hpp"
#include "ingestion/watcher/sync_manifest.hpp"
#include "ingestion/watcher/watcher.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace device_sync::manifest;

void set_mtime(const fs::path& path, std::int64_t secs) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Runs `body` as an unprivileged user when the tests run as root, so that
// file permissions take effect; the body's failures fail the test.
void without_privileges(const std::function<void()>& body) {
  if (::geteuid() != 0) return body();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged part failed (see its output above)";
}

struct Vault {
  Vault() {
    fs::create_directories(root);
    auto r = db::initialize_schema(db);
    EXPECT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }
  fs::path file(const std::string& key, const std::string& content, std::int64_t mtime = 1'700'000'000) {
    const fs::path path = root / key;
    fs::create_directories(path.parent_path());
    test_support::write_file(path, content);
    set_mtime(path, mtime);
    return path;
  }
  RescanStats rescan() {
    auto stats = device_sync::manifest::rescan(root.string(), db);
    EXPECT_TRUE(stats.ok()) << stats.error();
    return stats.ok() ? *stats : RescanStats{};
  }
  std::optional<common::Json> row(const std::string& key) { return db::get_sync_manifest_entry(db, key).value(); }
  bool live(const std::string& key) {
    auto r = row(key);
    return r && (*r)["deleted_at"].is_null();
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    const auto rows = db::list_sync_manifest_entries(db, true).value();
    for (const auto& r : rows)
      out.push_back(r["relative_path"].get<std::string>() + (r["deleted_at"].is_null() ? "" : " (deleted)"));
    return out;
  }

  test_support::TempVault tmp;
  std::string db = tmp.db_path();
  fs::path root = tmp.dir().path() / "vault";
};

std::string stats_text(const RescanStats& s) {
  return fmt::format("added {} updated {} unchanged {} deleted {} too large {}", s.added, s.updated, s.unchanged,
                     s.deleted, s.skipped_too_large);
}

TEST(ManifestKeys, KeysMirrorsAndConflictNames) {
  EXPECT_EQ(relative_path_key("/v", "/v/a/b.md"), "a/b.md");
  EXPECT_EQ(relative_path_key("/v/", "/v/a.md"), "a.md");
  EXPECT_EQ(relative_path_key("/v", "/v"), "");
  EXPECT_EQ(relative_path_key("/v", "/vault/a.md"), std::nullopt);
  EXPECT_EQ(relative_path_key("/v", "/w/a.md"), std::nullopt);
  EXPECT_EQ(relative_path_key("/v", "/v/bad\xff.md"), std::nullopt);

  const std::pair<const char*, bool> mirrors[] = {
      {"tasks/a.md", true},   {"outcomes/b.md", true}, {"tasks/sub/c.md", true}, {"notes/tasks/a.md", false},
      {"Tasks/a.md", false},  {"tasks/", false},       {"tasks//a.md", false},   {"tasks", false}};
  for (const auto& [key, mirror] : mirrors) EXPECT_EQ(is_derived_mirror_path(key), mirror) << key;

  const std::pair<const char*, bool> conflicts[] = {{"notes.conflict", true},     {"d/notes.conflict.1700000000", true},
                                                    {"a.conflict.b.md", true},    {"notes.CONFLICT", false},
                                                    {"a.conflict.d/b.md", false}, {"conflict.md", false}};
  for (const auto& [key, conflict] : conflicts) EXPECT_EQ(is_conflict_copy_key(key), conflict) << key;
}

TEST(ManifestHash, MatchesKnownBlake3Digests) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "empty", "");
  EXPECT_EQ(hash_file_hex(dir.str("empty")).value(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // Larger than one read block, so the stream is fed in pieces.
  test_support::write_file(dir.path() / "big", std::string(200'000, 'x'));
  const std::string once = hash_file_hex(dir.str("big")).value();
  EXPECT_EQ(once.size(), 64u);
  EXPECT_NE(once, hash_file_hex(dir.str("empty")).value());
  EXPECT_FALSE(hash_file(dir.str("missing")).ok());
}

TEST(ManifestScanner, RescanFollowsAddsEditsTouchesAndDeletions) {
  Vault v;
  v.file("a.md", "one");
  v.file("sub/b.md", "two");
  auto s = v.rescan();
  EXPECT_EQ(stats_text(s), "added 2 updated 0 unchanged 0 deleted 0 too large 0");
  const std::string hash_a = (*v.row("a.md"))["content_hash"];
  EXPECT_EQ(hash_a, hash_file_hex((v.root / "a.md").string()).value());

  EXPECT_EQ(stats_text(v.rescan()), "added 0 updated 0 unchanged 2 deleted 0 too large 0");

  v.file("a.md", "one", 1'700'000'500);  // touched, same content
  fs::remove(v.root / "sub/b.md");
  s = v.rescan();
  EXPECT_EQ(stats_text(s), "added 0 updated 1 unchanged 0 deleted 1 too large 0");
  EXPECT_EQ((*v.row("a.md"))["content_hash"], hash_a);
  EXPECT_EQ((*v.row("a.md"))["mtime"], 1'700'000'500);
  EXPECT_FALSE(v.live("sub/b.md"));

  v.file("sub/b.md", "two again");
  EXPECT_EQ(stats_text(v.rescan()), "added 1 updated 0 unchanged 1 deleted 0 too large 0");
  EXPECT_TRUE(v.live("sub/b.md"));
}

TEST(ManifestScanner, LeavesOutConflictCopiesMirrorsIgnoredFoldersAndLinks) {
  Vault v;
  for (const char* key : {"notes.conflict", "notes.conflict.1700000000", "a.conflict.b.md", "notes.CONFLICT",
                          "tasks/t.md", "outcomes/o.md", "Node_Modules/x.js", "deep/.GIT/config",
                          "memory.db", "x.md.vellumark-sync-tmp", "kept.md"})
    v.file(key, key);
  fs::create_symlink(v.root / "kept.md", v.root / "link.md");
  fs::create_directory_symlink(v.root / "deep", v.root / "linkdir");
  v.rescan();
  // "notes.CONFLICT" passes the case-sensitive name test and is removed by the purge.
  EXPECT_EQ(v.keys(), (std::vector<std::string>{"kept.md"}));
}

// The service's database kept in the vault under another name: neither it
// nor its write-ahead log may be listed, hashed or later served.
TEST(ManifestScanner, LeavesOutTheDatabaseKeptInTheVaultUnderAnotherName) {
  Vault v;
  const std::string inside = (v.root / "engine.db").string();
  ASSERT_TRUE(db::initialize_schema(inside).ok());
  ASSERT_TRUE(db::set_app_setting(inside, "probe", "1").ok());
  v.file("notes/a.md", "a");
  auto stats = device_sync::manifest::rescan(v.root.string(), inside);
  ASSERT_TRUE(stats.ok()) << stats.error();
  for (const char* name : {"engine.db", "engine.db-wal", "engine.db-shm"}) {
    if (!fs::exists(v.root / name)) continue;
    ASSERT_TRUE(device_sync::manifest::update_single_file(v.root.string(), (v.root / name).string(), inside).ok());
  }
  std::vector<std::string> keys;
  const auto rows = db::list_sync_manifest_entries(inside, true).value();
  for (const auto& row : rows) keys.push_back(row["relative_path"].get<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"notes/a.md"}));
}

TEST(ManifestScanner, FileOverTheSizeLimitKeepsItsOldRow) {
  Vault v;
  const fs::path big = v.file("big.bin", "small");
  v.rescan();
  const std::string old_hash = (*v.row("big.bin"))["content_hash"];
  fs::resize_file(big, kMaxSyncedFileSize + 1);  // sparse: nothing is written
  set_mtime(big, 1'700'000'900);
  auto s = v.rescan();
  EXPECT_EQ(s.skipped_too_large, 1u);
  EXPECT_EQ(s.deleted, 0u);
  EXPECT_TRUE(v.live("big.bin"));
  EXPECT_EQ((*v.row("big.bin"))["content_hash"], old_hash);
  ASSERT_TRUE(update_single_file(v.root.string(), big.string(), v.db).ok());
  EXPECT_EQ((*v.row("big.bin"))["content_hash"], old_hash);
  // Not offered, and never silently: every pass reports the files skipped.
  EXPECT_EQ(skipped_too_large(v.db), (SkippedFiles{{"big.bin", kMaxSyncedFileSize + 1}}));
  const fs::path other = v.file("films/other.mkv", "");
  fs::resize_file(other, kMaxSyncedFileSize + 7);
  ASSERT_TRUE(update_single_file(v.root.string(), other.string(), v.db).ok());
  EXPECT_EQ(skipped_too_large(v.db).size(), 2u);
  fs::resize_file(big, 10);
  ASSERT_TRUE(update_single_file(v.root.string(), big.string(), v.db).ok());
  fs::remove(other);
  ASSERT_TRUE(tombstone_single_file(v.root.string(), other.string(), v.db).ok());
  EXPECT_TRUE(skipped_too_large(v.db).empty());
}

TEST(ManifestScanner, RebasesWhenTheFolderChanges) {
  Vault v;
  ASSERT_TRUE(db::upsert_sync_manifest_entry(v.db, "older.md", "h", 1, 1).ok());
  v.file("a.md", "a");
  // No recorded folder: existing rows stay, the folder is recorded.
  v.rescan();
  EXPECT_TRUE(db::get_app_setting(v.db, "sync_manifest_root").value().has_value());
  EXPECT_EQ(v.keys(), (std::vector<std::string>{"a.md", "older.md (deleted)"}));

  const fs::path other = v.tmp.dir().path() / "other";
  fs::create_directories(other);
  test_support::write_file(other / "b.md", "b");
  test_support::CaptureStdout out;
  auto s = device_sync::manifest::rescan(other.string(), v.db).value();
  const std::string printed = out.finish();
  EXPECT_NE(printed.find("re-based the sync manifest (2 row(s) dropped, none marked deleted)"), std::string::npos)
      << printed;
  EXPECT_EQ(stats_text(s), "added 1 updated 0 unchanged 0 deleted 0 too large 0");
  EXPECT_EQ(v.keys(), (std::vector<std::string>{"b.md"}));
}

TEST(ManifestScanner, SingleFileUpdateAndTombstone) {
  Vault v;
  device_sync::scheduler::LAST_LOCAL_CHANGE_AT.store(0);
  const fs::path a = v.file("a.md", "a");
  ASSERT_TRUE(update_single_file(v.root.string(), a.string(), v.db).ok());
  EXPECT_TRUE(v.live("a.md"));
  EXPECT_GT(device_sync::scheduler::LAST_LOCAL_CHANGE_AT.load(), 0);

  // Unchanged: nothing written, the stamp stays.
  device_sync::scheduler::LAST_LOCAL_CHANGE_AT.store(0);
  ASSERT_TRUE(update_single_file(v.root.string(), a.string(), v.db).ok());
  EXPECT_EQ(device_sync::scheduler::LAST_LOCAL_CHANGE_AT.load(), 0);

  // Outside the folder, excluded names and links: success without a write.
  test_support::write_file(v.tmp.dir().path() / "outside.md", "o");
  const fs::path conflict = v.file("a.md.conflict", "c");
  fs::create_symlink(a, v.root / "l.md");
  for (const fs::path& p : {v.tmp.dir().path() / "outside.md", conflict, v.root / "l.md"}) {
    ASSERT_TRUE(update_single_file(v.root.string(), p.string(), v.db).ok()) << p;
    ASSERT_TRUE(tombstone_single_file(v.root.string(), p.string(), v.db).ok()) << p;
  }
  EXPECT_EQ(v.keys(), (std::vector<std::string>{"a.md"}));
  EXPECT_EQ(device_sync::scheduler::LAST_LOCAL_CHANGE_AT.load(), 0);

  fs::remove(a);
  ASSERT_TRUE(tombstone_single_file(v.root.string(), a.string(), v.db).ok());
  EXPECT_FALSE(v.live("a.md"));
  EXPECT_GT(device_sync::scheduler::LAST_LOCAL_CHANGE_AT.load(), 0);
}

TEST(ManifestScanner, UnreadableFolderKeepsItsRowsLive) {
  without_privileges([] {
    Vault v;
    v.file("open/a.md", "a");
    v.file("closed/b.md", "b");
    v.file("closed/deeper/c.md", "c");
    v.rescan();
    ASSERT_EQ(::chmod((v.root / "closed").c_str(), 0), 0);
    fs::remove(v.root / "open/a.md");
    auto s = v.rescan();
    ::chmod((v.root / "closed").c_str(), 0755);
    EXPECT_EQ(s.deleted, 1u);
    EXPECT_FALSE(v.live("open/a.md"));
    EXPECT_TRUE(v.live("closed/b.md"));
    EXPECT_TRUE(v.live("closed/deeper/c.md"));
  });
}

TEST(ManifestScanner, UnreadableChangedFileKeepsItsRowAndTheRescanGoesOn) {
  without_privileges([] {
    Vault v;
    const fs::path locked = v.file("a-locked.md", "old");
    v.file("z-gone.md", "z");
    v.rescan();
    const std::string old_hash = (*v.row("a-locked.md"))["content_hash"];
    v.file("a-locked.md", "new content", 1'700'000'777);
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    fs::remove(v.root / "z-gone.md");
    v.file("later.md", "l");
    auto stats = device_sync::manifest::rescan(v.root.string(), v.db);
    ::chmod(locked.c_str(), 0644);
    ASSERT_TRUE(stats.ok()) << stats.error();
    EXPECT_TRUE(v.live("a-locked.md"));
    EXPECT_EQ((*v.row("a-locked.md"))["content_hash"], old_hash);
    EXPECT_TRUE(v.live("later.md"));     // entries after it are still looked at
    EXPECT_FALSE(v.live("z-gone.md"));   // and the clean-up still runs
    auto single = update_single_file(v.root.string(), locked.string(), v.db);
    EXPECT_TRUE(single.ok());  // readable again
  });
}

}  // namespace

namespace {

// A folder renamed, moved out or deleted is one event for the folder: the
// rows of the files below it must go with it, or paired devices keep the
// old folder beside the renamed one.
TEST(ManifestScanner, FolderGoneTombstonesEveryRowBelowItAndNoNeighbour) {
  Vault v;
  for (const char* key : {"Dir/a.md", "Dir/sub/b.md", "Dir2/c.md", "Dir.md", "Dir-x/d.md", "e.md"})
    ASSERT_TRUE(update_single_file(v.root.string(), v.file(key, key).string(), v.db).ok()) << key;
  fs::rename(v.root / "Dir", v.tmp.dir().path() / "Dir-moved-out");
  device_sync::scheduler::LAST_LOCAL_CHANGE_AT.store(0);
  ASSERT_TRUE(tombstone_single_file(v.root.string(), (v.root / "Dir").string(), v.db).ok());
  EXPECT_EQ(v.keys(), (std::vector<std::string>{"Dir-x/d.md", "Dir.md", "Dir/a.md (deleted)",
                                                "Dir/sub/b.md (deleted)", "Dir2/c.md", "e.md"}));
  EXPECT_GT(device_sync::scheduler::LAST_LOCAL_CHANGE_AT.load(), 0);
}

TEST(ManifestWatcherHooks, LiveChangesOfTheSyncFolderReachTheManifest) {
  Vault v;
  ASSERT_TRUE(db::add_watch_root(v.db, v.root.string(), std::nullopt).ok());
  device_sync::manifest::install_watcher_hooks();
  const fs::path a = v.file("a.md", "a");
  ingestion::note_primary_root_manifest_change(v.db, a.string(), false);
  EXPECT_TRUE(v.live("a.md"));
  fs::remove(a);
  ingestion::note_primary_root_manifest_change(v.db, a.string(), true);
  EXPECT_FALSE(v.live("a.md"));
  ingestion::set_sync_manifest_hooks(ingestion::default_sync_manifest_hooks());
}

}  // namespace

namespace {

// Another program holds the database's write lock past the busy timeout
// when the watcher records a change: the change is reported as not
// recorded, tried again, and lands once the database is free.
TEST(ManifestWatcherHooks, ChangeThatMeetsABusyDatabaseIsRetriedUntilItLands) {
  Vault v;
  ASSERT_TRUE(db::add_watch_root(v.db, v.root.string(), std::nullopt).ok());
  device_sync::manifest::install_watcher_hooks();
  const fs::path a = v.file("a.md", "a");
  {
    // Not the pool's: a handle of its own, as another process would hold.
    auto other = db::crypto::open_encrypted("file:" + v.db);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE").ok());
    ingestion::note_primary_root_manifest_change(v.db, a.string(), false);
    EXPECT_FALSE(v.live("a.md"));
    EXPECT_EQ(ingestion::unrecorded_manifest_changes(), 1u);
    auto report = device_sync::status::report(v.db);
    ASSERT_TRUE(report.ok()) << report.error();
    EXPECT_EQ((*report)["unrecorded_changes"], 1);
    EXPECT_EQ((*report)["any_problem"], true);
    ASSERT_TRUE(other->execute_batch("ROLLBACK").ok());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!v.live("a.md") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(v.live("a.md"));
  while (ingestion::unrecorded_manifest_changes() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ingestion::unrecorded_manifest_changes(), 0u);
  ingestion::set_sync_manifest_hooks(ingestion::default_sync_manifest_hooks());
}

}  // namespace

namespace {

// A rescan of many new files writes them in a few units, not a commit (and
// a turn of the write gate, and a wait for the disk) per file, which made
// the first rescan of a folder of short notes take as long as indexing them.
TEST(ManifestScanner, RescanOfManyFilesCommitsInFewUnits) {
  Vault v;
  for (int i = 0; i < 300; ++i) v.file("note-" + std::to_string(i) + ".md", "note " + std::to_string(i));
  const std::uint64_t before = db::write_gate_stats(db::write_gate_for(v.db)).grants;
  EXPECT_EQ(v.rescan().added, 300u);
  EXPECT_LT(db::write_gate_stats(db::write_gate_for(v.db)).grants - before, 30u);
  EXPECT_EQ(v.keys().size(), 300u);
}

}  // namespace

namespace {

// Changes of many files handed over at once (the watcher's threads after a
// burst) share their writes instead of taking a turn at the write gate each,
// and every caller still learns its own change's outcome.
TEST(ManifestChangeWriter, ChangesThatComeTogetherShareAWrite) {
  Vault v;
  for (int i = 0; i < 16; ++i) v.file("gone-" + std::to_string(i) + ".md", "old");
  EXPECT_EQ(v.rescan().added, 16u);
  std::vector<fs::path> files;
  for (int i = 0; i < 16; ++i) files.push_back(v.file("new-" + std::to_string(i) + ".md", "n" + std::to_string(i)));
  db::WriteGate* gate = db::write_gate_for(v.db);
  std::vector<common::Result<void, std::string>> outcomes(32, common::Result<void, std::string>{});
  std::uint64_t before = 0;
  {
    // Every writer queues behind this one until it lets go.
    std::optional<db::DbResult<db::UnitOfWork>> held(db::UnitOfWork::begin(v.db));
    ASSERT_TRUE(held->ok());
    before = db::write_gate_stats(gate).grants;
    std::vector<std::thread> writers;
    for (int i = 0; i < 16; ++i) {
      writers.emplace_back([&, i] { outcomes[i] = update_single_file(v.root.string(), files[i].string(), v.db); });
      const fs::path gone = v.root / ("gone-" + std::to_string(i) + ".md");
      fs::remove(gone);
      writers.emplace_back([&, i, gone] { outcomes[16 + i] = tombstone_single_file(v.root.string(), gone.string(), v.db); });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (db::write_gate_stats(gate).waiting == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the others line up meanwhile
    ASSERT_TRUE((*held)->commit().ok());
    held.reset();
    for (auto& writer : writers) writer.join();
  }
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.ok()) << outcome.error();
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE(v.live("new-" + std::to_string(i) + ".md")) << i;
    EXPECT_FALSE(v.live("gone-" + std::to_string(i) + ".md")) << i;
  }
  EXPECT_LT(db::write_gate_stats(gate).grants - before, 8u) << "a write per change";
}

// A change that cannot be written fails for its caller alone, and the
// tombstone of a path without a live row writes nothing.
TEST(ManifestChangeWriter, EachCallerGetsItsOwnOutcome) {
  Vault v;
  EXPECT_EQ(write_manifest_change(v.db, {"never.md", std::nullopt}).value(), false);
  EXPECT_EQ(write_manifest_change(v.db, {"a.md", db::SyncManifestRow{"a.md", std::string(64, '0'), 1, 1}}).value(), true);
  EXPECT_EQ(write_manifest_change(v.db, {"a.md", std::nullopt}).value(), true);
  EXPECT_FALSE(v.live("a.md"));
  const std::string missing = (v.tmp.dir().path() / "no-such-folder" / "db.sqlite").string();
  EXPECT_FALSE(write_manifest_change(missing, {"b.md", db::SyncManifestRow{"b.md", std::string(64, '0'), 1, 1}}).ok());
  EXPECT_TRUE(write_manifest_change(v.db, {"b.md", db::SyncManifestRow{"b.md", std::string(64, '1'), 1, 1}}).ok());
  EXPECT_TRUE(v.live("b.md"));
}

// A folder's worth of deletions is recorded in one write; paths without a
// live row (never synced, already gone) are passed over, and the change is
// noted for peers only when a row changed.
TEST(ManifestScanner, ABurstOfDeletionsIsRecordedInOneWrite) {
  Vault v;
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) paths.push_back(v.file("notes/n" + std::to_string(i) + ".md", "n").string());
  EXPECT_EQ(v.rescan().added, 200u);
  for (const auto& path : paths) fs::remove(path);
  paths.push_back((v.root / "notes" / "never-synced.md").string());
  paths.push_back("/elsewhere/outside.md");
  const std::uint64_t before = db::write_gate_stats(db::write_gate_for(v.db)).grants;
  const std::uint64_t changes = device_sync::scheduler::LOCAL_CHANGE_COUNT.load();
  ASSERT_TRUE(tombstone_files(v.root.string(), paths, v.db).ok());
  EXPECT_LE(db::write_gate_stats(db::write_gate_for(v.db)).grants - before, 2u);
  EXPECT_GT(device_sync::scheduler::LOCAL_CHANGE_COUNT.load(), changes);
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(v.live("notes/n" + std::to_string(i) + ".md")) << i;
  EXPECT_FALSE(v.row("notes/never-synced.md").has_value());
  const std::uint64_t again = device_sync::scheduler::LOCAL_CHANGE_COUNT.load();
  ASSERT_TRUE(tombstone_files(v.root.string(), paths, v.db).ok());
  EXPECT_EQ(device_sync::scheduler::LOCAL_CHANGE_COUNT.load(), again) << "nothing changed the second time";
}

}  // namespace
