// Cutting an extracted text into chunks of whole words and storing each
// chunk, with its embedding, as one row of the document index.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "db/sqlite.hpp"
#include "ingestion/extract/tabular_error.hpp"
#include "ingestion/progress.hpp"

namespace ingestion {

inline constexpr std::size_t kLongParagraphWords = 150;
inline constexpr std::size_t kChunkWords = 100;
inline constexpr std::size_t kLongParagraphPieceWords = 80;
inline constexpr std::size_t kMaxChunksPerFile = 2000;
// No chunk is longer than this many bytes, whatever its words: a text
// without white space (a run of one letter, a part of a document written
// as one word) is still cut into pieces the embedder and the index can take.
inline constexpr std::size_t kMaxChunkBytes = 4000;

// The chunks of `text` in text order: paragraphs (pieces between "\n\n",
// trimmed) are packed into chunks of at most 100 words; a paragraph of more
// than 150 words is cut into pieces of 80. Words are joined by one space.
// A chunk over kMaxChunkBytes is then cut as cap_chunk_sizes cuts it.
std::vector<std::string> chunk_text(std::string_view text);

// Every chunk over kMaxChunkBytes cut into consecutive pieces of at most
// that many bytes: after the last space or line end that leaves a piece of
// at most that size (the break itself dropped), or, in a word longer than
// that, at the last character boundary within it. Shorter chunks, and the
// order of all, stay as they are.
std::vector<std::string> cap_chunk_sizes(std::vector<std::string> chunks);

// The identifier of the chunk at `position` of the file: lower-case hex of
// SHA-256 over the chunk text, the canonical path and the decimal position.
std::string chunk_id(std::string_view chunk, std::string_view canonical_path, std::size_t position);

using ChunkEmbedder = std::function<std::vector<float>(std::string_view)>;

// The vectors of the first 2000 chunks (warning on the console when there
// are more), computed in batches: the encoder is far faster on a batch than
// on one text at a time and gives each text the same vector either way.
// `embed` defaults to the shared sentence embedder. Touches no database.
std::vector<std::vector<float>> embed_chunks(const std::string& file_path, const std::vector<std::string>& chunks,
                                             const ChunkEmbedder& embed = {});

// Stores the first vectors.size() chunks with their vectors as the file's
// rows, in one transaction (a savepoint of the caller's unit of work when
// there is one): all of them or none, their words in the vocabulary with
// them (`terms` when the caller found them already). Returns the number
// stored.
common::Result<std::size_t, IngestionError> store_embedded_chunks(const std::string& db_path,
                                                                  const std::string& file_path,
                                                                  const std::vector<std::string>& chunks,
                                                                  const std::vector<std::vector<float>>& vectors,
                                                                  const ProgressReporter& progress,
                                                                  const std::vector<std::string>* terms = nullptr);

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
  static common::Result<HeldChunkRows, IngestionError> open(db::Connection& conn);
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
  common::Result<void, IngestionError> release();

 private:
  explicit HeldChunkRows(db::Connection& conn) : conn_(&conn), handle_(conn.raw()) {}
  db::Connection* conn_;
  sqlite3* handle_;  // the unit's connection may be gone (committed) before this object
};

// embed_chunks, then store_embedded_chunks.
common::Result<std::size_t, IngestionError> embed_and_store_chunks(
    const std::string& db_path, const std::string& file_path, const std::vector<std::string>& chunks,
    const ProgressReporter& progress, const ChunkEmbedder& embed = {});

}  // namespace ingestion
