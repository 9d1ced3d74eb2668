#include "device_sync/sync/file_sync.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "common/log.hpp"
#include "db/paired_devices.hpp"
#include "db/sync_manifest.hpp"
#include "db/vault_files.hpp"
#include "device_sync/manifest/hash_file.hpp"
#include "device_sync/manifest/keys.hpp"
#include "device_sync/manifest/scanner.hpp"
#include "device_sync/pairing_code.hpp"
#include "device_sync/pull/dial_paired.hpp"
#include "device_sync/scheduler/local_change.hpp"
#include "device_sync/service.hpp"
#include "device_sync/sync/file_paths.hpp"
#include "device_sync/sync/manifest_exchange.hpp"
#include "device_sync/trace.hpp"
#include "ingestion/watcher/watcher.hpp"

namespace device_sync::sync {

namespace fs = std::filesystem;

namespace {

// The file at the path as the disk has it now.
struct DiskFile {
  bool exists = false;   // something is at the path
  bool regular = false;  // and it is a regular file (a link is not)
  std::int64_t mtime = 0;
};

DiskFile look_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, S_ISREG(st.st_mode) != 0, manifest::unix_mtime(st)};
}

common::Result<void, std::string> refuse_link(const fs::path& path, const DiskFile& disk) {
  if (disk.exists && !disk.regular) return common::Err("refusing to replace what is not a regular file: " + path.string());
  return {};
}

// Remembers that both sides now hold `hash` for the file.
void note_synced(PassContext& pass, const std::string& relative_path, const std::string& hash) {
  auto& known = pass.synced[relative_path];
  if (known == hash) return;
  if (auto set = db::set_synced_hash(pass.db_path, pass.device_id, relative_path, hash); !set) {
    pass.lines.error(fmt::format("device-sync with {}: could not record the synced version of {}: {}",
                                 pass.device_id, relative_path, set.error().display()));
    return;
  }
  known = hash;
}

// The hashes last synced with the peer for the file: this side's record and
// the peer's (it may have taken the file from here before this side pulled
// back, or the other way round). A side whose file has one of them has not
// changed it since; empty when neither side has a record.
std::vector<std::string> synced_hashes(const PassContext& pass, const WireEntry& remote) {
  std::vector<std::string> out;
  if (auto found = pass.synced.find(remote.relative_path); found != pass.synced.end() && !found->second.empty())
    out.push_back(found->second);
  if (!remote.synced_hash.empty()) out.push_back(remote.synced_hash);
  return out;
}

bool among(const std::vector<std::string>& hashes, const std::string& hash) {
  return std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
}

// How many taken files and deletions a pass holds before it writes them.
constexpr std::size_t kPassBatch = 128;

void queue_change(PassContext& pass) {
  if (pass.received.size() + pass.tombstones.size() >= kPassBatch) flush_pass_changes(pass);
}

// Takes the peer's content and records it as the version both now hold
// (the row with the pass's next batch).
common::Result<void, std::string> take_remote_content(PassContext& pass, const WireEntry& remote,
                                                      const fs::path& path) {
  TRY_ASSIGN(db::ReceivedFile file, receive_file(pass.from, path, remote));
  pass.stats.downloaded.push_back(remote.relative_path);
  pass.synced[remote.relative_path] = remote.content_hash;
  pass.received.push_back(std::move(file));
  pass.placed.push_back(path);
  queue_change(pass);
  return {};
}

// The disk's version of the file as a live entry, for the rules.
common::Result<WireEntry, std::string> disk_version(const WireEntry& remote, const fs::path& path,
                                                    const DiskFile& disk) {
  auto hash = manifest::hash_file_hex(path.string());
  if (!hash) return common::Err("failed to hash " + path.string() + ": " + hash.error());
  return WireEntry{remote.relative_path, *hash, false, disk.mtime, ""};
}

common::Result<void, std::string> record_disk_match(PassContext& pass, const WireEntry& remote,
                                                    const fs::path& path) {
  const std::string& db_path = pass.db_path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return common::Err(std::string(std::strerror(errno)));
  if (remote.timestamp > 0 && manifest::unix_mtime(st) > remote.timestamp)
    (void)stamp_source_mtime(path, remote.timestamp);
  if (::lstat(path.c_str(), &st) != 0) return common::Err(std::string(std::strerror(errno)));
  if (auto up = db::upsert_sync_manifest_entry(db_path, remote.relative_path, remote.content_hash, st.st_size,
                                               manifest::unix_mtime(st));
      !up)
    return common::Err(up.error().display());
  ++pass.stats.unchanged;
  note_synced(pass, remote.relative_path, remote.content_hash);
  return {};
}

