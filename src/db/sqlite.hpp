// A thin RAII layer over the SQLite C interface (SQLCipher build).
// Connection holds a sqlite3 handle, Statement a prepared statement. Neither
// is thread-safe: a connection is used by one thread at a time (it is opened
// without SQLite's per-connection mutex). A Connection either owns its handle
// (closed with it), has it on loan from a ConnectionLender (handed back
// instead of closed; see db/connection_pool.hpp), or borrows it from a unit
// of work on the same thread (left alone). Errors are SqlError values
// carrying SQLite's result code and the message SQLite gave.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

struct StatementShelf;  // db/statement_cache.hpp

struct SqlError {
  int code = 1;  // SQLite primary result code (SQLITE_ERROR unless known)
  std::string message;
  const std::string& display() const { return message; }
};

template <class T>
using SqlResult = common::Result<T, SqlError>;

struct Blob {
  const void* data;
  std::size_t size;
};
struct Null {};

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, sqlite3* db);
  // One of the handle's kept statements: dropping it hands it back.
  Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<StatementShelf> shelf);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1.
  SqlResult<void> bind(int index, std::int64_t value);
  SqlResult<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  SqlResult<void> bind(int index, std::uint64_t value) { return bind(index, static_cast<std::int64_t>(value)); }
  SqlResult<void> bind(int index, double value);
  SqlResult<void> bind(int index, std::string_view value);
  SqlResult<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  SqlResult<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  SqlResult<void> bind(int index, Blob value);
  SqlResult<void> bind(int index, Null);
  SqlResult<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value)); }
  template <class T>
  SqlResult<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, Null{});
    return bind(index, *value);
  }

  template <class... Args>
  SqlResult<void> bind_all(const Args&... args) {
    int index = 0;
    SqlResult<void> result;
    (void)((result = bind(++index, args), result.ok()) && ...);
    return result;
  }

  // Steps once: true when a row is ready, false when the statement is done.
  SqlResult<bool> step();
  // Runs to completion, ignoring any rows.
  SqlResult<void> run();
  SqlResult<void> reset();

  int column_count() const;
  std::string column_name(int col) const;
  // SQLite's storage class of the column in the current row
  // (SQLITE_INTEGER=1, FLOAT=2, TEXT=3, BLOB=4, NULL=5).
  int column_type(int col) const;
  bool is_null(int col) const;

  // Typed reads fail when the value's storage class does not fit (as a typed
  // row reader does): text() accepts TEXT only, int64() INTEGER only,
  // real() INTEGER or FLOAT. The *_opt forms give no value for NULL.
  SqlResult<std::string> text(int col) const;
  SqlResult<std::optional<std::string>> text_opt(int col) const;
  SqlResult<std::int64_t> int64(int col) const;
  SqlResult<std::optional<std::int64_t>> int64_opt(int col) const;
  SqlResult<double> real(int col) const;
  SqlResult<std::optional<double>> real_opt(int col) const;
  SqlResult<std::vector<std::uint8_t>> blob(int col) const;
  // Any non-NULL value as text (numbers printed, blobs taken as bytes).
  std::optional<std::string> as_text(int col) const;
  // The value only when it is stored as TEXT; none for any other class.
  std::optional<std::string> text_if_text(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  SqlError error(int rc) const;
  SqlError type_error(int col, int type) const;
  void let_go();  // finalized, or back on its shelf
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementShelf> shelf_;
};

// Whether a Statement of ours on `db` is still alive (not yet finalized, or
// a kept one not yet handed back). Statements SQLite's own modules keep on a
// handle (the full-text index caches its own) and the idle ones the handle
// keeps for prepare_cached do not count.
bool has_live_statements(sqlite3* db);

// Closes a handle: first the statements it keeps for prepare_cached are
// finalized (one still held is finalized when dropped, and the handle goes
// with it), so that no cache outlives its handle. Every handle is closed
// here.
void close_handle(sqlite3* db);

// Takes back handles it lent out. give_back is called once per loan, from the
// thread that used the handle, and must not fail.
class ConnectionLender {
 public:
  virtual void give_back(sqlite3* db) noexcept = 0;

 protected:
  ~ConnectionLender() = default;
};

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens read-write, creating the file when missing, URI names allowed,
  // without the per-connection mutex.
  static SqlResult<Connection> open(const std::string& path);
  // A handle on loan: closing hands it back to `lender`.
  static Connection lent(sqlite3* db, ConnectionLender* lender) { return Connection(db, lender, false); }
  // A handle that another object owns for longer than this one lives:
  // closing only forgets it.
  static Connection borrowed(sqlite3* db) { return Connection(db, nullptr, true); }

  SqlResult<Statement> prepare(std::string_view sql);
  // The same statement, kept prepared by the handle between uses: dropped,
  // it is reset, its parameters cleared, and it waits for the next call
  // with the same text on the handle (a call while it is held gets one of
  // its own). For fixed texts of frequent calls: a text built per call
  // would fill the cache for nothing.
  SqlResult<Statement> prepare_cached(std::string_view sql);
  // Runs every statement of `sql` in turn, stopping at the first failure.
  SqlResult<void> execute_batch(std::string_view sql);
  // Prepares one statement, binds `args` and runs it; gives the changed rows.
  template <class... Args>
  SqlResult<int> execute(std::string_view sql, const Args&... args) {
    TRY_ASSIGN(Statement stmt, prepare(sql));
    TRY(stmt.bind_all(args...));
    TRY(stmt.run());
    return changes();
  }
  // The same with a statement the handle keeps (see prepare_cached).
  template <class... Args>
  SqlResult<int> execute_cached(std::string_view sql, const Args&... args) {
    TRY_ASSIGN(Statement stmt, prepare_cached(sql));
    TRY(stmt.bind_all(args...));
    TRY(stmt.run());
    return changes();
  }

  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool is_open() const { return db_ != nullptr; }
  // Whether a transaction (or savepoint) is open on the handle.
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }
  // Gives up the handle without closing or handing it back.
  sqlite3* release() {
    sqlite3* db = db_;
    db_ = nullptr;
    return db;
  }
  void close();

 private:
  Connection(sqlite3* db, ConnectionLender* lender, bool borrowed)
      : db_(db), lender_(lender), borrowed_(borrowed) {}
  sqlite3* db_ = nullptr;
  ConnectionLender* lender_ = nullptr;
  bool borrowed_ = false;
};

// Several statements that must stand or fall together. `begin_immediate`
// takes the write lock at once (BEGIN IMMEDIATE, waiting out the busy
// timeout); on a connection already inside a transaction (a unit of work's)
// it becomes a savepoint of that transaction, so the work stands or falls
// with it. `savepoint` nests inside whatever the connection is already in
// (a transaction of the caller or none). Dropped without commit() it rolls
// back everything done since it began.
class Transaction {
 public:
  static SqlResult<Transaction> begin_immediate(Connection& conn);
  static SqlResult<Transaction> savepoint(Connection& conn, std::string_view name);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  SqlResult<void> commit();

 private:
  Transaction(Connection* conn, std::string savepoint) : conn_(conn), savepoint_(std::move(savepoint)) {}
  void rollback();
  Connection* conn_ = nullptr;  // none once committed or rolled back
  std::string savepoint_;       // empty for a top-level transaction
};

// The error of the connection's most recent failure, with `rc` as its code.
SqlError last_error(sqlite3* db, int rc);

}  // namespace db
