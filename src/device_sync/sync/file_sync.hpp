// One pull pass of the documents phase: fetch a paired device's manifest and
// make the local files follow it, entry by entry. Each file's hash last
// synced with that device (this side's record, or the peer's, which its
// manifest carries) tells who changed it since: a change on one side only
// replaces the other side's unchanged copy (or deletes it) without a
// conflict copy. Only when both sides changed it (or no pass has seen the
// two equal yet) do the rules below decide: newer content wins (Unix
// seconds; equal seconds: the smaller hash), the losing content survives as
// a conflict copy beside the file, and deletions travel as tombstones.
// Files that exist only here are left alone; nothing is sent to the peer
// but the request.
//
// The rules work on the local manifest, but the disk decides what may be
// lost: before a file is replaced or removed its bytes are hashed, and a
// file the manifest does not know, or whose content differs from its row
// (a change the watcher has not recorded yet), counts as a local live
// version, so it is kept as a conflict copy instead of being overwritten.
// A link at a file's own name is never written through, replaced or removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "device_sync/sync/blob_transfer.hpp"
#include "device_sync/sync/wire_entry.hpp"
#include "device_sync/sync/pass_lines.hpp"

namespace device_sync::sync {

struct SyncStats {
  std::vector<std::string> downloaded;        // relative paths written from the peer
  std::vector<std::string> deleted;           // relative paths deleted for the peer's tombstones
  std::uint64_t unchanged = 0;
  std::vector<std::string> conflicts;         // relative paths where both sides' contents counted
  std::vector<std::string> conflict_backups;  // full local paths of the copies written
  std::vector<std::string> failed;            // "<relative path>: <error>"
  // Files of this side that are not offered for their size (over size_limit)
  std::vector<std::string> skipped_too_large;
  std::uint64_t size_limit = 0;
};
common::Json sync_stats_json(const SyncStats& stats);

enum class ConflictPlan {
  ReplaceLocalAlreadySaved,
  SaveLocalThenReplace,
  DiskAlreadyMatches,
  KeepLocalRemoteAlreadySaved,
  KeepLocalSaveRemote,
};

struct PassContext {
  std::string db_path;
  std::string device_id;
  std::filesystem::path root;
  BlobPeer from;
  SyncStats stats;
  // relative path -> the hash last synced with this device
  std::map<std::string, std::string> synced = {};
  // Files taken and deletions applied whose rows are not written yet: they
  // go in batches, one transaction each (flush_pass_changes).
  std::vector<db::ReceivedFile> received = {};
  std::vector<std::string> tombstones = {};
  // Their files, placed whole or removed, told to the watcher once the rows
  // are written: it then hands them on at once, finds them recorded, and
  // tells no peer of them as changes of this side's own.
  std::vector<std::filesystem::path> placed = {}, removed = {};
  PassLines lines = {};
};

// Writes what the pass has taken so far in one transaction; a failed batch
// is written row by row, each failure logged.
void flush_pass_changes(PassContext& pass);

ConflictPlan plan_conflict(const std::filesystem::path& path, bool remote_wins, const std::string& remote_hash);
common::Result<void, std::string> apply_remote_entry(PassContext& pass, const WireEntry& remote,
                                                     const std::optional<WireEntry>& local);
common::Result<void, std::string> resolve_content_conflict(PassContext& pass, const WireEntry& remote,
                                                           const WireEntry& local, const std::filesystem::path& path);

// The pass with the running service's endpoint and blob store.
common::Result<SyncStats, std::string> sync_with_device_inner(const std::string& db_path, const std::string& device_id,
                                                              const std::filesystem::path& root);
// The same with a given endpoint and store.
common::Result<SyncStats, std::string> sync_with_device_on(const std::shared_ptr<transport::Endpoint>& endpoint,
                                                           const std::shared_ptr<blobs::Store>& store,
                                                           const std::string& db_path, const std::string& device_id,
                                                           const std::filesystem::path& root);

}  // namespace device_sync::sync
