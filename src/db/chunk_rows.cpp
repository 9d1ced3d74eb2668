#include "db/chunk_rows.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <span>
#include <string_view>
#include <mutex>
#include <new>
#include <unordered_set>
#include <utility>

#include "common/hex.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/chunk_terms.hpp"
#include "db/term_views.hpp"
#include "db/crypto.hpp"
#include "db/embedding_blob.hpp"

namespace db {

std::string chunk_id(std::string_view chunk, std::string_view canonical_path, std::size_t position) {
  std::string position_text = std::to_string(position);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fetched once: the digest named afresh at every call is looked up again
  // each time, which costs more than hashing a chunk.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // lives as long as the process
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, sha256 ? sha256 : EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, chunk.data(), chunk.size());
  EVP_DigestUpdate(ctx, canonical_path.data(), canonical_path.size());
  EVP_DigestUpdate(ctx, position_text.data(), position_text.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  return common::hex_encode(digest, len);
}


namespace {

// Files stored side by side outside a unit of work take turns here: left to
// the database's busy wait, some of them starve past its timeout and fail
// with "database is locked". Inside a unit of work the write lock is
// already this thread's.
std::mutex& chunk_writer_turn() {
  static std::mutex turn;
  return turn;
}

DbError insert_error(const std::string& message) { return DbError::query(message); }

}  // namespace


namespace {

// Rows per insert statement. Inside a transaction every statement that
// fires triggers keeps a statement journal, and ending one walks all that
// the enclosing savepoint journaled before it: one statement for many rows
// walks it once instead of once a row, and pays its own set-up once.
constexpr std::size_t kRowsPerInsert = 64;

std::string insert_rows_sql(std::size_t rows) {
  std::string sql =
      "INSERT OR REPLACE INTO embeddings (chunk_id, entity_id, content, embedding, source_file, created_at) VALUES ";
  for (std::size_t r = 0; r < rows; ++r) sql += r ? ", (?, 'profile-default', ?, ?, ?, CURRENT_TIMESTAMP)"
                                                  : "(?, 'profile-default', ?, ?, ?, CURRENT_TIMESTAMP)";
  return sql;
}

// The connection whose chunk rows this thread holds back, if any (see
// HeldChunkRows).
thread_local sqlite3* held_on = nullptr;

// The vocabulary terms of the held rows, recorded once at release()
// instead of once per file: short files of one folder share most of their
// words, and each insert walks the terms' tree. The terms stay where they
// are (the caller's lists, kept until release() as its chunks are, or
// lists kept here): `file` names the lists of the file being stored,
// dropped if its savepoint rolls back, `batch` each term of the files kept,
// once. A set of strings copied every term of every file and allocated a
// node for it, near a tenth of the writer's time on short notes.
struct HeldTerms {
  std::vector<const std::vector<std::string>*> file;
  std::deque<std::vector<std::string>> kept_here;  // lists no caller keeps
  TermViews batch;
  void keep_file() {
    for (const std::vector<std::string>* terms : file)
      for (const std::string& term : *terms) batch.insert(term);
    file.clear();
  }
  void clear() {
    file.clear();
    batch.clear();
    kept_here.clear();
  }
};
thread_local HeldTerms held_terms;

// The held rows themselves, in the order they were stored: kept in memory
// and read by the one statement that joins them to the index through a
// table of the connection's own that shows them (held_chunk_rows below).
// A row points at its chunk's text and vector, where the caller keeps them
// (HeldChunks::Referenced) or in copies of their own, and at its file's
// path, kept once per file: copying every chunk, its vector and its path
// into the held row was near a tenth of the writer's time on short notes.
// `file_start` is where the rows of the file being stored begin.
struct HeldRow {
  std::string_view chunk_id;
  std::string_view content;
  std::span<const float> vector;
  const std::string* source_file;
};
struct HeldRows {
  std::vector<HeldRow> rows;
  // What the rows point at when it is not the caller's: in deques, where
  // an element never moves once added.
  std::deque<std::string> paths, texts, ids;
  std::deque<std::vector<float>> vectors;
  std::size_t file_start = 0;
  void clear() {
    rows.clear();
    paths.clear();
    texts.clear();
    ids.clear();
    vectors.clear();
    file_start = 0;
  }
};
thread_local HeldRows held_rows;

// "held_chunk_rows": a table-valued view of this thread's held rows, on
// the connections that hold rows. Read only, by the thread that holds them
// (SQLite calls a module on the thread that steps the statement).
struct HeldCursor {
  sqlite3_vtab_cursor base{};
  std::size_t at = 0;
};

int held_connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** table, char**) {
  const int declared =
      sqlite3_declare_vtab(db, "CREATE TABLE x(chunk_id TEXT, content TEXT, embedding BLOB, source_file TEXT)");
  if (declared != SQLITE_OK) return declared;
  *table = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (!*table) return SQLITE_NOMEM;
  std::memset(*table, 0, sizeof(sqlite3_vtab));
  return SQLITE_OK;
}
int held_disconnect(sqlite3_vtab* table) {
  sqlite3_free(table);
  return SQLITE_OK;
}
int held_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  info->estimatedCost = 1e6;
  return SQLITE_OK;
}
int held_open(sqlite3_vtab*, sqlite3_vtab_cursor** cursor) {
  auto* opened = new (std::nothrow) HeldCursor();
  if (!opened) return SQLITE_NOMEM;
  *cursor = &opened->base;
  return SQLITE_OK;
}
int held_close(sqlite3_vtab_cursor* cursor) {
  delete reinterpret_cast<HeldCursor*>(cursor);
  return SQLITE_OK;
}
int held_filter(sqlite3_vtab_cursor* cursor, int, const char*, int, sqlite3_value**) {
  reinterpret_cast<HeldCursor*>(cursor)->at = 0;
  return SQLITE_OK;
}
int held_next(sqlite3_vtab_cursor* cursor) {
  ++reinterpret_cast<HeldCursor*>(cursor)->at;
  return SQLITE_OK;
}
int held_eof(sqlite3_vtab_cursor* cursor) {
  return reinterpret_cast<HeldCursor*>(cursor)->at >= held_rows.rows.size();
}
int held_column(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int column) {
  const HeldRow& row = held_rows.rows[reinterpret_cast<HeldCursor*>(cursor)->at];
  // The rows stay as they are until the statement has ended.
  const auto text = [&](const std::string& value) {
    sqlite3_result_text(context, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  };
  switch (column) {
    case 0:
      sqlite3_result_text(context, row.chunk_id.data(), static_cast<int>(row.chunk_id.size()), SQLITE_STATIC);
      break;
    case 1:
      sqlite3_result_text(context, row.content.data(), static_cast<int>(row.content.size()), SQLITE_STATIC);
      break;
    case 2:
      // The floats of a little-endian machine are the blob as it is.
      if constexpr (std::endian::native == std::endian::little) {
        sqlite3_result_blob(context, row.vector.data(), static_cast<int>(row.vector.size_bytes()), SQLITE_STATIC);
      } else {
        const std::vector<std::uint8_t> blob = embedding_blob(row.vector);
        sqlite3_result_blob(context, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      }
      break;
    default: text(*row.source_file); break;
  }
  return SQLITE_OK;
}
int held_rowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* rowid) {
  *rowid = static_cast<sqlite3_int64>(reinterpret_cast<HeldCursor*>(cursor)->at);
  return SQLITE_OK;
}

const sqlite3_module kHeldRowsModule = {
    0,        nullptr,     held_connect, held_best_index, held_disconnect, nullptr,   held_open,
    held_close, held_filter, held_next,  held_eof,        held_column,     held_rowid, nullptr,
    nullptr,  nullptr,     nullptr,      nullptr,         nullptr,         nullptr,   nullptr,
    nullptr,  nullptr,     nullptr};

constexpr const char* kReleaseHeldSql =
    "INSERT OR REPLACE INTO main.embeddings (chunk_id, entity_id, content, embedding, source_file, created_at) "
    "SELECT chunk_id, 'profile-default', content, embedding, source_file, CURRENT_TIMESTAMP FROM held_chunk_rows";

// Whether the connection shows the held rows, made so when it does not yet:
// the module is added once per connection (adding it again would drop the
// table its prepared statements use).
bool show_held_rows(Connection& conn) {
  if (conn.prepare_cached(kReleaseHeldSql).ok()) return true;
  if (sqlite3_create_module(conn.raw(), "held_chunk_rows", &kHeldRowsModule, nullptr) != SQLITE_OK) return false;
  return conn.prepare_cached(kReleaseHeldSql).ok();
}

}  // namespace

