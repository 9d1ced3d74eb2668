/*
 * Keeps two tables: sync_manifest, with one row per relative path, and sync_peer_files, with one
 * content hash per device and path. Deleting a file only sets deleted_at on its manifest row; this
 * tombstone stays until a purge or clear removes it, or until an upsert of the same path makes the
 * row live again. The SQL of the writes is held in constants, so single writes and
 * record_pass_changes treat a row alike. Functions given a database path open their own
 * connection, while upsert_sync_manifest_entries works on the caller's. Statement failures are
 * passed on through query_error.
 */
#include "db/sync_manifest.hpp"

#include <sqlite3.h>

#include "db/crypto.hpp"

namespace db {

namespace {

// row_json names the cells by position, so a change to this column order must be made in its kKeys
// too. Callers append their own WHERE or ORDER BY.
constexpr std::string_view kColumns =
    "SELECT relative_path, content_hash, size, mtime, updated_at, deleted_at FROM sync_manifest";

template <class... Args>
DbResult<std::uint64_t> run_one(const std::string& db_path, std::string_view sql, const Args&... args) {
  // Each call has a connection of its own, so two calls cannot share a transaction; writes that
  // must stand or fall together go the way of record_pass_changes.
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto changed = conn.execute(sql, args...);
  if (!changed) return common::Err(query_error(changed.error()));
  return static_cast<std::uint64_t>(*changed);
}

// A column as SQLite holds it, so that readers can tell a stored integer
// from anything else.
DbResult<common::Json> column_json(const Statement& stmt, int col) {
  // In SQLite the type belongs to the cell, not the column: an ordinary INTEGER column can hold
  // the text "abc", which comes out here as a JSON string and not as 0.
  switch (stmt.column_type(col)) {
    case SQLITE_NULL:
      return common::Json(nullptr);
    case SQLITE_INTEGER: {
      auto v = stmt.int64(col);
      if (!v) return common::Err(query_error(v.error()));
      return common::Json(*v);
    }
    case SQLITE_FLOAT: {
      auto v = stmt.real(col);
      if (!v) return common::Err(query_error(v.error()));
      return common::Json(*v);
    }
    // Text and blobs both end here and become a JSON string.
    default: {
      auto v = stmt.text(col);
      if (!v) return common::Err(query_error(v.error()));
      return common::Json(*v);
    }
  }
}

// Needs a statement whose last step gave a row.
DbResult<common::Json> row_json(const Statement& stmt) {
  static constexpr const char* kKeys[] = {"relative_path", "content_hash", "size", "mtime", "updated_at", "deleted_at"};
  common::Json row = common::Json::object();
  for (int col = 0; col < 6; ++col) {
    TRY_ASSIGN(common::Json value, column_json(stmt, col));
    row[kKeys[col]] = std::move(value);
  }
  return row;
}

// Steps the statement to its end, so parameters must be bound before. A failure midway drops the
// rows read so far and returns only the error.
DbResult<std::vector<common::Json>> all_rows(Statement& stmt) {
  std::vector<common::Json> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) return common::Err(query_error(more.error()));
    if (!*more) break;
    TRY_ASSIGN(common::Json row, row_json(stmt));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// With include_deleted, tombstones are mixed in by path; a non-null `deleted_at` tells them apart.
DbResult<std::vector<common::Json>> list_sync_manifest_entries(const std::string& db_path, bool include_deleted) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  const std::string sql = std::string(kColumns) +
                          (include_deleted ? " ORDER BY relative_path ASC"
                                           : " WHERE deleted_at IS NULL ORDER BY relative_path ASC");
  auto stmt = conn.prepare(sql);
  if (!stmt) return common::Err(query_error(stmt.error()));
  return all_rows(*stmt);
}

DbResult<std::vector<SyncManifestState>> list_sync_manifest_states(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  // SQLite works out the last column as 1 for a live row and 0 for a tombstone, so it is never
  // null.
  auto stmt = conn.prepare(
      "SELECT relative_path, size, mtime, deleted_at IS NULL FROM sync_manifest ORDER BY relative_path ASC");
  if (!stmt) return common::Err(query_error(stmt.error()));
  // The type is checked first because SQLite would convert a cell such as "abc" to 0, which could
  // pass for a real size or time. Such a cell gives no value, and the row is still listed.
  const auto integer = [&](int col) -> std::optional<std::int64_t> {
    if (stmt->column_type(col) != SQLITE_INTEGER) return std::nullopt;
    auto v = stmt->int64(col);
    return v ? std::optional<std::int64_t>(*v) : std::nullopt;
  };
  std::vector<SyncManifestState> states;
  for (;;) {
    auto more = stmt->step();
    if (!more) return common::Err(query_error(more.error()));
    if (!*more) break;
    // Asked before the text is read, since SQLite leaves a column's type undefined after a
    // conversion. A row whose path is null or a number is skipped, not reported as an error.
    const int type = stmt->column_type(0);
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) continue;
    auto path = stmt->text(0);
    if (!path) return common::Err(query_error(path.error()));
    states.push_back({std::move(path).value(), integer(1), integer(2), stmt->int64(3).value_or(0) != 0});
  }
  return states;
}

