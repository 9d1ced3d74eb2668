/*
 * Compares the files on disk with the manifest's rows and writes the difference. The single-file
 * calls turn a path into a key, look at the file and its row, write through write_manifest_change
 * and then tell the scheduler. A rescan goes through RescanWalk: begin loads the rows, file_found
 * sorts the files into unchanged, skipped or pending and remembers their keys as seen, and end
 * tombstones the live rows that were not seen. That is why end has to come after the whole walk.
 * Hashing pending files is a separate step, and the list of skipped files is kept in a setting
 * that both ways update.
 */
#include "device_sync/manifest/scanner.hpp"

#include <sys/stat.h>

#include <optional>
#include <set>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/connection_pool.hpp"
#include "db/settings.hpp"
#include "db/sync_manifest.hpp"
#include "db/vault_files.hpp"
#include "device_sync/manifest/change_writer.hpp"
#include "device_sync/manifest/hash_file.hpp"
#include "device_sync/manifest/keys.hpp"
#include "device_sync/scheduler/local_change.hpp"
#include "ingestion/vault_walk.hpp"

namespace device_sync::manifest {

namespace fs = std::filesystem;

namespace {

// The canonical folder the rows' keys are relative to; a different value here makes the rows
// meaningless.
constexpr const char* kRootSetting = "sync_manifest_root";
// A JSON object as text, key to size in bytes.
constexpr const char* kTooLargeSetting = "sync_manifest_too_large";

void store_skipped(const std::string& db_path, const SkippedFiles& files) {
  common::Json object = common::Json::object();
  for (const auto& [key, size] : files) object[key] = size;
  (void)db::set_app_setting(db_path, kTooLargeSetting, object.dump());
}

// Lists the file as skipped for its size (size > 0) or takes it off the list.
void note_size(const std::string& db_path, const std::string& key, std::uint64_t size) {
  SkippedFiles files = skipped_too_large(db_path);
  auto found = files.find(key);
  // Nothing to do when the file is already off the list, or already on it with this size. This
  // keeps the usual small file from causing a settings write at each change.
  if (size == 0 ? found == files.end() : found != files.end() && found->second == size) return;
  if (size == 0)
    files.erase(found);
  else
    files[key] = size;
  store_skipped(db_path, files);
}

// The integer of a JSON value, or none when it is null, a fraction or text. is_number_integer also
// holds for unsigned numbers, so those are kept out of the first branch and checked against
// INT64_MAX in the second; a larger one gives none instead of wrapping to a negative size.
std::optional<std::int64_t> json_i64(const common::Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  return std::nullopt;
}

bool is_live(const common::Json& entry) { return !entry.contains("deleted_at") || entry["deleted_at"].is_null(); }

// A live row with the file's size and modification second.
bool matches(const std::optional<common::Json>& entry, std::int64_t size, std::int64_t mtime) {
  if (!entry || !is_live(*entry)) return false;
  const auto row_size = json_i64((*entry)["size"]);
  const auto row_mtime = json_i64((*entry)["mtime"]);
  // A row whose size or mtime is no integer never matches, so its file is hashed again and the row
  // rewritten.
  return row_size && row_mtime && *row_size == size && *row_mtime == mtime;
}

// Rules that need only the path and its key (and, for a name that could be
// one of the installation's own files, where it lies).
bool excluded(const std::string& path, const std::string& key, const std::string& db_path) {
  return db::path_is_ignored(path) || is_derived_mirror_path(key) || is_conflict_copy_key(key) ||
         db::is_installation_file(path, db_path);
}

std::optional<struct stat> regular_file_status(const std::string& path) {
  // lstat looks at the link itself, so a symbolic link to a regular file gives none, just as a
  // folder does.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

std::string hash_failure(const std::string& path, const std::string& error) {
  return "failed to hash " + path + ": " + error;
}

// True when `key` is `prefix` or lies below it ("" holds everything).
bool lies_under(const std::string& key, const std::string& prefix) {
  if (prefix.empty()) return true;
  // The character after the prefix has to be a slash: "notes" holds "notes/a.md" but not
  // "notes2/a.md". The size is compared first, so the index is always within the key.
  return key == prefix || (key.size() > prefix.size() && key.starts_with(prefix) && key[prefix.size()] == '/');
}

common::Result<void, std::string> rebase(const std::string& folder, const std::string& db_path) {
  const std::string canonical = db::canonical_file_path(common::utf8_lossy(folder));
  auto previous = db::get_app_setting(db_path, kRootSetting);
  if (!previous) return common::Err(previous.error().display());
  if (*previous && **previous == canonical) return {};
  // Without a recorded folder the rows are kept and the folder is just recorded; rows are dropped
  // only when another folder was named before.
  if (*previous) {
    auto dropped = db::clear_sync_manifest(db_path);
    if (!dropped) return common::Err(dropped.error().display());
    common::log_info(
        "Device sync folder changed from {} to {}: re-based the sync manifest ({} row(s) dropped, none marked "
        "deleted)",
        **previous, canonical, *dropped);
  }
  // Recorded after the rows are dropped. If dropping fails, the old folder stays on record and the
  // next rescan tries again; the other order would keep the old folder's rows under the new one.
  if (auto set = db::set_app_setting(db_path, kRootSetting, canonical); !set) return common::Err(set.error().display());
  return {};
}

}  // namespace

SkippedFiles skipped_too_large(const std::string& db_path) {
  SkippedFiles files;
  auto stored = db::get_app_setting(db_path, kTooLargeSetting);
  if (!stored || !*stored) return files;
  // Parsed without exceptions: malformed text gives a discarded value, which is not an object, so
  // the list comes back empty.
  const auto parsed = common::Json::parse(**stored, nullptr, false);
  if (!parsed.is_object()) return files;
  for (const auto& [key, size] : parsed.items())
    if (size.is_number_unsigned()) files[key] = size.get<std::uint64_t>();
  return files;
}

namespace {
// Marks the file of `entry`, its row under `key`, deleted, and tells peers.
common::Result<void, std::string> tombstone_live_row(const std::string& db_path, const std::string& key,
                                                     const common::Json& entry) {
  if (!is_live(entry)) return {};
  // Goes through the shared writer, so deletions reported on many threads at once can end up in
  // one transaction.
  auto marked = write_manifest_change(db_path, {key, std::nullopt});
  if (!marked) return common::Err(marked.error());
  if (!*marked) return {};  // no live row: nothing to tell peers
  scheduler::note_local_change();
  return {};
}
}  // namespace

common::Result<void, std::string> update_single_file(const std::string& folder, const std::string& path,
                                                     const std::string& db_path) {
  const auto key = relative_path_key(folder, path);
  // A path outside the folder or an excluded one is a success that leaves any row as it stands.
  if (!key || excluded(path, *key, db_path)) return {};
  const auto st = regular_file_status(path);
  if (!st) {
    // No longer a file (a folder of its name took its place, say): a live
    // row would have peers fetch a file that is not there.
    auto entry = db::get_sync_manifest_entry(db_path, *key);
    if (!entry) return common::Err(entry.error().display());
    return *entry ? tombstone_live_row(db_path, *key, **entry) : common::Result<void, std::string>();
  }
  // Size and mtime are taken before the bytes are hashed. If the file is written to meanwhile, the
  // row carries the older values, and the next check sees the mismatch and hashes again.
  const std::int64_t mtime = unix_mtime(*st);
  const std::int64_t size = st->st_size;
  auto entry = db::get_sync_manifest_entry(db_path, *key);
  if (!entry) return common::Err(entry.error().display());
  // Ends here for an unchanged file, before its bytes are read or the skip list is loaded.
  if (matches(*entry, size, mtime)) return {};
  const bool too_large = static_cast<std::uintmax_t>(size) > kMaxSyncedFileSize;
  // Runs for both outcomes: a file of 600,000,000 bytes is listed with its size, and once it has
  // shrunk to 10 bytes the 0 passed here takes it off the list again.
  note_size(db_path, *key, too_large ? static_cast<std::uint64_t>(size) : 0);
  if (too_large) return {};
  auto hash = hash_file_hex(path);
  if (!hash) return common::Err(hash_failure(path, hash.error()));
  if (auto up = write_manifest_change(db_path, {*key, db::SyncManifestRow{*key, *hash, size, mtime}}); !up)
    return common::Err(up.error());
  // Told after the write has succeeded, so peers are not alerted to a row that is not there yet.
  scheduler::note_local_change();
  return {};
}

common::Result<void, std::string> tombstone_single_file(const std::string& folder, const std::string& path,
                                                        const std::string& db_path) {
  const auto key = relative_path_key(folder, path);
  if (!key) return {};
  // Done before the row is looked up, because a file that was always too large is on the list
  // without having a row.
  note_size(db_path, *key, 0);
  // Most paths that go have no live row (a file this pass took away, one
  // never synced): a read settles those without a write.
  auto entry = db::get_sync_manifest_entry(db_path, *key);
  if (!entry) return common::Err(entry.error().display());
  if (!*entry) {
    // No file had the path: it may have been a folder, gone with its files
    // in one event.
    auto below = db::mark_sync_manifest_folder_deleted(db_path, *key);
    if (!below) return common::Err(below.error().display());
    if (*below > 0) scheduler::note_local_change();
    return {};
  }
  // A row that is already a tombstone ends inside this call without a write.
  return tombstone_live_row(db_path, *key, **entry);
}

common::Result<void, std::string> tombstone_files(const std::string& folder, const std::vector<std::string>& paths,
                                                  const std::string& db_path) {
  std::vector<std::string> keys;
  for (const auto& path : paths)
    if (auto key = relative_path_key(folder, path)) keys.push_back(std::move(*key));
  if (keys.empty()) return {};
  // The list is read once and stored at most once for all the keys, where note_size would do both
  // per file.
  SkippedFiles skipped = skipped_too_large(db_path);
  bool unlisted = false;
  for (const auto& key : keys) unlisted |= skipped.erase(key) > 0;
  if (unlisted) store_skipped(db_path, skipped);
  // The marks below join this unit, so they are committed together; a mark that fails returns
  // before the commit and none of them is kept.
  auto unit = db::UnitOfWork::begin(db_path, db::Durability::Rebuildable);
  if (!unit) return common::Err(unit.error().display());
  bool changed = false;
  for (const auto& key : keys) {
    auto marked = db::mark_sync_manifest_deleted(db_path, key);
    if (!marked) return common::Err(marked.error().display());
    changed |= *marked;
  }
  if (auto done = unit->commit(); !done) return common::Err(done.error().display());
  // One notice for the whole set, after the commit, and none when no key had a live row.
  if (changed) scheduler::note_local_change();
  return {};
}

common::Result<std::uint64_t, std::string> purge_old_tombstones(const std::string& db_path) {
  auto purged = db::purge_old_tombstones(db_path, kTombstoneRetentionDays);
  if (!purged) return common::Err(purged.error().display());
  return *purged;
}

namespace {

// A row's size and modification second, and whether it is live.
struct KnownRow {
  bool live = false;
  std::optional<std::int64_t> size, mtime;
};

// Loads the rows into a map by key, so the walk can look up each file without a query of its own.
common::Result<std::map<std::string, KnownRow>, std::string> known_rows(const std::string& db_path) {
  auto rows = db::list_sync_manifest_states(db_path);
  if (!rows) return common::Err(rows.error().display());
  std::map<std::string, KnownRow> known;
  for (auto& row : *rows) known[std::move(row.relative_path)] = KnownRow{row.live, row.size, row.mtime};
  return known;
}

// Whether db::purge_sync_manifest_conflict_backups removes the key's row
// (its LIKE patterns: ASCII case ignored, the whole key looked at).
bool purged_as_conflict_copy(const std::string& key) {
  // Wider than is_conflict_copy_key, which looks at the last segment and minds case.
  // "Old.CONFLICT.d/a.md" passes that test but is caught here, through its folder's name.
  const std::string folded = common::ascii_lower(key);
  return folded.ends_with(".conflict") || folded.find(".conflict.") != std::string::npos;
}

// How many hashed rows a standalone rescan writes per unit of work: the
// unit is begun once they are hashed, so it never waits on a file.
constexpr std::size_t kRowsPerUnit = 512;

common::Result<void, std::string> write_rows(const std::string& db_path, const std::vector<db::SyncManifestRow>& rows) {
  // Returning early spares an empty transaction, so callers may pass whatever is left over.
  if (rows.empty()) return {};
  auto unit = db::UnitOfWork::begin(db_path);
  if (!unit) return common::Err(unit.error().display());
  if (auto written = db::upsert_sync_manifest_entries(unit->connection(), rows); !written)
    return common::Err(written.error().display());
  if (auto committed = unit->commit(); !committed) return common::Err(committed.error().display());
  return {};
}

}  // namespace

common::Result<std::optional<db::SyncManifestRow>, std::string> read_manifest_row(const std::string& path,
                                                                                  const std::string& key) {
  const auto st = regular_file_status(path);
  if (!st || static_cast<std::uintmax_t>(st->st_size) > kMaxSyncedFileSize) return std::optional<db::SyncManifestRow>();
  auto hash = hash_file_hex(path);
  if (!hash) return common::Err(hash_failure(path, hash.error()));
  return std::optional<db::SyncManifestRow>(db::SyncManifestRow{key, std::move(*hash), st->st_size, unix_mtime(*st)});
}

// What one walk gathers between begin and end. The rows in known are as they were at begin; seen
// and unseen_folders together decide which live rows end may tombstone.
struct RescanWalk::State {
  std::string folder, db_path;
  std::map<std::string, KnownRow> known;
  RescanStats stats;
  std::set<std::string> seen;
  // Keys of folders the walk could not read: their rows are kept as they are.
  std::vector<std::string> unseen_folders;
  // Built afresh by each walk, then put in place of the stored list by end.
  SkippedFiles too_large;
};

// This and the next three are defined here because they need State complete, which the header only
// declares. A walk that was moved from holds no state, so its methods must not be called.
RescanWalk::RescanWalk(std::unique_ptr<State> state) : state_(std::move(state)) {}
RescanWalk::RescanWalk(RescanWalk&&) noexcept = default;
RescanWalk& RescanWalk::operator=(RescanWalk&&) noexcept = default;
RescanWalk::~RescanWalk() = default;

common::Result<RescanWalk, std::string> RescanWalk::begin(const std::string& folder, const std::string& db_path) {
  // Comes before the rows are loaded, since it may drop them all; loaded earlier, rows of the
  // former folder would make new files look unchanged.
  TRY(rebase(folder, db_path));
  auto known = known_rows(db_path);
  if (!known) return common::Err(known.error());
  auto state = std::make_unique<State>();
  state->folder = folder;
  state->db_path = db_path;
  state->known = std::move(*known);
  return RescanWalk(std::move(state));
}

std::optional<PendingFile> RescanWalk::file_found(const fs::path& file) {
  State& s = *state_;
  const std::string& path = file.native();
  const auto key = relative_path_key(s.folder, file);
  // Returns before the key is marked seen, so a live row left over from before the file was
  // excluded is tombstoned by end.
  if (!key || excluded(path, *key, s.db_path)) return std::nullopt;
  const auto st = regular_file_status(path);
  if (!st) return std::nullopt;
  const std::int64_t mtime = unix_mtime(*st);
  const std::int64_t size = st->st_size;
  // Marked before the checks below, so a file that is too large, or one that later cannot be
  // hashed, still counts as present and keeps its row.
  s.seen.insert(*key);
  if (static_cast<std::uintmax_t>(size) > kMaxSyncedFileSize) {
    ++s.stats.skipped_too_large;
    s.too_large[*key] = static_cast<std::uint64_t>(size);
    return std::nullopt;
  }
  // Its row would go with the conflict copies' rows at the end.
  if (purged_as_conflict_copy(*key)) return std::nullopt;
  const auto row = s.known.find(*key);
  const bool live = row != s.known.end() && row->second.live;
  // An empty stored size or mtime equals no number, so such a row counts as changed.
  if (live && row->second.size == size && row->second.mtime == mtime) {
    ++s.stats.unchanged;
    return std::nullopt;
  }
  // A file with a tombstone counts as added, like one without a row.
  ++(live ? s.stats.updated : s.stats.added);
  return PendingFile{*key, !live};
}

void RescanWalk::folder_unreadable(const fs::path& dir, std::error_code error) {
  // A folder that vanished during the walk is gone, not unreadable.
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) return;
  const auto key = relative_path_key(state_->folder, dir);
  common::log_error("Sync manifest rescan: could not read {}: {}; its files keep their rows", dir.native(),
                    error.message());
  // A folder without a key is noted as "", which holds everything, so this rescan then tombstones
  // nothing. That is also what the root folder itself gives.
  state_->unseen_folders.push_back(key.value_or(""));
}

common::Result<RescanStats, std::string> RescanWalk::end() {
  State& s = *state_;
  const std::string& db_path = s.db_path;
  // Replaces the whole list, which also clears entries of files that are gone; written only when
  // it differs.
  if (s.too_large != skipped_too_large(db_path)) store_skipped(db_path, s.too_large);
  if (auto purged = db::purge_sync_manifest_conflict_backups(db_path); !purged)
    return common::Err(purged.error().display());
  // Read again instead of using known, which was loaded before the purge and still has the
  // conflict copies' rows.
  auto rows = db::list_sync_manifest_states(db_path);
  if (!rows) return common::Err(rows.error().display());
  for (const auto& row : *rows) {
    if (!row.live) continue;
    const std::string& key = row.relative_path;
    if (s.seen.count(key)) continue;
    bool unseen = false;
    // With "notes" unreadable, the row "notes/a.md" is left alone while an unseen "b.md" is
    // tombstoned.
    for (const auto& prefix : s.unseen_folders) unseen = unseen || lies_under(key, prefix);
    if (unseen) continue;
    if (auto marked = db::mark_sync_manifest_deleted(db_path, key); !marked)
      return common::Err(marked.error().display());
    ++s.stats.deleted;
  }
  return s.stats;
}

common::Result<RescanPlan, std::string> plan_rescan(const std::string& folder, const std::string& db_path) {
  auto walk = RescanWalk::begin(folder, db_path);
  if (!walk) return common::Err(walk.error());
  RescanPlan plan;
  ingestion::walk_vault_files(
      folder,
      [&](const fs::path& file) {
        if (auto pending = walk->file_found(file)) plan.pending.emplace(file.native(), std::move(*pending));
        return true;
      },
      [&](const fs::path& dir, std::error_code error) { walk->folder_unreadable(dir, error); });
  // The deletions are written here, before any pending file is hashed; the counts already include
  // the pending files.
  auto stats = walk->end();
  if (!stats) return common::Err(stats.error());
  plan.stats = *stats;
  return plan;
}

common::Result<RescanStats, std::string> rescan(const std::string& folder, const std::string& db_path) {
  auto plan = plan_rescan(folder, db_path);
  if (!plan) return common::Err(plan.error());
  RescanStats stats = plan->stats;
  // The plan counted pending files before they were read. Counting starts over so that only files
  // that gave a row are reported: of 3 pending files with one unreadable, 2 are counted.
  stats.added = stats.updated = 0;
  std::vector<db::SyncManifestRow> rows;
  for (const auto& [path, pending] : plan->pending) {
    auto row = read_manifest_row(path, pending.key);
    if (!row) {
      // Its row (if any) stands until the file can be read again.
      common::log_error("Sync manifest rescan: {}", row.error());
      continue;
    }
    // The file went away or grew past the limit since the walk; its row is left as it is.
    if (!*row) continue;
    rows.push_back(std::move(**row));
    ++(pending.added ? stats.added : stats.updated);
    // With 1,200 rows, two units of 512 are written here and the remaining 176 after the loop.
    if (rows.size() >= kRowsPerUnit) {
      TRY(write_rows(db_path, rows));
      rows.clear();
    }
  }
  TRY(write_rows(db_path, rows));
  return stats;
}

}  // namespace device_sync::manifest
