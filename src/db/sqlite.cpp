/*
 * Wraps SQLite handles, prepared statements and transactions in objects that release what they
 * hold on destruction and turn result codes into SqlError values. A Connection compiles SQL into
 * Statements, and each handle's live ones are counted until let_go finalizes them or returns them
 * to their shelf. Stepping and resetting a Statement go past the write gate, which covers
 * Transaction as well, since it issues its BEGIN, SAVEPOINT, COMMIT and ROLLBACK through
 * execute_batch.
 */
#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "db/statement_cache.hpp"
#include "db/write_gate.hpp"

namespace db {

// Call it before anything else uses the handle, because sqlite3_errmsg describes only the most
// recent call. The mask keeps the primary code: 517 (SQLITE_BUSY_SNAPSHOT) becomes 5
// (SQLITE_BUSY).
SqlError last_error(sqlite3* db, int rc) {
  SqlError e;
  e.code = rc & 0xff;
  e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return e;
}

// ---- Statement ----

namespace {

// Live Statements per handle, so the pool can tell a handle whose caller
// still holds a statement (and will finalize it later, maybe while another
// thread has the handle) from one that only carries SQLite's own cached
// statements. Counted in shards by handle: every statement of every thread
// is counted twice, and one lock for all of them was where the preparing
// threads of a rescan waited for each other.
struct LiveShard {
  std::mutex mutex;
  std::unordered_map<sqlite3*, std::size_t> counts;
};

LiveShard& live_shard(sqlite3* db) {
  constexpr std::size_t kShards = 64;
  static auto* shards = new std::array<LiveShard, kShards>();  // outlives static destructors
  const auto bits = reinterpret_cast<std::uintptr_t>(db);
  // Shifts bind tighter than ^, so two stretches of the address are mixed and its lowest four bits
  // are left out. A handle at 0x1230 gives 0x123 ^ 0x1 = 0x122, or 290, and 290 % 64 picks shard
  // 34.
  return (*shards)[(bits >> 4 ^ bits >> 12) % kShards];
}

void note_born(sqlite3* db) {
  LiveShard& shard = live_shard(db);
  std::lock_guard lock(shard.mutex);
  ++shard.counts[db];
}

void note_gone(sqlite3* db) {
  LiveShard& shard = live_shard(db);
  std::lock_guard lock(shard.mutex);
  auto it = shard.counts.find(db);
  // A count that reaches zero is removed, not kept as 0, because has_live_statements tests only
  // whether the handle has an entry.
  if (it != shard.counts.end() && --it->second == 0) shard.counts.erase(it);
}

}  // namespace

bool has_live_statements(sqlite3* db) {
  LiveShard& shard = live_shard(db);
  std::lock_guard lock(shard.mutex);
  return shard.counts.count(db) != 0;
}

// Shelves are keyed by address, so the cache is dropped before the close, after which a new handle
// could get the same address. sqlite3_close_v2 tolerates statements still held, where
// sqlite3_close would return SQLITE_BUSY.
void close_handle(sqlite3* db) {
  if (!db) return;
  detach_write_gate(db);
  statement_cache::drop(db);
  sqlite3_close_v2(db);
}

Statement::Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {
  if (stmt_) note_born(db_);
}

Statement::Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<StatementShelf> shelf)
    : stmt_(stmt), db_(db), shelf_(std::move(shelf)) {
  if (stmt_) note_born(db_);
}

Statement::~Statement() { let_go(); }

void Statement::let_go() {
  if (!stmt_) return;
  // Counted gone first: once on the shelf the statement may be taken again.
  note_gone(db_);
  if (shelf_) {
    statement_cache::put_back(*shelf_, stmt_);
    shelf_.reset();
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  // A write statement left unfinished held its transaction open until now.
  write_gate_check(db_);
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_), db_(other.db_), shelf_(std::move(other.shelf_)) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    let_go();
    stmt_ = other.stmt_;
    db_ = other.db_;
    shelf_ = std::move(other.shelf_);
    other.stmt_ = nullptr;
  }
  return *this;
}

SqlError Statement::error(int rc) const { return last_error(db_, rc); }

namespace {
SqlResult<void> check_bind(int rc, sqlite3* db) {
  if (rc != SQLITE_OK) return common::Err(last_error(db, rc));
  return {};
}
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}
}  // namespace