// A live remote entry where the manifest has no live row: the disk may
// still hold a file the watcher has not recorded.
common::Result<void, std::string> take_remote_file(PassContext& pass, const WireEntry& remote, const fs::path& path) {
  const DiskFile disk = look_at(path);
  TRY(refuse_link(path, disk));
  if (!disk.exists) return take_remote_content(pass, remote, path);
  TRY_ASSIGN(WireEntry local, disk_version(remote, path, disk));
  if (local.content_hash == remote.content_hash) return record_disk_match(pass, remote, path);
  return resolve_content_conflict(pass, remote, local, path);
}

// A remote tombstone against a live local row.
common::Result<void, std::string> take_remote_deletion(PassContext& pass, const WireEntry& remote,
                                                       const WireEntry& row, const fs::path& path) {
  const DiskFile disk = look_at(path);
  TRY(refuse_link(path, disk));
  WireEntry local = row;
  if (disk.exists) {
    // What is on disk counts, not what the row says it was.
    TRY_ASSIGN(WireEntry on_disk, disk_version(remote, path, disk));
    if (on_disk.content_hash != row.content_hash) local = on_disk;
  }
  if (local.content_hash == remote.content_hash || among(synced_hashes(pass, remote), local.content_hash)) {
    std::error_code ignored;
    if (fs::remove(path, ignored)) pass.removed.push_back(path);
    pass.stats.deleted.push_back(remote.relative_path);
    pass.tombstones.push_back(remote.relative_path);
    queue_change(pass);
    return {};
  }
  if (remote.timestamp <= local.timestamp) return {};  // the local edit outlives the deletion
  if (!disk.exists) {
    if (auto marked = db::mark_sync_manifest_deleted(pass.db_path, remote.relative_path); !marked)
      return common::Err(marked.error().display());
    pass.stats.deleted.push_back(remote.relative_path);
    return {};
  }
  TRY_ASSIGN(fs::path backup, move_to_backup(path));
  if (auto marked = db::mark_sync_manifest_deleted(pass.db_path, remote.relative_path); !marked)
    return common::Err(marked.error().display());
  pass.stats.deleted.push_back(remote.relative_path);
  pass.stats.conflicts.push_back(remote.relative_path);
  pass.stats.conflict_backups.push_back(backup.string());
  return {};
}

common::Result<fs::path, std::string> save_remote_copy(PassContext& pass, const WireEntry& remote,
                                                       const fs::path& path) {
  auto hash = blobs::parse_hash(remote.content_hash);
  if (!hash) return common::Err("invalid hash from peer: " + hash.error());
  TRY(download_blob(pass.from, *hash));
  std::string last_error;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const fs::path backup = conflict_backup_path(path);
    auto put = export_blob_to(*pass.from.store, *hash, backup);
    if (put) {
      ingestion::note_placed_whole(backup.string());  // moved in from the store whole
      return backup;
    }
    last_error = put.error();
    if (!look_at(backup).exists) break;  // not a name taken meanwhile
  }
  return common::Err(last_error);
}

// Passes under way in this process: the store is cleaned only when the last
// one ends, so no blob a transfer still needs goes; a pass that starts
// meanwhile waits for the clean-up.
//
// A fetched blob or unfinished download is kept while the local manifest or
// any paired device still names it: passes run one device after another, and
// a download left half done by one device must survive the passes of the
// others until that device is reached again. What each device offered is
// known from its last manifest fetched in this process; while some paired
// device has not been heard from yet, only what has lain untouched for a
// week goes.
constexpr auto kUnknownOfferGrace = std::chrono::hours(24 * 7);

struct PassCount {
  std::mutex mutex;
  int running = 0;
  // database path -> device id -> the hashes its last fetched manifest offered
  std::map<std::string, std::map<std::string, std::set<std::string>>> offered;
};

PassCount& pass_count() {
  static PassCount count;
  return count;
}

