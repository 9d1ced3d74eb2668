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

// Folds into the database file what the log holds and no reader still
// needs, without waiting for readers.
void checkpoint(const std::string& db_path) {
  auto conn = open_encrypted(db_path);
  if (conn) (void)run_pragma(*conn, "PRAGMA wal_checkpoint(PASSIVE)");
}

}  // namespace

SqlResult<void> migrate_encrypt_existing_plaintext_db(const std::string& db_path) {
  std::error_code ec;
  if (!fs::exists(db_path, ec) || ec) return {};

  TRY_ASSIGN(std::string key, get_or_create_db_key());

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
    TRY(run_pragma(conn, "ATTACH DATABASE '" + escape_sql_string(dest_path) + "' AS backup KEY '" +
                             escape_sql_string(passphrase) + "'"));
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

SqlResult<std::string> import_from_passphrase(const std::string& backup_path,
                                              const std::string& passphrase,
                                              const std::string& live_db_path) {
  std::error_code ec;
  if (!fs::exists(backup_path, ec) || ec)
    return common::Err(key_error("restore failed", "backup file not found: " + backup_path));

  const std::string temp = live_db_path + ".restoring";
  {
    TRY_ASSIGN(Connection backup, Connection::open(backup_path));
    TRY(run_pragma(backup, "PRAGMA key = '" + escape_sql_string(passphrase) + "'"));
    if (!probe(backup))
      return common::Err(
          key_error("restore failed", "incorrect passphrase, or not a valid Vellumark backup file"));
    TRY_ASSIGN(std::string key, get_or_create_db_key());
    remove_quietly(temp);
    TRY(run_pragma(backup, "ATTACH DATABASE '" + escape_sql_string(temp) + "' AS restored KEY " +
                               raw_key_literal(key)));
    TRY(run_export(backup, "SELECT sqlcipher_export('restored')"));
    TRY(run_pragma(backup, "DETACH DATABASE restored"));
  }

  const std::string set_aside = live_db_path + ".before-restore-" + common::local_compact_now();
  if (exists(live_db_path)) {
    checkpoint(live_db_path);
    // A pooled handle on the old file would later replay its log into, or
    // delete the log of, the restored one.
    drop_pooled_connections(live_db_path);
    fs::rename(live_db_path, set_aside, ec);
    if (ec)
      return common::Err(key_error("failed to set aside the current database before restoring", ec));
    // What the checkpoint could not fold in (a writer still busy) goes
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