SqlResult<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value), db_);
}
SqlResult<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value), db_);
}
// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may end right after
// it. A view with a null data pointer binds NULL, not an empty text.
SqlResult<void> Statement::bind(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8),
                    db_);
}
SqlResult<void> Statement::bind(int index, Blob value) {
  return check_bind(sqlite3_bind_blob64(stmt_, index, value.data, value.size, SQLITE_TRANSIENT), db_);
}
SqlResult<void> Statement::bind(int index, Null) {
  return check_bind(sqlite3_bind_null(stmt_, index), db_);
}

// The gate can refuse before SQLite is touched; its reason then comes back under SQLITE_BUSY. The
// check after the step runs whatever the result code, since a step can open or end a transaction.
SqlResult<bool> Statement::step() {
  if (auto refused = write_gate_before_step(db_, stmt_)) return common::Err(SqlError{SQLITE_BUSY, std::move(*refused)});
  int rc = sqlite3_step(stmt_);
  write_gate_check(db_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return common::Err(error(rc));
}

SqlResult<void> Statement::run() {
  for (;;) {
    TRY_ASSIGN(bool row, step());
    if (!row) return {};
  }
}

SqlResult<void> Statement::reset() {
  // sqlite3_reset returns the failure of the last step again if that step failed, so an error here
  // does not mean that the reset did not happen.
  int rc = sqlite3_reset(stmt_);
  write_gate_check(db_);
  if (rc != SQLITE_OK) return common::Err(error(rc));
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
bool Statement::is_null(int col) const { return column_type(col) == SQLITE_NULL; }

// Tells a bad index from a wrong type. With three columns, index 3 gives SQLITE_RANGE; reading
// TEXT in column 1, named n, through int64() gives "Invalid column type Text at index: 1, name:
// n".
SqlError Statement::type_error(int col, int type) const {
  if (col < 0 || col >= column_count())
    return SqlError{SQLITE_RANGE, fmt::format("Invalid column index: {}", col)};
  return SqlError{SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}",
                                               type_name(type), col, column_name(col))};
}

SqlResult<std::string> Statement::text(int col) const {
  int type = column_type(col);
  if (type != SQLITE_TEXT || col >= column_count()) return common::Err(type_error(col, type));
  // The text is fetched before its length, so that sqlite3_column_bytes counts the UTF-8 form just
  // produced. Taking the length from SQLite keeps NUL characters inside the value.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

SqlResult<std::optional<std::string>> Statement::text_opt(int col) const {
  // The range test comes first so that a column past the end is not taken for NULL; it falls
  // through to text(), which reports SQLITE_RANGE.
  if (col < column_count() && is_null(col)) return std::optional<std::string>();
  TRY_ASSIGN(std::string s, text(col));
  return std::optional<std::string>(std::move(s));
}

SqlResult<std::int64_t> Statement::int64(int col) const {
  int type = column_type(col);
  if (type != SQLITE_INTEGER || col >= column_count()) return common::Err(type_error(col, type));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

SqlResult<std::optional<std::int64_t>> Statement::int64_opt(int col) const {
  if (col < column_count() && is_null(col)) return std::optional<std::int64_t>();
  TRY_ASSIGN(std::int64_t v, int64(col));
  return std::optional<std::int64_t>(v);
}

SqlResult<double> Statement::real(int col) const {
  int type = column_type(col);
  if ((type != SQLITE_FLOAT && type != SQLITE_INTEGER) || col >= column_count())
    return common::Err(type_error(col, type));
  return sqlite3_column_double(stmt_, col);
}

SqlResult<std::optional<double>> Statement::real_opt(int col) const {
  if (col < column_count() && is_null(col)) return std::optional<double>();
  TRY_ASSIGN(double v, real(col));
  return std::optional<double>(v);
}

SqlResult<std::vector<std::uint8_t>> Statement::blob(int col) const {
  int type = column_type(col);
  if (type != SQLITE_BLOB || col >= column_count()) return common::Err(type_error(col, type));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return std::vector<std::uint8_t>(p, p + n);
}

// sqlite3_column_text may convert the value, after which its type is no longer defined, so the
// NULL test comes first. An integer 42 becomes "42" with 2 bytes.
std::optional<std::string> Statement::as_text(int col) const {
  if (col >= column_count() || is_null(col)) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

std::optional<std::string> Statement::text_if_text(int col) const {
  if (col >= column_count() || column_type(col) != SQLITE_TEXT) return std::nullopt;
  return as_text(col);
}

// ---- Connection ----

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), lender_(other.lender_), borrowed_(other.borrowed_) {
  other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    lender_ = other.lender_;
    borrowed_ = other.borrowed_;
    other.db_ = nullptr;
  }
  return *this;
}

void Connection::close() {
  if (!db_) return;
  if (lender_) {
    lender_->give_back(db_);
  } else if (!borrowed_) {
    close_handle(db_);
  }
  db_ = nullptr;
}

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

SqlResult<Connection> Connection::open(const std::string& path) {
  sqlite3* handle = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed,
    // so the error is copied out first.
    SqlError e = last_error(handle, rc);
    if (handle) sqlite3_close_v2(handle);
    return common::Err(std::move(e));
  }
  sqlite3_extended_result_codes(handle, 0);
  return Connection(handle, nullptr, false);
}

