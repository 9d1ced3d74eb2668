/*
 * Connects the folder watcher in ingestion to the manifest's functions. install_watcher_hooks
 * fills a table of callbacks, most of them plain forwards, and hands it over in one call. A rescan
 * started through the table returns an IndexingWalk, which passes what the indexing walk finds to
 * a RescanWalk and turns its results into ingestion's types.
 */
#include "device_sync/manifest/watcher_hooks.hpp"

#include "device_sync/manifest/scanner.hpp"
#include "device_sync/service.hpp"
#include "ingestion/watcher/sync_manifest.hpp"

namespace device_sync::manifest {

namespace {

// The rescan riding on the walk that indexes the folder.
class IndexingWalk final : public ingestion::SyncManifestWalk {
 public:
  explicit IndexingWalk(RescanWalk walk) : walk_(std::move(walk)) {}
  std::optional<std::string> file_found(const std::filesystem::path& file) override {
    // Only the key is handed on; whether the file is new or changed has already been counted
    // inside the walk. None means there is no row to write.
    auto pending = walk_.file_found(file);
    if (!pending) return std::nullopt;
    return std::move(pending->key);
  }
  void folder_unreadable(const std::filesystem::path& folder, std::error_code error) override {
    walk_.folder_unreadable(folder, error);
  }
  common::Result<ingestion::SyncManifestCounts, std::string> walk_ended() override {
    auto stats = walk_.end();
    if (!stats) return common::Err(stats.error());
    // The number of files skipped for their size has no place in these counts and is not passed
    // on.
    ingestion::SyncManifestCounts counts;
    counts.added = stats->added;
    counts.updated = stats->updated;
    counts.unchanged = stats->unchanged;
    counts.deleted = stats->deleted;
    return counts;
  }

 private:
  RescanWalk walk_;
};

}  // namespace

void install_watcher_hooks() {
  ingestion::SyncManifestHooks hooks;
  hooks.primary_watch_root = [](const std::string& db_path) { return device_sync::primary_watch_root(db_path); };
  hooks.update_single_file = [](const std::string& root, const std::string& path, const std::string& db_path) {
    return update_single_file(root, path, db_path);
  };
  hooks.tombstone_single_file = [](const std::string& root, const std::string& path, const std::string& db_path) {
    return tombstone_single_file(root, path, db_path);
  };
  hooks.tombstone_files = [](const std::string& root, const std::vector<std::string>& paths,
                            const std::string& db_path) { return tombstone_files(root, paths, db_path); };
  hooks.begin_rescan = [](const std::string& root, const std::string& db_path)
      -> common::Result<std::unique_ptr<ingestion::SyncManifestWalk>, std::string> {
    // Re-basing and loading the rows happen here, so a failure is reported before any file is
    // walked.
    auto walk = RescanWalk::begin(root, db_path);
    if (!walk) return common::Err(walk.error());
    return std::unique_ptr<ingestion::SyncManifestWalk>(std::make_unique<IndexingWalk>(std::move(*walk)));
  };
  hooks.manifest_row = [](const std::string& path, const std::string& key) { return read_manifest_row(path, key); };
  hooks.purge_old_tombstones = [](const std::string& db_path) -> common::Result<std::size_t, std::string> {
    auto purged = purge_old_tombstones(db_path);
    if (!purged) return common::Err(purged.error());
    return static_cast<std::size_t>(*purged);
  };
  // Set once the table is complete, so the watcher is not given a half-filled one.
  ingestion::set_sync_manifest_hooks(std::move(hooks));
}

}  // namespace device_sync::manifest