DbResult<HeldChunkRows> HeldChunkRows::open(Connection& conn) {
  if (held_on) return common::Err(insert_error("chunk rows are already held back on this thread"));
  if (!show_held_rows(conn)) return common::Err(insert_error("the held chunk rows cannot be shown to the connection"));
  held_on = conn.raw();
  held_terms.clear();
  held_rows.clear();
  return HeldChunkRows(conn);
}

HeldChunkRows::HeldChunkRows(HeldChunkRows&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), handle_(std::exchange(other.handle_, nullptr)) {}

HeldChunkRows::~HeldChunkRows() {
  if (handle_ && held_on == handle_) {
    held_on = nullptr;
    held_terms.clear();
    held_rows.clear();
  }
}

void HeldChunkRows::end_file(bool stored) {
  if (stored) {
    held_terms.keep_file();
  } else {
    held_terms.file.clear();
    held_rows.rows.resize(held_rows.file_start);
  }
  held_rows.file_start = held_rows.rows.size();
}

DbResult<void> HeldChunkRows::release() {
  if (!conn_) return {};
  // A file not ended (a caller that stores files without savepoints) is
  // kept.
  held_terms.keep_file();
  // In key order the inserts walk the terms' tree once from left to right.
  const std::vector<std::string_view> terms = held_terms.batch.take_sorted();
  auto statement = conn_->prepare_cached(kReleaseHeldSql);
  SqlResult<void> released =
      statement.ok() ? statement->run() : SqlResult<void>(common::Err(statement.error()));
  held_rows.clear();
  if (!released.ok()) {
    held_terms.clear();
    return common::Err(insert_error(released.error().message));
  }
  auto recorded = record_terms(*conn_, terms);
  held_terms.clear();  // the terms' lists outlive their views
  if (!recorded.ok()) return common::Err(insert_error(recorded.error().message));
  return {};
}

