// What the watcher and the rescans ask of device sync's file manifest of the
// primary watch root. Device sync plugs its operations in here when it
// starts; until then the defaults answer that no primary root is configured,
// so live changes leave no manifest trace, and a rescan finds nothing to
// update or purge. Thread-safe; callers get a copy.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "db/sync_manifest.hpp"

namespace ingestion {

struct SyncManifestCounts {
  std::size_t added = 0, updated = 0, unchanged = 0, deleted = 0;
};

// A rescan of the manifest with its walk done and nothing read: the files
// new or changed since their rows (path -> key; counted in `counts` as
// added or updated) wait to be hashed by the pass that indexes the folder,
// their rows written with its batches.
struct SyncManifestPlan {
  SyncManifestCounts counts;
  std::map<std::string, std::string> pending;
};

struct SyncManifestHooks {
  // The folder device sync mirrors, or an error text when none is configured.
  std::function<common::Result<std::string, std::string>(const std::string& db_path)> primary_watch_root;
  std::function<common::Result<void, std::string>(const std::string& root, const std::string& path,
                                                  const std::string& db_path)>
      update_single_file;
  std::function<common::Result<void, std::string>(const std::string& root, const std::string& path,
                                                  const std::string& db_path)>
      tombstone_single_file;
  std::function<common::Result<SyncManifestPlan, std::string>(const std::string& root, const std::string& db_path)>
      plan_rescan;
  // The row of a pending file as it is now: nothing when it is no longer a
  // file the manifest holds, the error when it cannot be read. Reads no
  // database.
  std::function<common::Result<std::optional<db::SyncManifestRow>, std::string>(const std::string& path,
                                                                                const std::string& key)>
      manifest_row;
  std::function<common::Result<std::size_t, std::string>(const std::string& db_path)> purge_old_tombstones;
};

SyncManifestHooks default_sync_manifest_hooks();
void set_sync_manifest_hooks(SyncManifestHooks hooks);
SyncManifestHooks sync_manifest_hooks();

}  // namespace ingestion
