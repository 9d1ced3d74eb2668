// Where a chunk sits in its file and the chunks around it. A file's chunks
// are its rows in rowid (reading) order: a chunk's position is the number of
// the file's rows before it. A file named by a user or an agent covers all
// its stored variants together; a search hit already names the one stored
// source file of its chunk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/search_hit.hpp"
#include "db/sqlite.hpp"

namespace db {

struct ChunkPosition {
  std::uint64_t position = 0;
  std::uint64_t total = 0;
  bool operator==(const ChunkPosition&) const = default;
};

// The window of chunks around one chunk: the chunk objects in reading order,
// the file's total, the index of the first chunk shown and of the asked one.
struct ChunkWindow {
  std::vector<common::Json> chunks;
  std::int64_t total = 0;
  std::uint64_t start = 0;
  std::uint64_t position = 0;
};

// No value when the variants are empty or no row of theirs has the id.
DbResult<std::optional<ChunkPosition>> chunk_position_in(Connection& conn,
                                                         const std::vector<std::string>& variants,
                                                         std::string_view chunk_id);

// The positions of a page of search hits, by chunk id, each counted in the
// hit's own source file, from one snapshot of the database. Hits without a
// source file and those whose chunk is gone or now belongs to another file
// are left out. Never fails (a failed read leaves out every position).
std::map<std::string, ChunkPosition> chunk_positions(const std::string& db_path, std::span<const SearchHit> page);
std::map<std::string, ChunkPosition> chunk_positions(Connection& conn, std::span<const SearchHit> page);
// The same, `conn` being a connection to `db_path`: positions read at one
// change key of the database (vector_index.hpp) are kept in memory for the
// next page at that key, so a page of hits already located costs no read.
// Nothing is kept or used inside a transaction of the caller.
std::map<std::string, ChunkPosition> chunk_positions(Connection& conn, const std::string& db_path,
                                                     std::span<const SearchHit> page);

// The stored source_file of a chunk; no value for an unknown chunk or NULL.
DbResult<std::optional<std::string>> chunk_source_file(const std::string& db_path, std::string_view chunk_id);

// Up to `before` chunks before the asked one, it, and up to `after` after.
// A source matching no file gives an empty window; a chunk of another file
// fails with "chunk '{}' is not part of '{}'; ...".
DbResult<ChunkWindow> get_chunks_around(const std::string& db_path, std::string_view source,
                                        std::string_view chunk_id, std::uint64_t before,
                                        std::uint64_t after);

}  // namespace db
