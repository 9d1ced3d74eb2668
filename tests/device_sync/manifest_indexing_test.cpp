// The sync manifest kept by the pass that indexes the sync folder: its files
// hashed on the preparing threads and their rows written with the writer's
// batches, on real files and a real encrypted database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "db/schema.hpp"
#include "db/sync_manifest.hpp"
#include "db/watch_roots.hpp"
#include "device_sync/manifest/scanner.hpp"
#include "device_sync/manifest/watcher_hooks.hpp"
#include "ingestion/watcher/rescan.hpp"
#include "ingestion/watcher/sync_manifest.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

void set_mtime(const fs::path& path, std::int64_t secs) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

constexpr std::int64_t T = 1'700'000'000;

struct IndexedVault {
  IndexedVault() {
    fs::create_directories(root);
    EXPECT_TRUE(db::initialize_schema(db).ok());
    EXPECT_TRUE(db::add_watch_root(db, root.string(), std::nullopt).ok());
    device_sync::manifest::install_watcher_hooks();
  }
  ~IndexedVault() { ingestion::set_sync_manifest_hooks(ingestion::default_sync_manifest_hooks()); }
  fs::path file(const std::string& key, const std::string& content, std::int64_t mtime = T) {
    const fs::path path = root / key;
    fs::create_directories(path.parent_path());
    test_support::write_file(path, content);
    set_mtime(path, mtime);
    return path;
  }
  void index() {
    test_support::CaptureStdout quiet;
    ingestion::index_primary_root(root.string(), db, common::AppHandle());
    quiet.finish();
  }
  // key -> (hash, size, mtime, live)
  using Row = std::tuple<std::string, std::int64_t, std::int64_t, bool>;
  std::map<std::string, Row> rows() {
    std::map<std::string, Row> out;
    auto listed = db::list_sync_manifest_entries(db, true);
    EXPECT_TRUE(listed.ok());
    if (!listed) return out;
    for (const auto& r : *listed)
      out[r["relative_path"].get<std::string>()] =
          Row{r["content_hash"].get<std::string>(), r["size"].get<std::int64_t>(), r["mtime"].get<std::int64_t>(),
              r["deleted_at"].is_null()};
    return out;
  }

  test_support::TempVault tmp;
  std::string db = tmp.db_path();
  fs::path root = tmp.dir().path() / "vault";
};

// Notes the index takes, files it does not (a kind it cannot read, one in
// an ignored folder, a conflict copy), a changed file and a vanished one:
// the rows the indexing pass leaves are the ones a full rescan writes.
TEST(ManifestIndexing, RowsAfterIndexingAreThoseOfAFullRescan) {
  IndexedVault v;
  v.file("kept.md", "# Kept\n\nunchanged between the passes");
  v.file("changed.md", "first words");
  v.file("gone.md", "soon removed");
  v.index();
  ASSERT_EQ(std::get<3>(v.rows().at("gone.md")), true);
  v.file("changed.md", "other, longer words", T + 60);
  fs::remove(v.root / "gone.md");
  v.file("notes/deeper/new.md", "a new note below two folders");
  v.file("picture.bin", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  v.file(".git/config", "[core]");
  v.file("changed.md.conflict", "a conflict copy");
  v.index();
  const auto indexed = v.rows();
  EXPECT_EQ(std::get<3>(indexed.at("gone.md")), false) << "the vanished file's row is a tombstone";
  EXPECT_EQ(indexed.count("picture.bin"), 1u) << "files the index leaves out are in the manifest";

  std::map<std::string, IndexedVault::Row> live;
  for (const auto& [key, row] : indexed)
    if (std::get<3>(row)) live.emplace(key, row);
  ASSERT_TRUE(db::clear_sync_manifest(v.db).ok());
  auto full = device_sync::manifest::rescan(v.root.string(), v.db);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(v.rows(), live);
}

// The files are hashed by the threads that prepare them for the index, not
// by the thread that starts the pass before any file is indexed, and the
// rows are there once the pass returns.
TEST(ManifestIndexing, FilesAreHashedOnThePreparingThreads) {
  IndexedVault v;
  for (int i = 0; i < 40; ++i) v.file("note-" + std::to_string(i) + ".md", "note number " + std::to_string(i));
  std::mutex mutex;
  std::set<std::thread::id> hashed_on;
  ingestion::SyncManifestHooks hooks = ingestion::sync_manifest_hooks();
  const auto real = hooks.manifest_row;
  hooks.manifest_row = [&, real](const std::string& path, const std::string& key) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      hashed_on.insert(std::this_thread::get_id());
    }
    return real(path, key);
  };
  ingestion::set_sync_manifest_hooks(hooks);
  v.index();
  EXPECT_EQ(hashed_on.count(std::this_thread::get_id()), 0u);
  EXPECT_FALSE(hashed_on.empty());
  const auto rows = v.rows();
  for (int i = 0; i < 40; ++i) EXPECT_EQ(rows.count("note-" + std::to_string(i) + ".md"), 1u) << i;
}

}  // namespace