// Compiles only the first statement of the text. Blank or comment-only text gives SQLITE_OK with
// no statement, which is turned into an error here.
SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return common::Err(last_error(db_, rc));
  }
  if (!stmt) return common::Err(SqlError{SQLITE_MISUSE, "Query is empty"});
  return Statement(stmt, db_);
}

SqlResult<Statement> Connection::prepare_cached(std::string_view sql) {
  statement_cache::Taken taken = statement_cache::take(db_, sql);
  if (taken.rc != SQLITE_OK) return common::Err(last_error(db_, taken.rc));
  if (!taken.stmt) return common::Err(SqlError{SQLITE_MISUSE, "Query is empty"});
  return Statement(taken.stmt, db_, std::move(taken.shelf));
}

// Each statement is compiled after the one before has run, so it can use a table that one created.
// No transaction is opened here: earlier statements keep their effect when a later one fails,
// unless the caller rolls back.
SqlResult<void> Connection::execute_batch(std::string_view sql) {
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &stmt, &next);
    if (rc != SQLITE_OK) {
      if (stmt) sqlite3_finalize(stmt);
      return common::Err(last_error(db_, rc));
    }
    tail = next;
    if (!stmt) continue;  // whitespace or a comment
    Statement owned(stmt, db_);
    TRY(owned.run());
  }
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }

// ---- Transaction ----

SqlResult<Transaction> Transaction::begin_immediate(Connection& conn) {
  // Nested calls can share this name, because SQLite applies RELEASE and ROLLBACK TO to the newest
  // savepoint that matches. Inner transactions must therefore finish before outer ones.
  if (conn.in_transaction()) return savepoint(conn, "nested_write");
  TRY(conn.execute_batch("BEGIN IMMEDIATE"));
  // The transaction keeps a pointer to conn, so conn must stay in place and outlive it.
  return Transaction(&conn, "");
}

SqlResult<Transaction> Transaction::savepoint(Connection& conn, std::string_view name) {
  std::string quoted = "\"";
  // A quote inside the name is doubled: a"b becomes "a""b". The quoted form is stored, ready to be
  // appended to RELEASE and ROLLBACK TO.
  for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += '"';
  TRY(conn.execute_batch("SAVEPOINT " + quoted));
  return Transaction(&conn, quoted);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), savepoint_(std::move(other.savepoint_)) {
  other.conn_ = nullptr;
}

Transaction::~Transaction() { rollback(); }

SqlResult<void> Transaction::commit() {
  if (!conn_) return common::Err(SqlError{SQLITE_MISUSE, "transaction already finished"});
  auto done = conn_->execute_batch(savepoint_.empty() ? std::string("COMMIT") : "RELEASE " + savepoint_);
  // A failed COMMIT can leave the transaction open, so it is rolled back here. The caller gets the
  // error of the commit, as rollback() discards its own results.
  if (!done) {
    rollback();
    return done;
  }
  conn_ = nullptr;
  return {};
}

// Also runs from the destructor, so failures are ignored, such as when SQLite has already rolled
// back on its own. ROLLBACK TO undoes the work but leaves the savepoint open; RELEASE then removes
// it.
void Transaction::rollback() {
  if (!conn_) return;
  if (savepoint_.empty()) {
    (void)conn_->execute_batch("ROLLBACK");
  } else {
    (void)conn_->execute_batch("ROLLBACK TO " + savepoint_);
    (void)conn_->execute_batch("RELEASE " + savepoint_);
  }
  conn_ = nullptr;
}

}  // namespace db
