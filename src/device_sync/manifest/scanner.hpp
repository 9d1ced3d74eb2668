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
#include <map>
#include <string>

#include "common/result.hpp"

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
common::Result<void, std::string> update_single_file(const std::string& folder, const std::string& path,
                                                     const std::string& db_path);
common::Result<void, std::string> tombstone_single_file(const std::string& folder, const std::string& path,
                                                        const std::string& db_path);
common::Result<std::uint64_t, std::string> purge_old_tombstones(const std::string& db_path);

}  // namespace device_sync::manifest
