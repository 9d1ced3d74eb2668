#include "device_sync/manifest/watcher_hooks.hpp"

#include "device_sync/manifest/scanner.hpp"
#include "device_sync/service.hpp"
#include "ingestion/watcher/sync_manifest.hpp"

namespace device_sync::manifest {

void install_watcher_hooks() {
  ingestion::SyncManifestHooks hooks;
  hooks.primary_watch_root = [](const std::string& db_path) { return device_sync::primary_watch_root(db_path); };
  hooks.update_single_file = [](const std::string& root, const std::string& path, const std::string& db_path) {
    return update_single_file(root, path, db_path);
  };
  hooks.tombstone_single_file = [](const std::string& root, const std::string& path, const std::string& db_path) {
    return tombstone_single_file(root, path, db_path);
  };
  hooks.rescan = [](const std::string& root,
                    const std::string& db_path) -> common::Result<ingestion::SyncManifestCounts, std::string> {
    auto stats = rescan(root, db_path);
    if (!stats) return common::Err(stats.error());
    ingestion::SyncManifestCounts counts;
    counts.added = stats->added;
    counts.updated = stats->updated;
    counts.unchanged = stats->unchanged;
    counts.deleted = stats->deleted;
    return counts;
  };
  hooks.purge_old_tombstones = [](const std::string& db_path) -> common::Result<std::size_t, std::string> {
    auto purged = purge_old_tombstones(db_path);
    if (!purged) return common::Err(purged.error());
    return static_cast<std::size_t>(*purged);
  };
  ingestion::set_sync_manifest_hooks(std::move(hooks));
}

}  // namespace device_sync::manifest