// No row is an empty optional, not an error. Tombstones are returned as well, so a caller that
// wants live files must look at `deleted_at`. One step is enough because relative_path is unique,
// which the upsert's ON CONFLICT clause depends on.
DbResult<std::optional<common::Json>> get_sync_manifest_entry(const std::string& db_path,
                                                              const std::string& relative_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare(std::string(kColumns) + " WHERE relative_path = ?");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, relative_path); !b) return common::Err(query_error(b.error()));
  auto more = stmt->step();
  if (!more) return common::Err(query_error(more.error()));
  if (!*more) return std::optional<common::Json>();
  TRY_ASSIGN(common::Json row, row_json(*stmt));
  return std::optional<common::Json>(std::move(row));
}

// Several paths may hold the same content, so there can be more than one row; without an ORDER BY
// their order is not fixed.
DbResult<std::vector<common::Json>> list_live_sync_manifest_entries_with_hash(const std::string& db_path,
                                                                              const std::string& content_hash) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare(std::string(kColumns) + " WHERE content_hash = ? AND deleted_at IS NULL");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, content_hash); !b) return common::Err(query_error(b.error()));
  return all_rows(*stmt);
}

namespace {

// Setting deleted_at to NULL in the update branch is what revives a tombstone. The caller's mtime
// is stored as given, while updated_at is the time of this write.
constexpr std::string_view kUpsertLive =
    "INSERT INTO sync_manifest (relative_path, content_hash, size, mtime, updated_at, deleted_at) VALUES "
    "(?, ?, ?, ?, CURRENT_TIMESTAMP, NULL) ON CONFLICT(relative_path) DO UPDATE SET content_hash = "
    "excluded.content_hash, size = excluded.size, mtime = excluded.mtime, updated_at = "
    "CURRENT_TIMESTAMP, deleted_at = NULL";
// The deletion's own time, in Unix seconds, replaces the file's mtime. strftime returns text,
// hence the cast: list_sync_manifest_states accepts only integers there. The deleted_at test lets
// a repeated call change nothing, so the first deletion time stands.
constexpr std::string_view kMarkDeleted =
    "UPDATE sync_manifest SET deleted_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP, mtime = "
    "CAST(strftime('%s', 'now') AS INTEGER) WHERE relative_path = ? AND deleted_at IS NULL";
// The rows below a folder are those from "<folder>/" up to "<folder>0"
// ("0" follows "/"): a range of the key's own index.
constexpr std::string_view kAnyLiveBelowFolder =
    "SELECT 1 FROM sync_manifest WHERE relative_path >= ?1 || '/' AND relative_path < ?1 || '0' "
    "AND deleted_at IS NULL LIMIT 1";
// For the folder "a" this marks "a/x" and "a/b/c", but not "a" itself, "a.txt" or "ab". The folder
// is bound without a closing slash, as "a/" would start the range at "a//". The range must stay
// the same as in kAnyLiveBelowFolder, or the check would answer for other rows than the update
// touches.
constexpr std::string_view kMarkFolderDeleted =
    "UPDATE sync_manifest SET deleted_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP, mtime = "
    "CAST(strftime('%s', 'now') AS INTEGER) WHERE relative_path >= ?1 || '/' AND relative_path < ?1 || '0' "
    "AND deleted_at IS NULL";
constexpr std::string_view kSetSynced =
    "INSERT INTO sync_peer_files (device_id, relative_path, content_hash) VALUES (?, ?, ?) "
    "ON CONFLICT(device_id, relative_path) DO UPDATE SET content_hash = excluded.content_hash";

}  // namespace

DbResult<void> upsert_sync_manifest_entry(const std::string& db_path, const std::string& relative_path,
                                          const std::string& content_hash, std::int64_t size, std::int64_t mtime) {
  TRY(run_one(db_path, kUpsertLive, relative_path, content_hash, size, mtime));
  return {};
}

// Opens no transaction: unless the caller has one open and rolls it back, rows written before a
// failure stay.
DbResult<void> upsert_sync_manifest_entries(Connection& conn, const std::vector<SyncManifestRow>& rows) {
  if (rows.empty()) return {};
  auto stmt = conn.prepare_cached(kUpsertLive);
  if (!stmt) return common::Err(query_error(stmt.error()));
  for (const SyncManifestRow& row : rows) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, and a cached
    // one may have been used before. Each later step runs only if the one before succeeded, so the
    // first error is the one returned.
    auto written = stmt->reset();
    if (written) written = stmt->bind_all(row.relative_path, row.content_hash, row.size, row.mtime);
    if (written) written = stmt->run();
    if (!written) return common::Err(query_error(written.error()));
  }
  return {};
}

// False covers both a path without a row and one already marked deleted.
DbResult<bool> mark_sync_manifest_deleted(const std::string& db_path, const std::string& relative_path) {
  TRY_ASSIGN(std::uint64_t marked, run_one(db_path, kMarkDeleted, relative_path));
  return marked > 0;
}

