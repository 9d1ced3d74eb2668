// One file of the vault becomes searchable: its text is extracted by kind,
// cut into chunks, embedded and stored; the tables of tabular files go to
// the structured-table store as well.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "ingestion/chunking.hpp"
#include "ingestion/extract/tabular_error.hpp"
#include "ingestion/progress.hpp"

namespace ingestion {

// The file's extension as the extractor choice reads it: after the last dot
// of the file name, valid UTF-8 only, lower-cased; empty when there is none.
std::string document_extension(std::string_view path);

// Processes one file. Returns the number of chunks stored (0 when the file
// had no extractable content), or the extraction or storage error. Deletes
// nothing: removing an earlier version's chunks is the caller's work.
// `embed` defaults to the shared sentence embedder.
common::Result<std::size_t, IngestionError> process_document_inner(const std::string& file_path,
                                                                   const std::string& db_path,
                                                                   const ProgressReporter& progress,
                                                                   const ChunkEmbedder& embed = {});

}  // namespace ingestion
