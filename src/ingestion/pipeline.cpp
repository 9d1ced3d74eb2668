#include "ingestion/pipeline.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/chunk_rows.hpp"
#include "db/chunk_terms.hpp"
#include "db/connection_pool.hpp"
#include "db/crypto.hpp"
#include "db/structured_tables.hpp"
#include "db/entity_upsert_hook.hpp"
#include "ingestion/chunk_storage.hpp"
#include "ingestion/concepts/concept_route.hpp"
#include "ingestion/concepts/frontmatter_yaml.hpp"
#include "ingestion/extract/html_file.hpp"
#include "ingestion/extract/markup.hpp"
#include "ingestion/extract/pdf.hpp"
#include "ingestion/extract/tabular.hpp"
#include "ingestion/extract/text.hpp"
#include "ingestion/extract/zip_documents.hpp"
#include "ingestion/index_status.hpp"
#include "ingestion/okf_frontmatter.hpp"
#include "ingestion/okf_sync.hpp"
#include "ingestion/semantic/semantic_stage.hpp"
#include "ingestion/transcription/media.hpp"

namespace ingestion {

namespace {

constexpr std::string_view kStubSentence =
    "The file is indexed with a metadata stub so it remains searchable by filename.";

constexpr std::array<std::string_view, 9> kStubKinds = {"pdf", "xls", "odt", "ods", "odp",
                                                        "csv", "pptx", "docx", "xlsx"};

// Old binary office formats have no text extractor; their bytes are never
// text, so they get the stub the way an empty extraction does.
constexpr std::array<std::string_view, 2> kBinaryOfficeKinds = {"doc", "ppt"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view ext) {
  for (auto item : list) {
    if (item == ext) return true;
  }
  return false;
}

// Only front matter with a type makes a concept file; a note whose front
// matter holds just a title, tags or a date is ordinary Markdown, indexed
// whole with its front matter.
bool names_a_concept(std::string_view text) {
  if (!okf_sync::opens_with_front_matter(text)) return false;
  auto split = okf_sync::split_frontmatter(text);
  return split.ok() && okf_sync::front_matter_names_type(split->first);
}

struct Extracted {
  std::string text;
  std::optional<std::vector<TabularSheet>> sheets;
  bool binary = false;  // the bytes were not text and were set aside
};

using Extraction = common::Result<Extracted, IngestionError>;

// Text-like content with NUL bytes is a binary file under a text name: its
// bytes would index as noise, so it counts as nothing extracted.
Extracted text_or_nothing(std::string text) {
  if (text.find('\0') != std::string::npos) return Extracted{{}, std::nullopt, true};
  return Extracted{std::move(text), std::nullopt, false};
}

Extraction read_plain(const std::string& path) {
  auto text = read_text_lossy(path);
  if (!text.ok()) return common::Err(std::move(text).error());
  return text_or_nothing(std::move(text).value());
}

Extraction read_and_convert(const std::string& path, std::string (*convert)(std::string_view)) {
  auto text = read_text_lossy(path);
  if (!text.ok()) return common::Err(std::move(text).error());
  return Extracted{convert(*text), std::nullopt, false};
}

Extraction extract_pdf(const std::string& path) {
  common::log_detail("Extracting PDF text with poppler: {}", path);
  auto text = extract_pdf_text(path);
  if (text.ok()) return Extracted{std::move(text).value(), std::nullopt, false};
  // A file that does not open as a PDF at all fails as a broken workbook
  // does, so the user hears of it instead of finding a stub among the files.
  if (text.error().unreadable)
    return common::Err(IngestionError::document_extraction(path, "Not a readable PDF: " + text.error().reason));
  common::log_error("PDF extraction failed for {}: {}. Falling back to metadata extraction.", path,
                    text.error().reason);
  return Extracted{fmt::format("Scanned or Unreadable PDF Document: {}\nThis document was ingested but its text "
                               "layout could not be parsed automatically. (Error: {})",
                               stub_file_name(path), text.error().reason),
                   std::nullopt, false};
}

Extraction tabular(common::Result<std::vector<TabularSheet>, IngestionError> sheets, std::string_view prefix) {
  if (!sheets.ok()) return common::Err(std::move(sheets).error());
  std::string text = std::string(prefix) + render_tabular_sheets_as_text(*sheets);
  return Extracted{std::move(text), std::move(sheets).value(), false};
}

// A CSV file is read record by record, but every field of it is held as a
// cell and again as text: over the cap it gets the size stub, as text does.
Extraction extract_csv(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t length = std::filesystem::file_size(path, ec);
  if (!ec)
    if (auto stub = oversize_stub(path, length)) return Extracted{std::move(*stub), std::nullopt, false};
  return tabular(tabular_sheets_from_csv(path), "");
}

// A media file's text is its transcript. The speech model and the programs
// it needs live under the folder that holds the database.
Extraction transcribe(const std::string& path, const std::string& db_path, const ProgressReporter& progress) {
  report_progress(progress, "Preparing audio/video transcription...");
  const std::filesystem::path db{db_path};
  const std::filesystem::path base =
      db.empty() || !db.has_relative_path() ? std::filesystem::path(".") : db.parent_path();
  auto transcript = transcription::transcribe_media_file(path, base, progress);
  if (!transcript.ok()) return common::Err(IngestionError::document_extraction(path, std::move(transcript).error()));
  return Extracted{std::move(transcript).value(), std::nullopt, false};
}

// Extracted text of a ZIP-based document.
Extraction document_text(DocumentText text) {
  if (!text.ok()) return common::Err(std::move(text).error());
  return Extracted{std::move(text).value(), std::nullopt, false};
}

Extraction extract_by_kind(const std::string& path, const std::string& ext, const std::string& db_path,
                           const ProgressReporter& progress) {
  if (ext == "pdf") return extract_pdf(path);
  if (ext == "docx") return document_text(extract_docx(path));
  if (ext == "pptx") return document_text(extract_pptx(path));
  if (ext == "odt") return document_text(extract_odt(path));
  if (ext == "odp") return document_text(extract_odp(path));
  if (ext == "epub" || ext == "mobi") return document_text(extract_epub(path));
  if (ext == "rtf") return read_and_convert(path, strip_rtf);
  if (ext == "xls") return tabular(extract_xls(path), "Spreadsheet content: ");
  if (ext == "xlsx") return tabular(extract_xlsx(path), "Spreadsheet content: ");
  if (ext == "ods") return tabular(extract_ods(path), "Spreadsheet content: ");
  if (ext == "csv") return extract_csv(path);
  if (ext == "htm" || ext == "html" || ext == "xhtml") {
    common::log_detail("Extracting HTML file: {}", path);
    auto text = extract_html_file(path);
    if (!text.ok()) return common::Err(std::move(text).error());
    return Extracted{std::move(text).value(), std::nullopt, false};
  }
  if (ext == "xml") return read_and_convert(path, extract_text_from_xml_document);
  if (transcription::is_media_extension(ext)) return transcribe(path, db_path, progress);
  return read_plain(path);
}

}  // namespace

std::string document_extension(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  std::string ext = p.filename().extension().string();
  if (ext.size() < 2) return {};
  ext.erase(0, 1);
  if (!common::is_valid_utf8(ext)) return {};
  return common::to_lower(ext);
}

common::Result<PreparedDocument, IngestionError> prepare_document(const std::string& file_path,
                                                                  const std::string& db_path,
                                                                  const ProgressReporter& progress,
                                                                  const ChunkEmbedder& embed) {
  PreparedDocument document;
  document.file_path = file_path;
  const std::string ext = document_extension(file_path);
  std::optional<std::string> note;  // a Markdown file's text, read once
  if (ext == "md") {
    auto text = read_text_lossy(file_path);
    if (text.ok() && names_a_concept(*text)) {
      document.concept_file = true;
      auto prepared = prepare_okf_document(file_path, db_path, progress, embed);
      if (!prepared.ok()) return common::Err(std::move(prepared).error());
      document.okf = std::move(prepared).value();
      return document;
    }
    if (text.ok()) note = std::move(text).value();
  }
  auto extracted = note ? Extraction(text_or_nothing(std::move(*note))) : extract_by_kind(file_path, ext, db_path, progress);
  if (!extracted.ok()) return common::Err(std::move(extracted).error());
  Extracted content = std::move(extracted).value();

  if (is_unreadable_stub(content.text)) note_left_out(LeftOut::Unreadable, file_path);
  if (common::trim(content.text).empty()) {
    common::log_detail("Warning: No content extracted from {}", file_path);
    bool stub = one_of(kStubKinds, ext) || (content.binary && one_of(kBinaryOfficeKinds, ext));
    if (!stub) return document;
    content.text = metadata_stub(file_path, kStubSentence);
  }
  report_progress(progress, fmt::format("Chunking extracted text ({} characters)...", content.text.size()));

  const bool has_sheets = content.sheets && !content.sheets->empty();
  document.chunks = has_sheets ? cap_chunk_sizes(table_chunks(*content.sheets)) : chunk_text(content.text);
  if (document.chunks.empty()) {
    common::log_detail("Warning: No chunks generated from {}", file_path);
    return document;
  }
  document.vectors = embed_chunks(file_path, document.chunks, embed);
  const std::string canonical = db::canonical_file_path(file_path);
  document.chunk_ids.reserve(document.vectors.size());
  for (std::size_t i = 0; i < document.vectors.size() && i < document.chunks.size(); ++i)
    document.chunk_ids.push_back(db::chunk_id(document.chunks[i], canonical, i));
  if (auto conn = db::crypto::open_encrypted(db_path); conn.ok())
    if (auto terms = db::full_text_terms(*conn, document.chunks); terms.ok()) document.terms = std::move(*terms);
  if (has_sheets) document.sheets = std::move(content.sheets);
  // The plan is all the writer needs of the text: a file waiting for the
  // writer would otherwise hold its whole text again beside its chunks.
  document.semantic = plan_semantic_stage(db_path, file_path, content.text, progress);
  return document;
}

common::Result<std::size_t, IngestionError> store_prepared_document(const PreparedDocument& document,
                                                                    const std::string& db_path,
                                                                    const ProgressReporter& progress,
                                                                    const ChunkEmbedder& embed) {
  const std::string& file_path = document.file_path;
  if (document.concept_file)
    return document.okf ? store_okf_document(file_path, *document.okf, db_path, progress)
                        : process_okf_document(file_path, db_path, progress, embed);
  if (document.vectors.empty()) return std::size_t{0};
  // The batch writer keeps the document until its batch is written.
  auto stored = store_file_chunks(db_path, file_path, document.chunks, document.vectors, progress,
                                  document.terms ? &*document.terms : nullptr, db::HeldChunks::Referenced,
                                  &document.chunk_ids);
  if (!stored.ok()) return common::Err(std::move(stored).error());
  if (document.sheets) {
    auto saved = db::replace_structured_tables_for_file(db_path, file_path, *document.sheets);
    if (!saved.ok()) {
      common::log_error("Failed to persist structured table data for {}: {}", file_path, saved.error().display());
    }
  }
  return *stored;
}

std::string stored_document_line(const PreparedDocument& document, std::size_t chunks) {
  if (document.concept_file || document.vectors.empty()) return {};
  return fmt::format("Processed {} chunks from {}", chunks, document.file_path);
}

void report_stored_document(const PreparedDocument& document, std::size_t chunks) {
  if (const std::string line = stored_document_line(document, chunks); !line.empty()) common::log_detail_line(line);
}

void finish_stored_document(const PreparedDocument& document, std::size_t chunks, const std::string& db_path,
                            const ProgressReporter& progress) {
  if (document.concept_file || chunks == 0) return;
  if (document.semantic)
    apply_semantic_stage(db_path, document.file_path, *document.semantic);
  else
    run_semantic_stage(db_path, document.file_path, document.text, progress);
}

common::Result<std::size_t, IngestionError> process_document_inner(const std::string& file_path,
                                                                   const std::string& db_path,
                                                                   const ProgressReporter& progress,
                                                                   const ChunkEmbedder& embed) {
  auto prepared = prepare_document(file_path, db_path, progress, embed);
  if (!prepared.ok()) return common::Err(std::move(prepared).error());
  const PreparedDocument& document = *prepared;
  if (!document.concept_file && document.vectors.empty()) return std::size_t{0};
  // The file's rows in one transaction, its semantic stage among them (as
  // the watcher's writer stores it): written after the commit, the stage
  // would wait out the busy timeout whenever another thread's file holds
  // the write lock. Without a transaction (the database cannot be opened),
  // storing reports why. A concept file's write-back waits for the commit.
  std::vector<db::DeferredUpsertHooks::Call> write_backs;
  common::Result<std::size_t, IngestionError> stored = std::size_t{0};
  {
    db::DeferredUpsertHooks deferred;
    auto unit = db::UnitOfWork::begin(db_path, db::Durability::Rebuildable);
    stored = store_prepared_document(document, db_path, progress, embed);
    if (!stored.ok()) return common::Err(std::move(stored).error());
    try {
      finish_stored_document(document, *stored, db_path, progress);
    } catch (const std::exception& e) {
      common::log_error("Semantic stage failed for {}: {}", file_path, e.what());
    }
    if (unit.ok()) {
      if (auto committed = unit->commit(); !committed.ok())
        return common::Err(
            IngestionError::embedding(fmt::format("Cannot insert chunk: {}", committed.error().display())));
    }
    write_backs = deferred.take();
  }
  report_stored_document(document, *stored);
  db::DeferredUpsertHooks::run(write_backs);
  return *stored;
}

}  // namespace ingestion
