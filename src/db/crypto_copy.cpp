// Whole-database copies between keys with sqlcipher_export into an attached
// database: the plain-to-encrypted conversion, and the passphrase backups.
// Invariant of all three: the live database file is never left missing; a
// copy is built under a temporary name and moved in with one rename.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/log.hpp"
#include "common/time_format.hpp"
#include "db/checkpoint.hpp"
#include "db/connection_pool.hpp"
#include "db/crypto.hpp"

namespace db::crypto {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProbe = "SELECT count(*) FROM sqlite_master";

SqlResult<std::int64_t> probe(Connection& conn) {
  TRY_ASSIGN(Statement stmt, conn.prepare(kProbe));
  TRY_ASSIGN(bool row, stmt.step());
  if (!row) return common::Err(SqlError{SQLITE_ERROR, "Query returned no rows"});
  return stmt.int64(0);
}

// The export statement must give one row.
SqlResult<void> run_export(Connection& conn, std::string_view sql) {
  TRY_ASSIGN(Statement stmt, conn.prepare(sql));
  TRY_ASSIGN(bool row, stmt.step());
  if (!row) return common::Err(SqlError{SQLITE_ERROR, "Query returned no rows"});
  return stmt.run();
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

// The write-ahead log and its index belong to the database file beside
// them: left behind when another file takes the name, they would be
// replayed into it and corrupt it.
constexpr const char* kWalSuffixes[] = {"-wal", "-shm"};

void remove_wal_files(const std::string& db_path) {
  for (const char* suffix : kWalSuffixes) remove_quietly(db_path + suffix);
}

// Moves them along with their database file (those that exist).
void move_wal_files(const std::string& from, const std::string& to) {
  for (const char* suffix : kWalSuffixes) {
    std::error_code ec;
    if (exists(from + suffix)) fs::rename(from + suffix, to + suffix, ec);
  }
}

// Folds into the database file what the log holds: all of it and emptying
// the log when no other handle is open, else what no reader still needs,
// without waiting for them.
void checkpoint(const std::string& db_path, bool sole) {
  auto conn = open_encrypted(db_path);
  if (conn) (void)checkpoint_handle(conn->raw(), sole ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE);
}

// Attaches a database with its key as bound values: a passphrase never
// stands in the statement's text, which SQLite may quote in its messages.
SqlResult<void> attach_keyed(Connection& conn, const std::string& path, std::string_view schema,
                             const std::string& key) {
  TRY_ASSIGN(Statement stmt, conn.prepare("ATTACH DATABASE ?1 AS " + std::string(schema) + " KEY ?2"));
  TRY(stmt.bind_all(path, key));
  return stmt.run();
}

// "<live>.before-restore-<stamp>", or with "-2", "-3", ... after it when an
// earlier restore of the same second took the name: a set-aside copy is
// never overwritten.
std::string free_set_aside_path(const std::string& live_db_path) {
  const std::string base = live_db_path + ".before-restore-" + common::local_compact_now();
  std::string candidate = base;
  for (int n = 2; exists(candidate) || exists(candidate + "-wal"); ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

// How long a restore waits for the storage work in flight to finish; work
// still running then stays with the file set aside.
constexpr std::chrono::seconds kExclusiveWait{2};

}  // namespace

SqlResult<void> migrate_encrypt_existing_plaintext_db(const std::string& db_path) {
  std::error_code ec;
  if (!fs::exists(db_path, ec) || ec) return {};

  TRY_ASSIGN(std::string key, get_or_create_db_key(db_path));

  {  // Keyed probe: already encrypted with this key?
    auto conn = Connection::open(db_path);
    if (conn && run_pragma(*conn, "PRAGMA key = " + raw_key_literal(key)) && probe(*conn))
      return {};
  }
  {  // Plain probe: a plain database? If not, leave the file to the caller.
    auto conn = Connection::open(db_path);
    if (!conn || !probe(*conn)) return {};
  }

  const std::string temp = db_path + ".encrypting";
  remove_quietly(temp);
  {
    TRY_ASSIGN(Connection conn, Connection::open(db_path));
    TRY(run_pragma(conn, "ATTACH DATABASE '" + escape_sql_string(temp) + "' AS encrypted KEY " +
                             raw_key_literal(key)));
    TRY(run_export(conn, "SELECT sqlcipher_export('encrypted')"));
    TRY(run_pragma(conn, "DETACH DATABASE encrypted"));
  }
  drop_pooled_connections(db_path);  // handles on the plain file must not outlive it
  remove_wal_files(db_path);  // the plain file's log, folded into the copy
  fs::rename(temp, db_path, ec);
  if (ec) return common::Err(key_error("failed to swap in the encrypted database file", ec));
  common::log_info("Migrated existing database to encrypted storage");
  return {};
}

SqlResult<void> export_to_passphrase(const std::string& live_db_path, const std::string& dest_path,
                                     const std::string& passphrase) {
  TRY_ASSIGN(Connection conn, open_encrypted(live_db_path));
  const bool existed_before = exists(dest_path);
  auto result = [&]() -> SqlResult<void> {
    TRY(attach_keyed(conn, dest_path, "backup", passphrase));
    TRY(run_export(conn, "SELECT sqlcipher_export('backup')"));
    TRY(run_pragma(conn, "DETACH DATABASE backup"));
    return {};
  }();
  if (!result) {
    // A half-written copy would look like a usable backup.
    (void)run_pragma(conn, "DETACH DATABASE backup");
    conn.close();
    if (!existed_before) {
      remove_quietly(dest_path);
      remove_quietly(dest_path + "-journal");
    }
  }
  return result;
}

namespace {

// The backup opened with its passphrase, or why it cannot be.
SqlResult<Connection> open_backup(const std::string& backup_path, const std::string& passphrase) {
  std::error_code ec;
  if (!fs::exists(backup_path, ec) || ec)
    return common::Err(key_error("restore failed", "backup file not found: " + backup_path));
  TRY_ASSIGN(Connection backup, Connection::open(backup_path));
  if (int rc = sqlite3_key(backup.raw(), passphrase.data(), static_cast<int>(passphrase.size())); rc != SQLITE_OK)
    return common::Err(SqlError{rc, sqlite3_errmsg(backup.raw())});
  if (!probe(backup))
    return common::Err(key_error("restore failed", "incorrect passphrase, or not a valid Rodazavur Adure backup file"));
  return backup;
}

}  // namespace

SqlResult<void> check_backup_passphrase(const std::string& backup_path, const std::string& passphrase) {
  TRY_ASSIGN(Connection backup, open_backup(backup_path, passphrase));
  return {};
}

SqlResult<std::string> import_from_passphrase(const std::string& backup_path,
                                              const std::string& passphrase,
                                              const std::string& live_db_path) {
  std::error_code ec;
  const std::string temp = live_db_path + ".restoring";
  {
    TRY_ASSIGN(Connection backup, open_backup(backup_path, passphrase));
    TRY_ASSIGN(std::string key, get_or_create_db_key());
    remove_quietly(temp);
    TRY(attach_keyed(backup, temp, "restored", "x'" + key + "'"));
    TRY(run_export(backup, "SELECT sqlcipher_export('restored')"));
    TRY(run_pragma(backup, "DETACH DATABASE restored"));
  }

  // From here on no other thread of the process starts storage work on the
  // database: work in flight ends in the old file, later work waits and
  // then lands in the restored one.
  const auto sole = ExclusiveAccess::acquire(live_db_path, kExclusiveWait);
  const std::string set_aside = free_set_aside_path(live_db_path);
  if (exists(live_db_path)) {
    checkpoint(live_db_path, sole && sole->drained());
    // A pooled handle on the old file would later replay its log into, or
    // delete the log of, the restored one.
    drop_pooled_connections(live_db_path);
    fs::rename(live_db_path, set_aside, ec);
    if (ec)
      return common::Err(key_error("failed to set aside the current database before restoring", ec));
    // What the checkpoint could not fold in (work still in flight) goes
    // with the file it belongs to.
    move_wal_files(live_db_path, set_aside);
  }
  for (int attempt = 1; attempt <= 5; ++attempt) {
    remove_wal_files(live_db_path);
    fs::rename(temp, live_db_path, ec);
    if (!ec) return set_aside;
    if (attempt < 5) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (exists(set_aside)) {
    std::error_code ignored;
    fs::rename(set_aside, live_db_path, ignored);
    move_wal_files(set_aside, live_db_path);
  }
  return common::Err(key_error("failed to finish restoring the database", ec));
}

}  // namespace db::crypto
