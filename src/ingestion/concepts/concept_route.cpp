/*
 * Takes a concept file from disk to the graph and the chunk index in two phases. The first parses,
 * chunks and embeds, reading the database only to find the file's root; the second writes the
 * entity, the chunks, the links and the file's own triple, in that order. The PreparedConcept
 * passed between them carries all that the second needs from the file, so the second does not
 * parse it again. Parse, entity and chunk failures end the work, while link failures are only
 * logged.
 */
#include "ingestion/concepts/concept_route.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/runtime_paths.hpp"
#include "db/graph_entities.hpp"
#include "db/graph_links.hpp"
#include "db/graph_merge.hpp"
#include "db/graph_triples.hpp"
#include "db/watch_roots.hpp"
#include "ingestion/chunk_storage.hpp"
#include "ingestion/concepts/frontmatter_metadata.hpp"
#include "ingestion/concepts/okf_parse.hpp"

namespace ingestion {
namespace {

// The first watch root holding the file, else the recorded vault folder.
std::string bundle_root(const std::string& db_path, const std::string& file_path) {
  if (auto roots = db::list_watch_roots(db_path)) {
    for (const common::Json& root : *roots) {
      auto id = root.find("root_id");
      if (id != root.end() && id->is_string() && db::root_contains(id->get<std::string>(), file_path))
        return id->get<std::string>();
    }
  }
  // Also reached when the roots cannot be listed, so a database error here does not stop the
  // parsing.
  return common::watch_path_or(".");
}

// The record a mirror file stands for: its entity type, the front-matter key that names it, and
// the value found under that key.
struct MirroredRecord {
  std::string type, key, id;
};

// A task's or outcome's mirror file ("tasks/..." or "outcomes/..." naming its
// record in the front matter) is that record as the vault shows it: its text
// is indexed, but the record already has its entity, and a second one would
// list every task twice.
std::optional<MirroredRecord> mirrored_record(const okf_sync::OkfDocument& document) {
  const auto& fm = document.frontmatter;
  MirroredRecord record;
  // Type and folder must both match; a Task outside "tasks/" is treated as an ordinary concept.
  if (fm.type == "Task" && document.concept_id.starts_with("tasks/")) record = {"Task", "task_id", ""};
  else if (fm.type == "Outcome" && document.concept_id.starts_with("outcomes/")) record = {"Outcome", "outcome_id", ""};
  else return std::nullopt;
  auto id = fm.extra.find(record.key);
  // Without a non-empty string id there is no record to point at, so the file falls back to being
  // an ordinary concept with its own entity.
  if (id == fm.extra.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  record.id = id->get<std::string>();
  return record;
}

}  // namespace

// The root is settled first because the parser takes it along with the file path. An empty body is
// no error: chunks and vectors stay empty, and the embedder is not called.
common::Result<PreparedConcept, IngestionError> prepare_okf_document(const std::string& file_path,
                                                                    const std::string& db_path,
                                                                    const ProgressReporter& progress,
                                                                    const ChunkEmbedder& embed) {
  const std::string root = bundle_root(db_path, file_path);
  report_progress(progress, "Parsing OKF document...");
  auto parsed = okf_sync::parse_okf_file(file_path, root);
  if (!parsed)
    return common::Err(
        IngestionError::document_extraction(file_path, fmt::format("OKF parsing failed: {}", parsed.error().display())));
  PreparedConcept prepared;
  prepared.document = std::move(parsed).value();
  prepared.chunks = chunk_text(prepared.document.body);
  if (!prepared.chunks.empty()) prepared.vectors = embed_chunks(file_path, prepared.chunks, embed);
  return prepared;
}

// The steps are not undone on failure here: when chunk storage fails, the entity change made
// before it is left to the caller's handling, and the links are not reached.
common::Result<std::size_t, IngestionError> store_okf_document(const std::string& file_path,
                                                               const PreparedConcept& prepared,
                                                               const std::string& db_path,
                                                               const ProgressReporter& progress) {
  const okf_sync::OkfDocument& document = prepared.document;
  // concept_id below is a reference into mirrored or document, so both must live until the
  // function ends. For a Task file "tasks/a" whose task_id is "42", links start at "42", while the
  // cleanup of the file's own entity still uses "tasks/a".
  const auto mirrored = mirrored_record(document);
  // Body links of a mirror file speak of its record.
  const std::string& concept_id = mirrored ? mirrored->id : document.concept_id;
  if (mirrored) {
    // An entity an older run made for the file itself goes; the record's own stays.
    if (auto cleared = db::delete_mirror_entity(db_path, document.concept_id, mirrored->type, mirrored->key,
                                                {mirrored->id});
        !cleared)
      common::log_error("Could not clear the mirror entity for {}: {}", document.concept_id, cleared.error());
  } else {
    report_progress(progress, fmt::format("Creating entity for concept: {}", concept_id));
  }

  // A concept without a title is named by its id.
  const std::string name = document.frontmatter.title.value_or(concept_id);
  const common::Json metadata = frontmatter_to_metadata(document.frontmatter);
  // For a mirror file an empty Json stands for success, so no entity is upserted and the error
  // branch below is skipped.
  auto entity = mirrored ? db::DbResult<common::Json>(common::Json())
                         : db::upsert_entity(db_path, concept_id, document.frontmatter.type, name, metadata);
  if (!entity) {
    // Any other kind of error ends the function before chunks or links are written. A reserved id
    // is only logged, and the body and links are still stored.
    if (entity.error().kind() != db::DbError::Kind::ReservedEntity)
      return common::Err(IngestionError::embedding(
          fmt::format("Failed to create entity for OKF concept: {}", entity.error().display())));
    common::log_error(
        "Refusing to overwrite reserved entity id '{}' from ingested file {} \u2014 only the dedicated profile.md "
        "sync path may update the user profile entity",
        entity.error().text(), file_path);
  }

  // Reported where the steps have always been reported, though the body
  // was chunked and embedded when the file was prepared.
  report_progress(progress, fmt::format("Chunking markdown body ({} characters)...", document.body.size()));
  std::size_t chunks = 0;
  // With an empty body the chunk storage is not called at all, and the function returns 0 after
  // the remaining steps.
  if (!prepared.chunks.empty()) {
    auto stored = store_file_chunks(db_path, file_path, prepared.chunks, prepared.vectors, progress);
    if (!stored) return common::Err(std::move(stored).error());
    chunks = *stored;
  }

  report_progress(progress, fmt::format("Processing {} markdown links...", document.links.size()));
  for (const okf_sync::OkfLink& link : document.links) {
    // A link without a predicate of its own becomes REFERENCES. A relationship that cannot be
    // added is logged and the loop goes on, so one bad link costs neither the others nor the
    // result.
    const std::string predicate = link.predicate.value_or("REFERENCES");
    const std::string object = okf_sync::link_target_concept_id(link.target);
    if (auto added = db::add_relationship(db_path, concept_id, predicate, object, 1.0); !added)
      common::log_error("Failed to create relationship {} -[{}]-> {}: {}", concept_id, predicate, object,
                        added.error());
  }
  // Done for mirror files too, and a failure leaves the returned count unchanged.
  if (auto linked = db::ensure_file_attended_triple(db_path, file_path); !linked)
    common::log_error("Failed to link OKF file to knowledge graph: {}", linked.error());
  common::log_detail("Processed OKF concept '{}' with {} chunks and {} links", concept_id, chunks,
                   document.links.size());
  return chunks;
}

common::Result<std::size_t, IngestionError> process_okf_document(const std::string& file_path,
                                                                 const std::string& db_path,
                                                                 const ProgressReporter& progress,
                                                                 const ChunkEmbedder& embed) {
  auto prepared = prepare_okf_document(file_path, db_path, progress, embed);
  // A file that cannot be parsed returns here, before any of the writes.
  if (!prepared) return common::Err(std::move(prepared).error());
  return store_okf_document(file_path, *prepared, db_path, progress);
}

}  // namespace ingestion