DbResult<std::unordered_set<std::string>> sources_with_chunk_rows(const std::string& db_path,
                                                                  const std::vector<std::string>& canonical_paths) {
  std::unordered_set<std::string> holding;
  if (canonical_paths.empty()) return holding;
  auto conn = crypto::open_encrypted(db_path);
  if (!conn.ok()) return common::Err(DbError::connection(conn.error().message));
  // A name that a JSON text cannot carry is counted as holding rows: that
  // costs its writer no more than the lookup it does anyway.
  common::Json paths = common::Json::array();
  for (const std::string& path : canonical_paths)
    if (common::is_valid_utf8(path))
      paths.push_back(path);
    else
      holding.insert(path);
  // The expression is the one the path index holds: one seek per path.
  auto stmt = conn->prepare_cached(
      "SELECT DISTINCT REPLACE(source_file, '\\', '/') FROM embeddings "
      "WHERE REPLACE(source_file, '\\', '/') IN (SELECT value FROM json_each(?1))");
  if (!stmt.ok()) return common::Err(insert_error(stmt.error().message));
  const std::string text = paths.dump();
  if (auto bound = stmt->bind(1, text); !bound.ok()) return common::Err(insert_error(bound.error().message));
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return common::Err(insert_error(row.error().message));
    if (!*row) break;
    auto source = stmt->text(0);
    if (!source.ok()) return common::Err(insert_error(source.error().message));
    holding.insert(std::move(*source));
  }
  return holding;
}

