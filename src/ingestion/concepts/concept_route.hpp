// A concept file through processing: its entity is upserted (which may write
// the file back), its body is chunked and stored, each body link becomes a
// relationship from the concept, and the file is linked to the profile. The
// mirror file of a task or an outcome gets no entity of its own: its body is
// indexed and its links start at the record's entity.
// Runs on the caller's thread; every storage call opens its own connection.
// prepare_okf_document does the reading and the embedding (no writes), so
// that a writer's transaction only stores.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "ingestion/chunking.hpp"
#include "ingestion/extract/tabular_error.hpp"
#include "ingestion/concepts/okf_document.hpp"
#include "ingestion/progress.hpp"

namespace ingestion {

// A concept file parsed, its body chunked and embedded.
struct PreparedConcept {
  okf_sync::OkfDocument document;
  std::vector<std::string> chunks;
  std::vector<std::vector<float>> vectors;
};

// The parse failure ("OKF parsing failed: ...") or the prepared file.
common::Result<PreparedConcept, IngestionError> prepare_okf_document(const std::string& file_path,
                                                                    const std::string& db_path,
                                                                    const ProgressReporter& progress,
                                                                    const ChunkEmbedder& embed = {});

// The writes of a prepared concept file: the number of body chunks stored,
// or a failed entity upsert other than the refusal of the reserved profile
// id, or the chunk storage error.
common::Result<std::size_t, IngestionError> store_okf_document(const std::string& file_path,
                                                               const PreparedConcept& prepared,
                                                               const std::string& db_path,
                                                               const ProgressReporter& progress);

// Both, one after the other.
common::Result<std::size_t, IngestionError> process_okf_document(const std::string& file_path,
                                                                 const std::string& db_path,
                                                                 const ProgressReporter& progress,
                                                                 const ChunkEmbedder& embed = {});

}  // namespace ingestion
