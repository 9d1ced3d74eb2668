// What the watcher and the rescans ask of device sync's file manifest of the
// primary watch root. Device sync plugs its operations in here when it
// starts; until then the defaults answer that no primary root is configured,
// so live changes leave no manifest trace, and a rescan finds nothing to
// update or purge. Thread-safe; callers get a copy.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <system_error>

#include "common/result.hpp"
#include "db/sync_manifest.hpp"

namespace ingestion {

struct SyncManifestCounts {
  std::size_t added = 0, updated = 0, unchanged = 0, deleted = 0;
};

// The manifest's share of the walk that indexes its folder, so the folder
// is walked once and its first files are indexed while the walk goes on: it
// hears of every file the walk finds, answering with the file's key when
// the file is new or changed since its row (to be hashed by the thread that
// reads the file for the index, its row written with the writer's batches),
// and of every folder the walk could not read; once the walk has ended it
// marks the rows of the files not seen. Called from the walking thread.
class SyncManifestWalk {
 public:
  virtual ~SyncManifestWalk() = default;
  virtual std::optional<std::string> file_found(const std::filesystem::path& file) = 0;
  virtual void folder_unreadable(const std::filesystem::path& folder, std::error_code error) = 0;
  // The rescan's counts, the files answered with a key counted as added or
  // updated.
  virtual common::Result<SyncManifestCounts, std::string> walk_ended() = 0;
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
  // The same for many vanished files at once, in one write.
  std::function<common::Result<void, std::string>(const std::string& root, const std::vector<std::string>& paths,
                                                  const std::string& db_path)>
      tombstone_files;
  std::function<common::Result<std::unique_ptr<SyncManifestWalk>, std::string>(const std::string& root,
                                                                             const std::string& db_path)>
      begin_rescan;
  // The row of a file a walk was answered with a key for, as it is now: nothing when it is no longer a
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
