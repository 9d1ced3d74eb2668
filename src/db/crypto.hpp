// The encrypted database: its per-installation key and the one opener.
//
// The key is 64 hex characters standing for a raw 32-byte SQLCipher key. It
// lives in the file named by VELLUMARK_DB_KEY_FILE when that variable is set
// (even to an empty value), else in the OS keyring entry "rodazavur-adure" /
// "db-encryption-key". It is created on first use, read again on every open,
// and never logged or put in an error text.
//
// Every storage operation takes its connection with open_encrypted (or
// db::connect) and drops it at its end; the connection comes from, and goes
// back to, the process-wide pool (db/connection_pool.hpp), or is the one of
// the thread's unit of work on that path.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::crypto {

inline constexpr const char* kKeyringService = "rodazavur-adure";
inline constexpr const char* kKeyringUser = "db-encryption-key";
inline constexpr const char* kKeyFileEnv = "VELLUMARK_DB_KEY_FILE";

// A keyed connection to the database (created when missing), with the
// 5000 ms busy timeout: pooled, see db/connection_pool.hpp. The key is not
// tested: a wrong key shows as "file is not a database" at the first
// statement that reads the file.
SqlResult<Connection> open_encrypted(const std::string& db_path);

// The installation key, creating it in its store when there is none. A key
// file that others may read is used, with a warning on the console (once).
SqlResult<std::string> get_or_create_db_key();
// The same for opening `db_path`: when that file already holds an encrypted
// database, a missing key is an error ("db key missing: ...", naming the
// database and the key's place), never a new key beside it, which could
// not open it.
SqlResult<std::string> get_or_create_db_key(const std::string& db_path);

// Prepares `sql`, runs it and steps through (ignores) every row it returns.
SqlResult<void> run_pragma(Connection& conn, std::string_view sql);

// Doubles every single quote so the text can stand inside '...'.
std::string escape_sql_string(std::string_view text);

// The access-layer error of a key failure: SQLite's "cannot open" code with
// the message "<context>: <cause>".
SqlError key_error(std::string_view context, const std::error_code& cause);
SqlError key_error(std::string_view context, std::string_view cause);

// The key as an SQLite blob literal inside a double-quoted string, the form
// PRAGMA key and ATTACH ... KEY take for a raw key: "x'<64 hex>'".
std::string raw_key_literal(const std::string& key);

// Turns a database file that is still plain SQLite into one encrypted with
// the installation key; does nothing when the file is missing, already
// encrypted with this key, or not readable as a plain database.
SqlResult<void> migrate_encrypt_existing_plaintext_db(const std::string& db_path);

// Writes a copy of the live database encrypted with `passphrase` (a backup).
// A failed export leaves no file at the destination.
SqlResult<void> export_to_passphrase(const std::string& live_db_path,
                                     const std::string& dest_path,
                                     const std::string& passphrase);

// Whether the backup file exists and opens with `passphrase`, with the
// errors of import_from_passphrase; nothing is written.
SqlResult<void> check_backup_passphrase(const std::string& backup_path, const std::string& passphrase);

// Restores a passphrase backup under the installation key. The live database
// is first set aside as "<live>.before-restore-YYYYMMDD-HHMMSS" (local time);
// that path is returned.
SqlResult<std::string> import_from_passphrase(const std::string& backup_path,
                                              const std::string& passphrase,
                                              const std::string& live_db_path);

}  // namespace db::crypto

namespace db {
// open_encrypted with its failure as the Connection variant of DbError.
DbResult<Connection> connect(const std::string& db_path);
}  // namespace db
