// The stored files by path, each with its first chunk's row id, kept in
// memory per database: the file-name step of a person-name query ("the
// first chunk of each file whose lower-cased path is LIKE '%word%'") then
// tests each path once in memory, instead of walking the path index, which
// on a large vault is thousands of pages to read and decrypt at each search.
//
// Kept for one change key (vector_index.hpp); a later key is followed by
// the rows the change log names (only the files they were or are the first
// of, or now belong to, are looked up again), else read again. A database
// where a path is not text is not kept.
//
// Process-wide, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "db/vector_index.hpp"

namespace db {

struct FirstChunkOfFile {
  std::string source_file;
  std::int64_t rowid;
};

// The files whose path, ASCII lower-cased, holds `word`, in path order
// (bytes), read inside a search's read transaction at `key`; none when
// this cannot answer exactly as LOWER(source_file) LIKE '%word%' would: a
// word with a wildcard of LIKE or a byte outside ASCII, or paths not kept
// (loaded then by the background worker of `db_path`).
std::optional<std::vector<FirstChunkOfFile>> files_whose_path_holds(Connection& conn,
                                                                     const EmbeddingsChangeKey& key,
                                                                     const std::string& db_path,
                                                                     std::string_view word);

// Forgets every kept list (tests and benchmarks measure cold reads).
void clear_file_names();

}  // namespace db
