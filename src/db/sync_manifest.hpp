// This device's record of the files it offers to paired devices: one row per
// file under the device-sync folder, keyed by its "/"-joined path relative to
// that folder, with its BLAKE3 hash (hex), size and modification second. A
// deleted file keeps its row as a tombstone (deleted_at set, mtime = the
// deletion second, hash and size of the last live version) so that peers
// learn of the deletion.
//
// Every operation opens its own connection and runs one statement without a
// transaction (record_pass_changes: one transaction), so each is atomic and
// the later of two writers wins.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

// A live row's values.
struct SyncManifestRow {
  std::string relative_path, content_hash;
  std::int64_t size = 0, mtime = 0;
};

// Rows are returned as objects with the keys relative_path, content_hash,
// size, mtime, updated_at, deleted_at (null for a live row), in that order,
// each value as SQLite holds it.
DbResult<std::vector<common::Json>> list_sync_manifest_entries(const std::string& db_path, bool include_deleted);

// What a rescan compares the folder with, every row in path order without
// an object per row: its path (rows whose path is no text are left out),
// size and modification second (none where the column holds no integer),
// and whether it is live (no deletion time).
struct SyncManifestState {
  std::string relative_path;
  std::optional<std::int64_t> size, mtime;
  bool live = false;
};
DbResult<std::vector<SyncManifestState>> list_sync_manifest_states(const std::string& db_path);
DbResult<std::optional<common::Json>> get_sync_manifest_entry(const std::string& db_path,
                                                              const std::string& relative_path);
// Creates a live row, or makes the existing row (tombstone included) live
// with these values.
// The live rows that name this content (lowercase hex), in no set order.
DbResult<std::vector<common::Json>> list_live_sync_manifest_entries_with_hash(const std::string& db_path,
                                                                              const std::string& content_hash);
DbResult<void> upsert_sync_manifest_entry(const std::string& db_path, const std::string& relative_path,
                                          const std::string& content_hash, std::int64_t size, std::int64_t mtime);
// upsert_sync_manifest_entry for each row, through `conn` (in its
// transaction when one is open) and one prepared statement; stops at the
// first row that fails.
DbResult<void> upsert_sync_manifest_entries(Connection& conn, const std::vector<SyncManifestRow>& rows);
// Turns a live row into a tombstone (true); a tombstone or an absent path is
// left as it is (false).
DbResult<bool> mark_sync_manifest_deleted(const std::string& db_path, const std::string& relative_path);
// Turns every live row below the folder `relative_folder` (its files and
// those of its subfolders, not a neighbour whose name only starts the same)
// into a tombstone: how many were.
DbResult<std::uint64_t> mark_sync_manifest_folder_deleted(const std::string& db_path,
                                                          const std::string& relative_folder);
// What a pass took from one paired device, written in one transaction so a
// burst of files costs one write, not a few per file: each received file's
// live row and the hash it now shares with the device, and a tombstone for
// each path the device deleted (a row already a tombstone stays as it is).
using ReceivedFile = SyncManifestRow;
DbResult<void> record_pass_changes(const std::string& db_path, const std::string& device_id,
                                   const std::vector<ReceivedFile>& received, const std::vector<std::string>& deleted);
DbResult<std::uint64_t> clear_sync_manifest(const std::string& db_path);
// Rows of conflict copies (".conflict" at the end or ".conflict." anywhere,
// ASCII case ignored), live or not.
DbResult<std::uint64_t> purge_sync_manifest_conflict_backups(const std::string& db_path);
// Tombstones deleted more than `days` days ago; live rows are never touched.
DbResult<std::uint64_t> purge_old_tombstones(const std::string& db_path, std::int64_t days);

// What this device last agreed on with one paired device, per file: the
// content hash both held when a pass last left the file equal on the two
// sides. A side whose file still has that hash has not changed it since, so
// the other side's change replaces it without a conflict copy.
DbResult<std::map<std::string, std::string>> list_synced_hashes(const std::string& db_path,
                                                                const std::string& device_id);
DbResult<void> set_synced_hash(const std::string& db_path, const std::string& device_id,
                               const std::string& relative_path, const std::string& content_hash);

}  // namespace db
