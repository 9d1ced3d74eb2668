// Order of the stage (each write is its own storage call; none can fail it):
//   source code or derived document: skip line, file link, stop;
//   schema load (failure: membership lines, file link, stop);
//   pattern extraction; the model-assisted step when the pattern result is
//   below the threshold and fast_only is not set; entities; relationships;
//   membership lines; file link; résumé step.
#include "ingestion/semantic/semantic_stage.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/log_once.hpp"
#include "db/graph_entities.hpp"
#include "db/graph_links.hpp"
#include "db/graph_triples.hpp"
#include "db/provenance.hpp"
#include "db/vault_files.hpp"
#include "ingestion/semantic/extraction_config.hpp"
#include "ingestion/semantic/llm.hpp"
#include "ingestion/semantic/membership_links.hpp"
#include "ingestion/semantic/patterns.hpp"
#include "ingestion/semantic/resume_detection.hpp"

namespace ingestion {
namespace {

namespace se = semantic_extraction;

void link_file(const std::string& db_path, const std::string& file_path) {
  if (auto linked = db::ensure_file_attended_triple(db_path, file_path); !linked)
    common::log_error("Failed to link file to knowledge graph: {}", linked.error());
}

// A failed write of the lines is logged and dropped, so the file link that follows in
// apply_semantic_stage still happens.
void link_memberships(const std::string& db_path, const std::vector<MembershipLine>& lines) {
  if (auto found = record_membership_lines(db_path, lines); !found)
    common::log_error("Knowledge Graph parsing error: {}", found.error());
}

// Improves `result` in place. It is left exactly as the patterns made it when fast_only is set,
// when the confidence reaches the threshold, or when the model call fails, so the caller can go on
// with it in each case.
void try_model_step(const std::string& text, const se::EntityExtractionConfig& config,
                    se::ExtractedEntities& result) {
  const auto& settings = config.extraction_settings;
  if (settings.fast_only.value_or(false)) return;
  const double threshold = settings.confidence_threshold.value_or(se::kDefaultConfidenceThreshold);
  // Equality is enough to skip the model: with a threshold of 0.7, an average of 0.7 returns here
  // and 0.69 goes on. The negated form also returns for a NaN average, since every comparison with
  // NaN is false.
  if (!(threshold > result.average_confidence)) return;
  // Most files of a folder fall below the threshold; one line tells that.
  common::log_info_once_per("low confidence", "Confidence low ({:.2f}%), attempting LLM fallback",
                            result.average_confidence * 100.0);
  auto assisted = se::llm::extract_entities_with_llm(text, config);
  if (!assisted) {
    common::log_error("LLM extraction failed (non-fatal): {}", assisted.error());
    return;
  }
  // Both sums are taken around the merge because merge_with changes `result` itself. With 4
  // entities and 2 relationships before and 9 items after, the line reports +3. The counts are
  // unsigned, so the `after > before` test also keeps the subtraction from wrapping.
  const std::size_t before = result.entities.size() + result.relationships.size();
  result.merge_with(std::move(assisted).value());
  const std::size_t after = result.entities.size() + result.relationships.size();
  if (after > before)
    common::log_detail("LLM enhanced extraction: +{} entities/relationships, new confidence: {:.2f}%", after - before,
                     result.average_confidence * 100.0);
}

// Writes entities before relationships, because a relationship names its two ends by id. Each
// failed write is logged and the loop goes on, so one bad item does not cost the others.
void store(const std::string& db_path, const se::ExtractedEntities& result) {
  for (const auto& entity : result.entities) {
    // Starting from an explicit empty object means that an entity without metadata is passed on as
    // {} and not as JSON null.
    common::Json metadata = common::Json::object();
    for (const auto& [key, value] : entity.metadata) metadata[key] = value;
    if (auto stored = db::upsert_entity(db_path, entity.id, entity.entity_type, entity.name, metadata); !stored)
      common::log_error("Failed to upsert entity {}: {}", entity.id, stored.error());
  }
  for (const auto& relationship : result.relationships) {
    if (auto stored = db::add_relationship(db_path, relationship.subject_id, relationship.predicate,
                                           relationship.object_id, relationship.confidence);
        !stored)
      common::log_error("Failed to add relationship {} {} {}: {}", relationship.subject_id, relationship.predicate,
                        relationship.object_id, stored.error());
  }
  common::log_detail("Semantic extraction complete: {} entities, {} relationships added to knowledge graph",
                   result.entities.size(), result.relationships.size());
}

}  // namespace

// The plan leaves in one of three states that apply_semantic_stage tells apart: link_only set,
// `found` empty, or `found` filled. Each early return below picks one of them, so a new return
// must leave the plan in a state the other half handles.
SemanticPlan plan_semantic_stage(const std::string& db_path, const std::string& file_path, const std::string& text,
                                 const ProgressReporter& progress) {
  SemanticPlan plan;
  // This test needs only the path, so it comes before the one that is given the database.
  if (db::is_source_code_file(file_path)) {
    common::log_detail("Skipping semantic extraction for source file: {}", file_path);
    plan.link_only = true;
    return plan;
  }
  if (db::is_document_derived(db_path, file_path)) {
    common::log_detail("Skipping semantic extraction for derived file: {}", file_path);
    plan.link_only = true;
    return plan;
  }
  report_progress(progress, "Extracting semantic entities and relationships...");
  // Found before the configuration is loaded, so that the early return on a failed load still
  // carries the membership lines.
  plan.memberships = find_membership_lines(text);
  auto config = se::config::load_extraction_config();
  if (!config) {
    common::log_error("Failed to load extraction config: {}, skipping semantic extraction", config.error().message);
    // `found` stays empty here, and that is how the writing half learns that there was no schema.
    return plan;
  }
  // The same configuration for every file: one line while it stays so.
  common::log_info_once("Using extraction config with {} entity types, {} relationship types",
                        config->entity_types.size(), config->relationships.size());
  se::ExtractedEntities result = se::patterns::extract_entities_fast(text, *config);
  common::log_detail("Fast extraction: {} entities, {} relationships, confidence: {:.2f}%", result.entities.size(),
                   result.relationships.size(), result.average_confidence * 100.0);
  try_model_step(text, *config, result);
  // Set even when the extraction found nothing: an empty result still takes the full path in
  // apply_semantic_stage, unlike a missing one.
  plan.found = std::move(result);
  plan.resume = find_resume_entities(file_path, text);
  return plan;
}

// All three paths link the file, and the two longer ones do so after the membership lines. The
// order of the calls is the order of the writes, so a step moved up no longer sees what the
// earlier ones stored.
void apply_semantic_stage(const std::string& db_path, const std::string& file_path, const SemanticPlan& plan) {
  if (plan.link_only) {
    link_file(db_path, file_path);
    return;
  }
  if (!plan.found) {
    link_memberships(db_path, plan.memberships);
    link_file(db_path, file_path);
    return;
  }
  store(db_path, *plan.found);
  link_memberships(db_path, plan.memberships);
  link_file(db_path, file_path);
  // Last on purpose: the résumé step keeps the entity of a person already known by name, and that
  // can be one that store() has just written.
  if (plan.resume) record_resume_entities(db_path, *plan.resume);
}

void run_semantic_stage(const std::string& db_path, const std::string& file_path, const std::string& text,
                        const ProgressReporter& progress) {
  // The plan is a temporary that lives until apply_semantic_stage returns, so passing it by
  // reference is fine.
  apply_semantic_stage(db_path, file_path, plan_semantic_stage(db_path, file_path, text, progress));
}

}  // namespace ingestion
