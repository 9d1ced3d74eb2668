#include "db/read_warmup.hpp"

#include <cstddef>
#include <iterator>

namespace db {
namespace {

// What every search reads whatever its words, in the order it reads them:
// the change keys (and so the first pages of the schema and the log), the
// full-text index's structure and averages, the names the ranking knows,
// the files whose hits are ranked apart.
constexpr const char* kChangeKeysSql =
    "SELECT c.generation, c.counter, (SELECT max(seq) FROM embeddings_change_log) FROM embeddings_changes c "
    "WHERE c.id = 1";
constexpr const char* kAlwaysReadSql[] = {
    "SELECT block FROM embeddings_fts_data WHERE id IN (1, 10)",
    "SELECT display_name FROM entities WHERE entity_type IN ('Person', 'User_Profile')",
    "SELECT source_file FROM document_provenance WHERE provenance = 'derived'",
};
// The rows changed since the last warm-up, with all the next search reads of
// each: the vector and the columns of the chunk, its length in the
// full-text index, its file's first chunk.
constexpr const char* kChangedRowsSql =
    "SELECT e.chunk_id, e.content, e.source_file, e.created_at, e.embedding, d.sz, "
    "(SELECT min(f.rowid) FROM embeddings f WHERE f.source_file = e.source_file) "
    "FROM embeddings e LEFT JOIN embeddings_fts_docsize d ON d.id = e.rowid "
    "WHERE e.rowid IN (SELECT row_id FROM embeddings_change_log WHERE seq > ?1 ORDER BY seq DESC LIMIT ?2)";

// VM steps between two looks at `yield`: a page read is one step.
constexpr int kYieldCheckSteps = 16;

int stop_when_yielding(void* yield) { return static_cast<const std::atomic<bool>*>(yield)->load() ? 1 : 0; }

// Prepared here and finalized before returning, never kept on the handle:
// the statements the handle keeps are its users' (a bounded number).
class Read {
 public:
  Read(sqlite3* db, const char* sql) : prepared_(sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr)) {}
  ~Read() { sqlite3_finalize(stmt_); }
  Read(const Read&) = delete;
  Read& operator=(const Read&) = delete;

  // A table the database lacks is no failure: nothing there to warm.
  bool missing() const { return prepared_ != SQLITE_OK && prepared_ != SQLITE_INTERRUPT; }
  sqlite3_stmt* stmt() const { return stmt_; }

  // Steps to the end, `row` for each row; false when a step failed (gave
  // way among them) or the statement did not prepare for another reason.
  template <class Row>
  bool through(Row&& row) {
    if (missing()) return true;
    if (prepared_ != SQLITE_OK) return false;
    for (;;) {
      const int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_DONE) return true;
      if (rc != SQLITE_ROW) return false;
      row(stmt_);
    }
  }
  bool through() {
    return through([](sqlite3_stmt*) {});
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int prepared_;
};

bool run(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

}  // namespace

Warmup warm_search_pages(sqlite3* db, std::int64_t changed_after, const std::atomic<bool>& yield) {
  Warmup done{false, changed_after};
  if (yield.load()) return done;
  sqlite3_progress_handler(db, kYieldCheckSteps, stop_when_yielding, const_cast<std::atomic<bool>*>(&yield));
  bool all = run(db, "BEGIN");
  if (all) {
    Read keys(db, kChangeKeysSql);
    all = keys.through([&](sqlite3_stmt* row) {
      if (sqlite3_column_type(row, 2) == SQLITE_INTEGER) done.newest_change = sqlite3_column_int64(row, 2);
    });
    for (std::size_t i = 0; all && i < std::size(kAlwaysReadSql); ++i) all = Read(db, kAlwaysReadSql[i]).through();
    if (all && done.newest_change > changed_after) {
      Read changed(db, kChangedRowsSql);
      if (!changed.missing() && changed.stmt()) {
        sqlite3_bind_int64(changed.stmt(), 1, changed_after);
        sqlite3_bind_int(changed.stmt(), 2, kWarmupChangedRows);
      }
      all = changed.through();
    }
  }
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  // Only read: ending it keeps what the cache now holds.
  if (sqlite3_get_autocommit(db) == 0 && !run(db, "COMMIT")) run(db, "ROLLBACK");
  done.finished = all && !yield.load();
  if (!done.finished) done.newest_change = changed_after;
  return done;
}

}  // namespace db