class PassUnderWay {
 public:
  PassUnderWay(std::shared_ptr<blobs::Store> store, std::string db_path)
      : store_(std::move(store)), db_path_(std::move(db_path)) {
    std::lock_guard lock(pass_count().mutex);
    ++pass_count().running;
  }
  PassUnderWay(const PassUnderWay&) = delete;
  PassUnderWay& operator=(const PassUnderWay&) = delete;
  ~PassUnderWay() {
    std::lock_guard lock(pass_count().mutex);
    if (--pass_count().running > 0 || !store_) return;
    auto rows = db::list_sync_manifest_entries(db_path_, false);
    if (!rows) return;  // without the manifest nothing is known to be unneeded
    auto devices = db::list_paired_device_ids(db_path_);
    if (!devices) return;
    std::set<std::string> keep;
    for (const auto& row : *rows)
      if (row["content_hash"].is_string()) keep.insert(row["content_hash"].get<std::string>());
    const auto& offered = pass_count().offered[db_path_];
    bool all_known = true;
    for (const auto& id : *devices) {
      auto known = offered.find(id);
      if (known == offered.end()) {
        all_known = false;
        continue;
      }
      keep.insert(known->second.begin(), known->second.end());
    }
    std::optional<fs::file_time_type> untouched_before;
    if (!all_known) untouched_before = fs::file_time_type::clock::now() - kUnknownOfferGrace;
    if (const auto removed = store_->remove_all_but(keep, untouched_before); removed > 0)
      common::log_info("device-sync: removed {} received blob(s) no file names any more", removed);
  }
  // What the peer offers now: its unfinished downloads are kept.
  void keep_peer_hashes(const std::string& device_id, const std::vector<WireEntry>& entries) {
    std::set<std::string> hashes;
    for (const auto& entry : entries)
      if (!entry.deleted) hashes.insert(entry.content_hash);
    std::lock_guard lock(pass_count().mutex);
    pass_count().offered[db_path_][device_id] = std::move(hashes);
  }

 private:
  std::shared_ptr<blobs::Store> store_;
  std::string db_path_;
};

}  // namespace

common::Json sync_stats_json(const SyncStats& stats) {
  common::Json out = common::Json::object();
  out["downloaded"] = stats.downloaded;
  out["deleted"] = stats.deleted;
  out["unchanged"] = stats.unchanged;
  out["conflicts"] = stats.conflicts;
  out["conflict_backups"] = stats.conflict_backups;
  out["failed"] = stats.failed;
  out["skipped_too_large"] = stats.skipped_too_large;
  out["size_limit"] = stats.size_limit;
  return out;
}

ConflictPlan plan_conflict(const fs::path& path, bool remote_wins, const std::string& remote_hash) {
  auto hash = manifest::hash_file_hex(path.string());
  if (!hash) return remote_wins ? ConflictPlan::SaveLocalThenReplace : ConflictPlan::KeepLocalSaveRemote;
  if (*hash == remote_hash) return ConflictPlan::DiskAlreadyMatches;
  if (remote_wins)
    return has_conflict_backup_with_hash(path, *hash) ? ConflictPlan::ReplaceLocalAlreadySaved
                                                      : ConflictPlan::SaveLocalThenReplace;
  return has_conflict_backup_with_hash(path, remote_hash) ? ConflictPlan::KeepLocalRemoteAlreadySaved
                                                          : ConflictPlan::KeepLocalSaveRemote;
}

common::Result<void, std::string> resolve_content_conflict(PassContext& pass, const WireEntry& remote,
                                                           const WireEntry& local, const fs::path& path) {
  if (const auto synced = synced_hashes(pass, remote); !synced.empty()) {
    // Only one side changed the file since a pass left it equal.
    const DiskFile disk = look_at(path);
    std::optional<std::string> on_disk;
    if (disk.regular)
      if (auto hash = manifest::hash_file_hex(path.string())) on_disk = *hash;
    if (on_disk && *on_disk == remote.content_hash) return record_disk_match(pass, remote, path);
    if (on_disk && among(synced, *on_disk)) return take_remote_content(pass, remote, path);
    if (among(synced, remote.content_hash) && (on_disk || !disk.exists)) return {};  // the local change stands
  }
  const bool remote_wins = remote.timestamp > local.timestamp ||
                           (remote.timestamp == local.timestamp && remote.content_hash < local.content_hash);
  switch (plan_conflict(path, remote_wins, remote.content_hash)) {
    case ConflictPlan::ReplaceLocalAlreadySaved:
      pass.stats.conflicts.push_back(remote.relative_path);
      return take_remote_content(pass, remote, path);
    case ConflictPlan::SaveLocalThenReplace: {
      pass.stats.conflicts.push_back(remote.relative_path);
      if (look_at(path).exists) {
        TRY_ASSIGN(fs::path backup, copy_to_backup(path));
        pass.stats.conflict_backups.push_back(backup.string());
      }
      return take_remote_content(pass, remote, path);
    }
    case ConflictPlan::DiskAlreadyMatches:
      return record_disk_match(pass, remote, path);
    case ConflictPlan::KeepLocalRemoteAlreadySaved:
      return {};
    case ConflictPlan::KeepLocalSaveRemote: {
      pass.stats.conflicts.push_back(remote.relative_path);
      TRY_ASSIGN(fs::path backup, save_remote_copy(pass, remote, path));
      pass.stats.conflict_backups.push_back(backup.string());
      return {};
    }
  }
  return {};
}

