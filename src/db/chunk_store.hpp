// The chunk store: the `embeddings` table (one row per chunk of an indexed
// file, ascending rowid = reading order) and its full-text index.
//
// Readers by name go through the source-file matching (every stored variant
// of the one file meant); the has/delete pair compares the canonical path
// with the stored text as is and with its "\" turned into "/", through an
// index. Each call that takes a database path takes a pooled connection (the
// thread's unit of work's, when one is open).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

// One page of a file's chunks and the file's total chunk count. Chunk
// objects: {chunk_id, content, source_file, created_at}, all texts.
struct DocumentChunks {
  std::vector<common::Json> chunks;
  std::int64_t total = 0;
};

// The chunks of the one file `name` designates, in stored order from
// `offset`, at most `limit` (SQLite's rules: a negative limit is no limit).
// No match gives an empty page and total 0; an ambiguous name fails with
// "Multiple files match '{}': {}".
DbResult<DocumentChunks> get_document_chunks(const std::string& db_path, std::string_view name,
                                             std::int64_t offset, std::int64_t limit);

DbResult<bool> file_has_embeddings(const std::string& db_path, std::string_view file_path);
DbResult<bool> file_has_embeddings(Connection& conn, std::string_view file_path);

// The indexed files, one object per distinct stored source_file, newest
// indexing first and then by path (one order, so that a page can follow
// another): {path, chunks_count, added_at, provenance, likely_generated}.
DbResult<std::vector<common::Json>> list_ingested_files(const std::string& db_path);

// The listing narrowed to files whose path holds every word of the query
// (lower-cased, "\" read as "/", unescaped LIKE); a blank query lists all.
DbResult<std::vector<common::Json>> search_ingested_files(const std::string& db_path,
                                                          std::string_view query);

// Drops every chunk of the file (the delete trigger updates the index).
DbResult<void> delete_file_embeddings(const std::string& db_path, std::string_view file_path);

// Adds to `embeddings_fts` every chunk the index lacks, on the caller's
// connection. Counts only: an index with as many entries as rows is left
// alone, and stale entries are never removed here.
DbResult<void> ensure_embeddings_fts_populated(Connection& conn);

// How much text `embeddings_fts` gathers in memory within a transaction
// before it writes it out as a new segment of the index.
inline constexpr std::int64_t kFullTextWriteBuffer = std::int64_t{16} << 20;
// Sets it in the index's own settings unless it is set already.
DbResult<void> ensure_full_text_write_buffer(Connection& conn);

// "?,?,...,?" with `count` placeholders.
std::string sql_placeholders(std::size_t count);

}  // namespace db
