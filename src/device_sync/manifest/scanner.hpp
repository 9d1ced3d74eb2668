// Keeps the sync manifest in step with the files under the device-sync
// folder: a full rescan, the update of one changed file and the tombstone of
// one vanished file, all called by the vault watcher whether or not device
// sync runs, so the manifest is current when a peer asks for it.
//
// A file is left out when the vault ignores its path, it has no key, its key
// is a task/outcome mirror or a conflict copy, or it is not a regular file
// (links are never entered). Unchanged files (live row with the same size and
// modification second) are never read.
//
// Rescan, in order:
//   1. re-base: when `sync_manifest_root` names another folder, drop every
//      row (no tombstones) and record the new canonical folder;
//   2. walk without following links, skipping ignored folders; hash and
//      record new and changed files; files over the size limit keep their
//      row as it is and are listed as skipped;
//   3. drop the rows of conflict copies, then tombstone every live row whose
//      file was not seen.
// What the walk could not see is never taken for deleted: rows under a
// folder that could not be read stay as they are, and a file that cannot be
// hashed counts as seen, keeps its row and is reported, and the walk goes on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/result.hpp"
#include "db/sync_manifest.hpp"

namespace device_sync::manifest {

// The files left out for their size, key -> size in bytes, as the last
// rescan and the single-file updates since found them (kept in the
// settings, so every pass can report them).
using SkippedFiles = std::map<std::string, std::uint64_t>;
SkippedFiles skipped_too_large(const std::string& db_path);

inline constexpr std::int64_t kTombstoneRetentionDays = 30;

struct RescanStats {
  std::uint64_t added = 0;     // no row, or a tombstone, before
  std::uint64_t updated = 0;   // live row with another size or mtime
  std::uint64_t unchanged = 0;
  std::uint64_t deleted = 0;   // live rows tombstoned because the file is gone
  std::uint64_t skipped_too_large = 0;
};

common::Result<RescanStats, std::string> rescan(const std::string& folder, const std::string& db_path);

// A rescan in parts, so that the folder is walked once, by the pass that
// indexes it, whose preparing threads hash the files as they read them and
// whose batches write their rows. RescanWalk::begin does step 1 and loads
// the rows; file_found and folder_unreadable are step 2 without reading a
// file (each file new or changed since its row is answered as pending,
// counted as added or updated); end is step 3. A pending file's row is then
// read_manifest_row's, written with db::upsert_sync_manifest_entries.
// plan_rescan is the parts around a walk of its own; rescan is that and
// the hashing on the calling thread: the files hashed outside any unit of
// work, their rows written in units of many rows.
struct PendingFile {
  std::string key;
  bool added = false;  // no live row before
};

class RescanWalk {
 public:
  static common::Result<RescanWalk, std::string> begin(const std::string& folder, const std::string& db_path);
  RescanWalk(RescanWalk&&) noexcept;
  RescanWalk& operator=(RescanWalk&&) noexcept;
  ~RescanWalk();

  std::optional<PendingFile> file_found(const std::filesystem::path& file);
  void folder_unreadable(const std::filesystem::path& folder, std::error_code error);
  // Once, after the last file.
  common::Result<RescanStats, std::string> end();

 private:
  struct State;
  explicit RescanWalk(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct RescanPlan {
  RescanStats stats;
  std::map<std::string, PendingFile> pending;  // path -> its key
};
common::Result<RescanPlan, std::string> plan_rescan(const std::string& folder, const std::string& db_path);

// The row of a pending file as it is now (its size and modification second
// read just before its bytes); nothing when it is no longer a regular file
// or is now over the size limit; the error when it cannot be read.
common::Result<std::optional<db::SyncManifestRow>, std::string> read_manifest_row(const std::string& path,
                                                                                  const std::string& key);
common::Result<void, std::string> update_single_file(const std::string& folder, const std::string& path,
                                                     const std::string& db_path);
common::Result<void, std::string> tombstone_single_file(const std::string& folder, const std::string& path,
                                                        const std::string& db_path);
// The tombstones of many vanished files (a folder's worth deleted at once)
// in one transaction; paths without a live row are passed over.
common::Result<void, std::string> tombstone_files(const std::string& folder, const std::vector<std::string>& paths,
                                                  const std::string& db_path);
common::Result<std::uint64_t, std::string> purge_old_tombstones(const std::string& db_path);

}  // namespace device_sync::manifest
