// The chunk store: the `embeddings` table (one row per chunk of an indexed
// file, ascending rowid = reading order) and its full-text index.
#pragma once

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

// Adds to `embeddings_fts` every chunk the index lacks, on the caller's
// connection. Counts only: an index with as many entries as rows is left
// alone, and stale entries are never removed here.
DbResult<void> ensure_embeddings_fts_populated(Connection& conn);

}  // namespace db