DbResult<std::size_t> store_embedded_chunks(const std::string& db_path, const std::string& file_path,
                                            const std::vector<std::string>& chunks,
                                            const std::vector<std::vector<float>>& vectors,
                                            const ChunkStoredNote& on_chunk, const std::vector<std::string>* terms,
                                            HeldChunks held_as, const std::vector<std::string>* ids) {
  const std::size_t n = std::min(chunks.size(), vectors.size());
  if (ids && ids->size() < n) ids = nullptr;
  if (n == 0) return std::size_t{0};
  auto conn = crypto::open_encrypted(db_path);
  if (!conn.ok()) return common::Err(DbError::connection(conn.error().message));
  const std::string canonical = canonical_file_path(file_path);
  // Checked before the write lock is taken: a table that cannot take rows
  // fails the file at once.
  static const std::vector<std::string> inserts = [] {
    std::vector<std::string> texts;
    for (std::size_t rows = 1; rows <= kRowsPerInsert; rows *= 2) texts.push_back(insert_rows_sql(rows));
    return texts;
  }();
  const std::string& full_insert = inserts.back();
  if (auto insert = conn->prepare_cached(full_insert); !insert.ok())
    return common::Err(insert_error(insert.error().message));
  std::unique_lock<std::mutex> turn(chunk_writer_turn(), std::defer_lock);
  if (!conn->in_transaction()) turn.lock();
  auto tx = Transaction::begin_immediate(*conn);
  if (!tx.ok()) return common::Err(insert_error(tx.error().message));
  // Held rows are copied to this thread's held rows, for release() to join
  // to the index; others go in runs of a power-of-two length, so that every
  // statement text is one of a few the handle keeps prepared: a file's last,
  // shorter statement would otherwise be compiled anew for every file.
  const bool held = held_on && held_on == conn->raw();
  const std::size_t held_before = held_rows.rows.size(), terms_before = held_terms.file.size();
  // A file is stored whole or not: a failure drops the rows and terms this
  // call held, and dropping `tx` rolls back those it wrote.
  const auto fail = [&](const std::string& message) {
    if (held) {
      held_rows.rows.resize(held_before);
      held_terms.file.resize(terms_before);
    }
    return common::Err(insert_error(message));
  };
  if (held) {
    held_rows.rows.reserve(held_before + n);
    const std::string* source = &held_rows.paths.emplace_back(canonical);
    const bool copied = held_as == HeldChunks::Copied;
    for (std::size_t i = 0; i < n; ++i) {
      if (on_chunk) on_chunk(i, n);
      const std::string_view text = copied ? held_rows.texts.emplace_back(chunks[i]) : std::string_view(chunks[i]);
      const std::span<const float> vector =
          copied ? std::span<const float>(held_rows.vectors.emplace_back(vectors[i])) : std::span<const float>(vectors[i]);
      const std::string_view id = !ids    ? std::string_view(held_rows.ids.emplace_back(chunk_id(chunks[i], canonical, i)))
                                  : copied ? std::string_view(held_rows.ids.emplace_back((*ids)[i]))
                                           : std::string_view((*ids)[i]);
      held_rows.rows.push_back(HeldRow{id, text, vector, source});
    }
  }
  for (std::size_t first = 0, rows = 0; !held && first < n; first += rows) {
    rows = std::bit_floor(std::min(kRowsPerInsert, n - first));
    const std::string_view sql = inserts[static_cast<std::size_t>(std::countr_zero(rows))];
    for (std::size_t i = first; i < first + rows; ++i) if (on_chunk) on_chunk(i, n);
    auto insert = conn->prepare_cached(sql);
    if (!insert.ok()) return fail(insert.error().message);
    auto inserted = SqlResult<void>{};
    for (std::size_t i = first; i < first + rows && inserted.ok(); ++i) {
      const int at = static_cast<int>(4 * (i - first));
      const std::vector<std::uint8_t> blob = embedding_blob(vectors[i]);
      inserted = ids ? insert->bind(at + 1, (*ids)[i]) : insert->bind(at + 1, chunk_id(chunks[i], canonical, i));
      if (inserted.ok()) inserted = insert->bind(at + 2, chunks[i]);
      if (inserted.ok()) inserted = insert->bind(at + 3, Blob{blob.data(), blob.size()});
      if (inserted.ok()) inserted = insert->bind(at + 4, canonical);
    }
    if (inserted.ok()) inserted = insert->run();
    if (!inserted.ok()) return fail(inserted.error().message);
  }
  // The new words go with the rows: a search for part of a word finds them.
  // Held rows keep theirs back with them, for the batch to record once.
  if (held) {
    if (terms && held_as == HeldChunks::Referenced) {
      held_terms.file.push_back(terms);
    } else if (terms) {
      held_terms.file.push_back(&held_terms.kept_here.emplace_back(*terms));
    } else {
      auto found = full_text_terms(*conn, chunks);
      if (!found.ok()) return fail(found.error().message);
      held_terms.file.push_back(&held_terms.kept_here.emplace_back(std::move(*found)));
    }
  } else if (auto recorded = terms ? record_terms(*conn, *terms) : record_chunk_terms(*conn, chunks);
             !recorded.ok()) {
    return fail(recorded.error().message);
  }
  if (auto committed = tx->commit(); !committed.ok()) return fail(committed.error().message);
  return n;
}

}  // namespace db
