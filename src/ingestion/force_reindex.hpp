// Rebuilding one file's chunks at once, for the agent tools: the file's
// chunks and file-cache entry are dropped and the file is processed on the
// caller's thread. It emits no event, writes no file-cache entry and runs
// outside the watcher's one-at-a-time guard, so the watcher still sees the
// file as changed and processes it once more through its usual path.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.hpp"
#include "ingestion/chunking.hpp"
#include "ingestion/extract/tabular_error.hpp"

namespace ingestion {

// The number of chunks stored; "File does not exist on disk" (document
// extraction) when the path is not a regular file (links followed), "Cannot
// clear embeddings: {}" or "Cannot clear file cache: {}" (embedding), or the
// processing's own error. `embed` defaults to the shared sentence embedder.
common::Result<std::size_t, IngestionError> force_reindex_file(const std::string& path, const std::string& db_path,
                                                               const ChunkEmbedder& embed = {});

}  // namespace ingestion
