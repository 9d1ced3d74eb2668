// The rows of the document index (table `embeddings`): one per chunk of a
// file, its id, text, stored vector and canonical path, written with
// "INSERT OR REPLACE" in chunk order, the chunk's words in the vocabulary
// with it (chunk_terms.hpp).
//
// Thread-safety: store_embedded_chunks may be called from any thread; the
// rows a thread holds back (HeldChunkRows) are that thread's own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

// The identifier of the chunk at `position` of the file: lower-case hex of
// SHA-256 over the chunk text, the canonical path and the decimal position.
std::string chunk_id(std::string_view chunk, std::string_view canonical_path, std::size_t position);

// Called with the position of each chunk about to be stored and the count.
using ChunkStoredNote = std::function<void(std::size_t index, std::size_t count)>;

// What rows held back (HeldChunkRows) keep of the chunks, vectors, terms
// and ids: a copy, or only where they lie, for a caller that keeps them
// unchanged until the held rows are released or dropped.
enum class HeldChunks { Copied, Referenced };

// Stores the first vectors.size() chunks with their vectors as the file's
// rows, in one transaction (a savepoint of the caller's unit of work when
// there is one): all of them or none, their words in the vocabulary with
// them (`terms` when the caller found them already), each under its id
// (`ids`, one per chunk, when the caller made them already: chunk_id of
// each). Returns the number stored. A database that cannot be opened fails with a Connection error,
// a row that cannot be written with a Query error (the database's words).
DbResult<std::size_t> store_embedded_chunks(const std::string& db_path, const std::string& file_path,
                                            const std::vector<std::string>& chunks,
                                            const std::vector<std::vector<float>>& vectors,
                                            const ChunkStoredNote& on_chunk = {},
                                            const std::vector<std::string>* terms = nullptr,
                                            HeldChunks held_as = HeldChunks::Copied,
                                            const std::vector<std::string>* ids = nullptr);

// Which of the canonical paths have chunk rows in the document index (as
// written: rows held back and not yet released are not there), in one
// statement for them all. A writer that holds the write lock from this
// answer to its stores can skip removing the earlier rows of a path that
// has none.
DbResult<std::unordered_set<std::string>> sources_with_chunk_rows(const std::string& db_path,
                                                                  const std::vector<std::string>& canonical_paths);

// While one is open on a thread, the chunk rows store_embedded_chunks writes
// through that very connection wait in memory and join the document index
// when release() runs, in one statement, in the order they were stored. The
// batch writer opens one per transaction: the full-text index then takes
// the words of the whole batch in one pass, where a row written per file
// made it write out a segment per file (at every later statement of the
// transaction) and merge them again. A file ended as not stored (its
// savepoint rolled back) drops its held rows; a transaction rolled back
// before release() leaves nothing of them.
class HeldChunkRows {
 public:
  // `conn` must be the connection of the unit of work the rows are written
  // in, and outlive every call of release().
  static DbResult<HeldChunkRows> open(Connection& conn);
  HeldChunkRows(HeldChunkRows&& other) noexcept;
  HeldChunkRows& operator=(HeldChunkRows&&) = delete;
  ~HeldChunkRows();
  // Ends the file being stored: the rows and vocabulary terms held since
  // the last call join the index with the batch at release() when it was
  // stored, and are dropped (as its rolled-back savepoint drops its other
  // rows) when not.
  void end_file(bool stored);
  // The held rows into the document index, and their terms, each once, into
  // the vocabulary; none are held afterwards.
  DbResult<void> release();

 private:
  explicit HeldChunkRows(Connection& conn) : conn_(&conn), handle_(conn.raw()) {}
  Connection* conn_;
  sqlite3* handle_;  // the unit's connection may be gone (committed) before this object
};

}  // namespace db
