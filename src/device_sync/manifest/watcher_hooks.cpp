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
  hooks.plan_rescan = [](const std::string& root,
                         const std::string& db_path) -> common::Result<ingestion::SyncManifestPlan, std::string> {
    auto planned = plan_rescan(root, db_path);
    if (!planned) return common::Err(planned.error());
    ingestion::SyncManifestPlan plan;
    plan.counts.added = planned->stats.added;
    plan.counts.updated = planned->stats.updated;
    plan.counts.unchanged = planned->stats.unchanged;
    plan.counts.deleted = planned->stats.deleted;
    for (auto& [path, pending] : planned->pending) plan.pending.emplace(path, std::move(pending.key));
    return plan;
  };
  hooks.manifest_row = [](const std::string& path, const std::string& key) { return read_manifest_row(path, key); };
  hooks.purge_old_tombstones = [](const std::string& db_path) -> common::Result<std::size_t, std::string> {
    auto purged = purge_old_tombstones(db_path);
    if (!purged) return common::Err(purged.error());
    return static_cast<std::size_t>(*purged);
  };
  ingestion::set_sync_manifest_hooks(std::move(hooks));
}

}  // namespace device_sync::manifest