common::Result<void, std::string> apply_remote_entry(PassContext& pass, const WireEntry& remote,
                                                     const std::optional<WireEntry>& local) {
  const std::string& rel = remote.relative_path;
  if (db::path_is_ignored(rel) || manifest::is_derived_mirror_path(rel) || manifest::is_conflict_copy_key(rel))
    return {};
  auto joined = safe_join_relative_path(pass.root, rel);
  if (!joined) {
    pass.lines.error(
        fmt::format("device-sync with {}: rejecting unsafe manifest entry: {}", pass.device_id, joined.error()));
    return {};
  }
  const fs::path path = *joined;
  if (db::is_installation_file(path.native(), pass.db_path)) {
    pass.lines.error(fmt::format(
        "device-sync with {}: refusing manifest entry that resolves to this installation's own files: {}",
        pass.device_id, rel));
    return {};
  }
  if (!remote.deleted) {
    if (!local || local->deleted) {
      if (local && remote.timestamp <= local->timestamp) return {};  // the local deletion stands
      return take_remote_file(pass, remote, path);
    }
    if (local->content_hash == remote.content_hash) {
      ++pass.stats.unchanged;
      note_synced(pass, rel, remote.content_hash);
      return {};
    }
    TRY(refuse_link(path, look_at(path)));
    return resolve_content_conflict(pass, remote, *local, path);
  }
  if (!local || local->deleted) return {};
  return take_remote_deletion(pass, remote, *local, path);
}

namespace {

// How many blobs are fetched side by side over the pass's one connection.
constexpr std::size_t kParallelFetches = 32;

// The blobs of files that are simply new here (no live row that outlives
// the entry, nothing on disk at the path), which the rules would take as
// they are: fetched ahead, side by side, so a burst of small files costs a
// few round trips rather than a dial and a round trip per file.
std::vector<blobs::Hash> blobs_of_new_files(const PassContext& pass, const std::vector<WireEntry>& remote_entries,
                                            const std::map<std::string, WireEntry>& local_index) {
  std::vector<blobs::Hash> out;
  std::set<std::string> seen;
  for (const WireEntry& remote : remote_entries) {
    const std::string& rel = remote.relative_path;
    if (remote.deleted || db::path_is_ignored(rel) || manifest::is_derived_mirror_path(rel) ||
        manifest::is_conflict_copy_key(rel))
      continue;
    if (auto found = local_index.find(rel);
        found != local_index.end() && !(found->second.deleted && remote.timestamp > found->second.timestamp))
      continue;
    auto joined = safe_join_relative_path(pass.root, rel);
    if (!joined || look_at(*joined).exists || db::is_installation_file(joined->native(), pass.db_path)) continue;
    auto hash = blobs::parse_hash(remote.content_hash);
    if (!hash || !seen.insert(remote.content_hash).second) continue;
    if (pass.from.store->status(*hash) != blobs::Status::Complete) out.push_back(*hash);
  }
  return out;
}

// Every other paired device that can be dialled: a download cut earlier
// may be resumed from one of them instead (one that lacks the blob says so
// at once).
std::vector<transport::PeerAddr> other_paired_devices(const std::string& db_path, const std::string& device_id) {
  std::vector<transport::PeerAddr> out;
  auto ids = db::list_paired_device_ids(db_path);
  if (!ids) return out;
  for (const auto& id : *ids)
    if (id != device_id)
      if (auto peer = pull::paired_peer_addr(db_path, id)) out.push_back(std::move(*peer));
  return out;
}

}  // namespace

void flush_pass_changes(PassContext& pass) {
  if (pass.received.empty() && pass.tombstones.empty() && pass.placed.empty() && pass.removed.empty()) return;
  if (!db::record_pass_changes(pass.db_path, pass.device_id, pass.received, pass.tombstones)) {
    for (const auto& file : pass.received) {
      if (auto up = db::upsert_sync_manifest_entry(pass.db_path, file.relative_path, file.content_hash, file.size,
                                                   file.mtime);
          !up)
        pass.lines.error(fmt::format("device-sync with {}: could not record {}: {}", pass.device_id,
                                     file.relative_path, up.error().display()));
      else if (auto set = db::set_synced_hash(pass.db_path, pass.device_id, file.relative_path, file.content_hash); !set)
        pass.lines.error(fmt::format("device-sync with {}: could not record the synced version of {}: {}",
                                     pass.device_id, file.relative_path, set.error().display()));
    }
    for (const auto& path : pass.tombstones)
      if (auto marked = db::mark_sync_manifest_deleted(pass.db_path, path); !marked)
        pass.lines.error(fmt::format("device-sync with {}: could not record the deletion of {}: {}",
                                     pass.device_id, path, marked.error().display()));
  }
  pass.received.clear();
  pass.tombstones.clear();
  for (const auto& path : pass.placed) ingestion::note_placed_whole(path.string());
  for (const auto& path : pass.removed) ingestion::note_removed_whole(path.string());
  pass.placed.clear();
  pass.removed.clear();
}

