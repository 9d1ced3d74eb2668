// The text columns of the chunk rows searches have read, kept in memory per
// database so that the next search finding the same chunks does not read
// (and decrypt) their pages again.
//
// Entries hold for one change key (see vector_index.hpp): every write to
// `embeddings` moves the key. A search at a later key first brings the
// database's entries to it, dropping the rows the change log names as written
// since (all of them when it cannot say). A row is only ever stored as read
// inside a search's read transaction at the key it is stored under, so a
// lookup at that key gives what reading the row would give. The whole cache holds at most
// kSearchRowCacheBytes of text; a database's entries are dropped together
// when adding one would pass it.
//
// Thread-safe; rows are immutable once stored and shared by readers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/search_hit.hpp"
#include "db/vector_index.hpp"

namespace db {

inline constexpr std::size_t kSearchRowCacheBytes = std::size_t{48} << 20;

struct CachedChunkRow {
  std::string chunk_id, content;
  std::optional<std::string> source_file;
  std::string created_at;
  // What a hit shows of the source file (search_hit.hpp), set with it.
  std::optional<std::string> title, document_type;
};

// The row as read, with its file's title and document type worked out.
CachedChunkRow cached_row_of(std::string chunk_id, std::string content, std::optional<std::string> source_file,
                             std::string created_at);
// The row's hit (without date_modified, as undated_search_hit).
SearchHit cached_row_hit(const CachedChunkRow& row, std::string_view search_type, std::int64_t rowid);

// The kept rows of these row ids, in their order (null where a row is not
// kept), looked up together.
std::vector<std::shared_ptr<const CachedChunkRow>> cached_chunk_rows(const EmbeddingsChangeKey& key,
                                                                     std::span<const std::int64_t> rowids);
void remember_chunk_row(const EmbeddingsChangeKey& key, std::int64_t rowid, CachedChunkRow row);
// Brings the kept rows of the key's database to `key`, reading the change log
// on `conn` (the caller's read transaction at that key).
void follow_chunk_rows(Connection& conn, const EmbeddingsChangeKey& key);

// Forgets every row (tests and benchmarks measure cold reads).
void clear_search_row_cache();

}  // namespace db
