/*
 * Combines extraction results without letting an entity id or relationship key appear twice.
 * Adding a single relationship keeps the record already held, while merging two results keeps the
 * more confident one. Only merging refreshes the average by itself; after add_relationship the
 * caller has to ask for it.
 */
#include "ingestion/semantic/extracted_entities.hpp"

#include <algorithm>

namespace ingestion::semantic_extraction {
namespace {

// Metadata and confidence are not part of the key, so two records differing only there are
// duplicates.
bool same_key(const SemanticRelationship& a, const SemanticRelationship& b) {
  return a.subject_id == b.subject_id && a.predicate == b.predicate && a.object_id == b.object_id;
}

}  // namespace

void ExtractedEntities::add_relationship(SemanticRelationship relationship) {
  for (const auto& held : relationships)
    if (same_key(held, relationship)) return;
  relationships.push_back(std::move(relationship));
}

void ExtractedEntities::merge_with(ExtractedEntities other) {
  for (auto& entity : other.entities) {
    // The search also covers entities appended earlier in this loop, so repeats inside `other`
    // collapse too. A replacement swaps the whole record, metadata included: held 0.6 against
    // incoming 0.8 takes the new one, while 0.6 against 0.6 keeps the old.
    auto held = std::find_if(entities.begin(), entities.end(), [&](const auto& e) { return e.id == entity.id; });
    if (held == entities.end())
      entities.push_back(std::move(entity));
    else if (entity.confidence > held->confidence)
      *held = std::move(entity);
  }
  for (auto& relationship : other.relationships) {
    auto held = std::find_if(relationships.begin(), relationships.end(),
                             [&](const auto& r) { return same_key(r, relationship); });
    if (held == relationships.end())
      relationships.push_back(std::move(relationship));
    else if (relationship.confidence > held->confidence)
      *held = std::move(relationship);
  }
  if (!entities.empty() || !relationships.empty()) recompute_average_confidence();
}

void ExtractedEntities::recompute_average_confidence() {
  const std::size_t count = entities.size() + relationships.size();
  if (count == 0) return;
  double sum = 0.0;
  for (const auto& e : entities) sum += e.confidence;
  for (const auto& r : relationships) sum += r.confidence;
  // Entities at 0.9 and 0.7 with one relationship at 0.5 give 2.1 / 3 = 0.7.
  average_confidence = sum / static_cast<double>(count);
}

}  // namespace ingestion::semantic_extraction
