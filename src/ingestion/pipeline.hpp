// One file of the vault becomes searchable: its text is extracted by kind,
// cut into chunks, embedded and stored; the tables of tabular files go to
// the structured-table store as well.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "ingestion/chunking.hpp"
#include "ingestion/concepts/concept_route.hpp"
#include "ingestion/extract/tabular.hpp"
#include "ingestion/extract/tabular_error.hpp"
#include "ingestion/progress.hpp"
#include "ingestion/semantic/semantic_stage.hpp"

namespace ingestion {

// The file's extension as the extractor choice reads it: after the last dot
// of the file name, valid UTF-8 only, lower-cased; empty when there is none.
std::string document_extension(std::string_view path);

// A file made ready for storage: everything its rows need, computed
// without writing to the database, so that several files can be prepared
// side by side ahead of the one writer.
struct PreparedDocument {
  std::string file_path;
  // Markdown with front matter: stored by the concept route, its body
  // parsed, chunked and embedded here (`okf`).
  bool concept_file = false;
  std::optional<PreparedConcept> okf;
  std::string text;  // the extracted text, for a semantic stage not planned here
  std::vector<std::string> chunks;
  std::vector<std::vector<float>> vectors;  // of the first chunks (at most 2000)
  // The chunks' words as the full-text index keeps them, found here so the
  // writer only stores them; none when they could not be found here (the
  // writer then finds them itself).
  std::optional<std::vector<std::string>> terms;
  // The stored chunks' ids (db::chunk_id), made here for the same reason.
  std::vector<std::string> chunk_ids;
  std::optional<std::vector<TabularSheet>> sheets;
  // What the semantic stage found in the text, ready to be written.
  std::optional<SemanticPlan> semantic;
};

// Extracts, chunks and embeds the file, and plans its semantic stage (which
// only reads the database). No chunks (nothing extractable) is
// a prepared document without chunks, not an error.
common::Result<PreparedDocument, IngestionError> prepare_document(const std::string& file_path,
                                                                  const std::string& db_path,
                                                                  const ProgressReporter& progress,
                                                                  const ChunkEmbedder& embed = {});

// Writes the prepared file's chunks and tables (a concept file: its whole
// route) through `db_path`, inside the caller's unit of work when there is
// one. Returns the number of chunks stored. Deletes nothing. Rows held back
// on this thread (db::HeldChunkRows) point at the document's chunks and
// vectors: the document must stay as it is until they are released.
common::Result<std::size_t, IngestionError> store_prepared_document(const PreparedDocument& document,
                                                                    const std::string& db_path,
                                                                    const ProgressReporter& progress,
                                                                    const ChunkEmbedder& embed = {});

// The console's "Processed N chunks" line of a file whose rows are stored:
// said once they are committed, never for rows that may yet roll back.
void report_stored_document(const PreparedDocument& document, std::size_t chunks);
// That line's text, empty when there is none to say.
std::string stored_document_line(const PreparedDocument& document, std::size_t chunks);

// What follows a stored file: the semantic stage's writes for a file with
// chunks (concept files have had theirs), inside the caller's unit of work
// when there is one. Never fails.
void finish_stored_document(const PreparedDocument& document, std::size_t chunks, const std::string& db_path,
                            const ProgressReporter& progress);

// Processes one file: prepare, store in one transaction, finish. Returns the
// number of chunks stored (0 when the file had no extractable content), or
// the extraction or storage error. Deletes nothing: removing an earlier
// version's chunks is the caller's work. `embed` defaults to the shared
// sentence embedder.
common::Result<std::size_t, IngestionError> process_document_inner(const std::string& file_path,
                                                                   const std::string& db_path,
                                                                   const ProgressReporter& progress,
                                                                   const ChunkEmbedder& embed = {});

}  // namespace ingestion
