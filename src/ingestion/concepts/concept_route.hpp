// A concept file through processing: its entity is upserted (which may write
// the file back), its body is chunked and stored, each body link becomes a
// relationship from the concept, and the file is linked to the profile. The
// mirror file of a task or an outcome gets no entity of its own: its body is
// indexed and its links start at the record's entity.
// Runs on the caller's thread; every storage call opens its own connection.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.hpp"
#include "ingestion/chunking.hpp"
#include "ingestion/extract/tabular_error.hpp"
#include "ingestion/progress.hpp"

namespace ingestion {

// The number of body chunks stored, or: the parse failure ("OKF parsing
// failed: ..."), a failed entity upsert other than the refusal of the
// reserved profile id, or the chunk storage error.
common::Result<std::size_t, IngestionError> process_okf_document(const std::string& file_path,
                                                                 const std::string& db_path,
                                                                 const ProgressReporter& progress,
                                                                 const ChunkEmbedder& embed = {});

}  // namespace ingestion
