/*
 * Hands a file's chunks and vectors to the database layer and translates its outcome into
 * ingestion's result type. embed_and_store_chunks computes the vectors first, then takes the same
 * path with the default terms, holding and ids.
 */
#include "ingestion/chunk_storage.hpp"

#include <fmt/format.h>

#include "db/chunk_rows.hpp"

namespace ingestion {

common::Result<std::size_t, IngestionError> store_file_chunks(const std::string& db_path, const std::string& file_path,
                                                              const std::vector<std::string>& chunks,
                                                              const std::vector<std::vector<float>>& vectors,
                                                              const ProgressReporter& progress,
                                                              const std::vector<std::string>* terms,
                                                              db::HeldChunks held_as,
                                                              const std::vector<std::string>* ids) {
  // The callback holds progress by reference, so it is valid only during this call.
  const db::ChunkStoredNote on_chunk = [&progress](std::size_t index, std::size_t count) {
    report_chunk_progress(progress, index, count);
  };
  auto stored = db::store_embedded_chunks(db_path, file_path, chunks, vectors, on_chunk, terms, held_as, ids);
  if (stored) return *stored;
  // Only the Connection kind is worded as a failure to open; every other kind reads as a failed
  // insert.
  const bool opening = stored.error().kind() == db::DbError::Kind::Connection;
  return common::Err(IngestionError::embedding(
      fmt::format("{}: {}", opening ? "Cannot open database for chunk storage" : "Cannot insert chunk",
                  stored.error().text())));
}

common::Result<std::size_t, IngestionError> embed_and_store_chunks(const std::string& db_path,
                                                                   const std::string& file_path,
                                                                   const std::vector<std::string>& chunks,
                                                                   const ProgressReporter& progress,
                                                                   const ChunkEmbedder& embed) {
  // No chunks means success with 0, before the embedder or the database is touched.
  if (chunks.empty()) return std::size_t{0};
  const auto vectors = embed_chunks(file_path, chunks, embed);
  // vectors may be shorter than chunks: 2500 chunks give 2000 vectors, where vector i belongs to
  // chunk i.
  return store_file_chunks(db_path, file_path, chunks, vectors, progress);
}

}  // namespace ingestion