DbResult<std::uint64_t> mark_sync_manifest_folder_deleted(const std::string& db_path,
                                                          const std::string& relative_folder) {
  // Most paths that go were files without a row: a read settles those
  // without taking the write lock.
  TRY_ASSIGN(Connection conn, connect(db_path));
  {
    // The inner block ends the read statement before the update. Left open on a found row, it
    // would hold a read transaction that the write would then have to upgrade.
    auto any = conn.prepare(kAnyLiveBelowFolder);
    if (!any) return common::Err(query_error(any.error()));
    if (auto bound = any->bind(1, relative_folder); !bound) return common::Err(query_error(bound.error()));
    auto found = any->step();
    if (!found) return common::Err(query_error(found.error()));
    if (!*found) return std::uint64_t{0};
  }
  // The update tests its rows anew, so the count is right even if another connection changed some
  // since the check; it can then be 0.
  auto changed = conn.execute(kMarkFolderDeleted, relative_folder);
  if (!changed) return common::Err(query_error(changed.error()));
  return static_cast<std::uint64_t>(*changed);
}

DbResult<void> record_pass_changes(const std::string& db_path, const std::string& device_id,
                                   const std::vector<ReceivedFile>& received, const std::vector<std::string>& deleted) {
  // A pass without changes returns before it opens the database or asks for the write lock.
  if (received.empty() && deleted.empty()) return {};
  TRY_ASSIGN(Connection conn, connect(db_path));
  // Taking the write lock at the start means that a busy database shows up here, before any row is
  // written. Each early return below skips the commit, so nothing of the pass is kept.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return common::Err(query_error(tx.error()));
  const auto run = [&](std::string_view sql, const auto&... args) -> DbResult<void> {
    auto changed = conn.execute(sql, args...);
    if (!changed) return common::Err(query_error(changed.error()));
    return {};
  };
  for (const ReceivedFile& file : received) {
    // Both rows are written in the same transaction; otherwise a stop between them could leave the
    // manifest with the new hash and the device with the old one.
    TRY(run(kUpsertLive, file.relative_path, file.content_hash, file.size, file.mtime));
    TRY(run(kSetSynced, device_id, file.relative_path, file.content_hash));
  }
  // Runs after the received files, so a path in both lists ends as deleted. The device's row in
  // sync_peer_files is left as it is.
  for (const std::string& path : deleted) TRY(run(kMarkDeleted, path));
  if (auto done = tx->commit(); !done) return common::Err(query_error(done.error()));
  return {};
}

// Removes live rows and tombstones alike and gives their number; sync_peer_files is not touched.
DbResult<std::uint64_t> clear_sync_manifest(const std::string& db_path) {
  return run_one(db_path, "DELETE FROM sync_manifest");
}

// Removes the rows outright, leaving no tombstones. "a/note.conflict" and "a/note.conflict.md"
// match, "a/conflict.md" does not, as a dot must come before the word. LIKE ignores ASCII case,
// and its % also runs across "/".
DbResult<std::uint64_t> purge_sync_manifest_conflict_backups(const std::string& db_path) {
  return run_one(db_path,
                 "DELETE FROM sync_manifest WHERE relative_path LIKE '%.conflict' OR relative_path LIKE "
                 "'%.conflict.%'");
}

// 30 becomes the modifier "-30 days". CURRENT_TIMESTAMP and datetime() both give UTC text as
// "YYYY-MM-DD HH:MM:SS", so comparing text compares times. A tombstone exactly at the limit is
// kept.
DbResult<std::uint64_t> purge_old_tombstones(const std::string& db_path, std::int64_t days) {
  return run_one(db_path,
                 "DELETE FROM sync_manifest WHERE deleted_at IS NOT NULL AND deleted_at < datetime('now', ?)",
                 "-" + std::to_string(days) + " days");
}

// A device without rows gives an empty map, not an error.
DbResult<std::map<std::string, std::string>> list_synced_hashes(const std::string& db_path,
                                                                const std::string& device_id) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare("SELECT relative_path, content_hash FROM sync_peer_files WHERE device_id = ?");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto bound = stmt->bind(1, device_id); !bound) return common::Err(query_error(bound.error()));
  std::map<std::string, std::string> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return common::Err(query_error(more.error()));
    if (!*more) break;
    auto path = stmt->text(0);
    auto hash = stmt->text(1);
    if (!path || !hash) return common::Err(query_error(!path ? path.error() : hash.error()));
    // The pair of device and path is unique, so emplace meets no repeated path within one device.
    out.emplace(std::move(*path), std::move(*hash));
  }
  return out;
}

// Writes the device's row only and leaves the manifest alone; record_pass_changes writes both.
DbResult<void> set_synced_hash(const std::string& db_path, const std::string& device_id,
                               const std::string& relative_path, const std::string& content_hash) {
  TRY(run_one(db_path, kSetSynced, device_id, relative_path, content_hash));
  return {};
}

}  // namespace db
