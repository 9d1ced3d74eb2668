/*
 * Drops what is stored for one file and processes it anew: disk check, chunk removal, cache
 * removal, processing, with the first failure ending the run.
 */
#include "ingestion/force_reindex.hpp"

#include <filesystem>
#include <system_error>

#include "db/chunk_store.hpp"
#include "db/file_cache.hpp"
#include "ingestion/pipeline.hpp"

namespace ingestion {

common::Result<std::size_t, IngestionError> force_reindex_file(const std::string& path, const std::string& db_path,
                                                               const ChunkEmbedder& embed) {
  std::error_code ec;
  // Testing before the deletes keeps the stored chunks when the path is wrong. With `ec` passed, a
  // failed lookup gives false instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec))
    return common::Err(IngestionError::document_extraction(path, "File does not exist on disk"));
  if (auto cleared = db::delete_file_embeddings(db_path, path); !cleared)
    return common::Err(IngestionError::embedding("Cannot clear embeddings: " + cleared.error().display()));
  if (auto cleared = db::remove_file_cache(db_path, path); !cleared)
    return common::Err(IngestionError::embedding("Cannot clear file cache: " + cleared.error().display()));
  return process_document_inner(path, db_path, nullptr, embed);
}

}  // namespace ingestion