common::Result<SyncStats, std::string> sync_with_device_on(const std::shared_ptr<transport::Endpoint>& endpoint,
                                                           const std::shared_ptr<blobs::Store>& store,
                                                           const std::string& db_path, const std::string& device_id,
                                                           const fs::path& root) {
  PassUnderWay under_way(store, db_path);
  auto activity = SyncActivity::start("pull", "documents", device_id);
  TRY_ASSIGN(pull::PairedConnection dialled,
             pull::dial_paired(endpoint, db_path, device_id, kManifestAlpn, "failed to connect to " + device_id));
  TRY_ASSIGN(std::vector<WireEntry> remote_entries, fetch_manifest(dialled.conn));
  under_way.keep_peer_hashes(device_id, remote_entries);

  auto rows = db::list_sync_manifest_entries(db_path, true);
  if (!rows) return common::Err(rows.error().display());
  std::map<std::string, WireEntry> local_index;
  for (const auto& row : *rows)
    if (auto entry = row_to_wire_entry(row)) local_index[entry->relative_path] = *entry;

  auto synced = db::list_synced_hashes(db_path, device_id);
  if (!synced) return common::Err(synced.error().display());
  PassContext pass{db_path, device_id, root,
                   BlobPeer{endpoint, store, dialled.peer, std::make_shared<BlobLink>(endpoint, dialled.peer),
                            [db_path, device_id] { return other_paired_devices(db_path, device_id); }},
                   {}, std::move(*synced)};
  // The store's records of what this pass fetches and moves into the vault
  // are written together.
  std::optional<blobs::Store::WriteBatch> store_writes;
  if (store) store_writes.emplace(*store);
  prefetch_blobs(pass.from, blobs_of_new_files(pass, remote_entries, local_index), kParallelFetches);
  const std::uint64_t total = remote_entries.size();
  for (std::size_t i = 0; i < remote_entries.size(); ++i) {
    if (i % 5 == 0) emit_progress("pull", "documents", "running", device_id, i, total);
    const WireEntry& remote = remote_entries[i];
    auto found = local_index.find(remote.relative_path);
    const std::optional<WireEntry> local =
        found == local_index.end() ? std::nullopt : std::optional<WireEntry>(found->second);
    if (auto applied = apply_remote_entry(pass, remote, local); !applied) {
      pass.lines.error(fmt::format("device-sync with {}: skipped {}: {}", device_id, remote.relative_path,
                                   applied.error()));
      pass.stats.failed.push_back(remote.relative_path + ": " + applied.error());
    }
  }
  flush_pass_changes(pass);
  pass.lines.finish(device_id);
  for (const auto& [key, size] : manifest::skipped_too_large(db_path)) pass.stats.skipped_too_large.push_back(key);
  pass.stats.size_limit = manifest::kMaxSyncedFileSize;
  const SyncStats& s = pass.stats;
  common::log_info("device-sync with {}: {} downloaded, {} deleted, {} unchanged, {} conflict(s), {} failed",
                   device_id, s.downloaded.size(), s.deleted.size(), s.unchanged, s.conflicts.size(),
                   s.failed.size());
  (void)db::touch_paired_device_synced(db_path, device_id);
  // What this side took changed its files: the peer pulls back, sees both
  // sides equal and records that, so its next one-sided edit needs no copy.
  if (!s.downloaded.empty() || !s.deleted.empty()) scheduler::note_local_change();
  if (!s.downloaded.empty() || !s.deleted.empty() || !s.conflicts.empty())
    emit_data_changed({"files", "graph", "entities"},
                      "Synced " + std::to_string(s.downloaded.size() + s.deleted.size()) +
                          " file(s) from a paired device");
  std::move(activity).done();
  return std::move(pass.stats);
}

common::Result<SyncStats, std::string> sync_with_device_inner(const std::string& db_path, const std::string& device_id,
                                                              const fs::path& root) {
  auto handles = running_handles();
  if (!handles) return common::Err(handles.error());
  return sync_with_device_on(handles->endpoint, handles->blobs_client, db_path, device_id, root);
}

}  // namespace device_sync::sync
