// A file's chunks into the document index (db/chunk_rows.hpp) as ingestion
// stores them: the file's progress every third chunk, a failure in
// ingestion's words.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "db/chunk_rows.hpp"
#include "ingestion/chunking.hpp"
#include "ingestion/extract/tabular_error.hpp"
#include "ingestion/progress.hpp"

namespace ingestion {

// db::store_embedded_chunks; its failure as "Cannot open database for
// chunk storage: {}" or "Cannot insert chunk: {}".
common::Result<std::size_t, IngestionError> store_file_chunks(const std::string& db_path, const std::string& file_path,
                                                              const std::vector<std::string>& chunks,
                                                              const std::vector<std::vector<float>>& vectors,
                                                              const ProgressReporter& progress,
                                                              const std::vector<std::string>* terms = nullptr,
                                                              db::HeldChunks held_as = db::HeldChunks::Copied,
                                                              const std::vector<std::string>* ids = nullptr);

// embed_chunks, then store_file_chunks.
common::Result<std::size_t, IngestionError> embed_and_store_chunks(
    const std::string& db_path, const std::string& file_path, const std::vector<std::string>& chunks,
    const ProgressReporter& progress, const ChunkEmbedder& embed = {});

}  // namespace ingestion
