/*
 * Searches a text for the phrases and names of a schema in two passes over one shared result. The
 * first pass adds entities type by type: an example name must occur as written, and a trigger
 * phrase must occur in the lower-cased copy. The second pass links pairs of those entities whose
 * types fit, so it has nothing to work on until the first is done. Ids built from type and name
 * decide which entities count as the same.
 */
#include "ingestion/semantic/patterns.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unicode_props.hpp"

namespace ingestion::semantic_extraction::patterns {

// Different names can share an id, because dropped characters leave no trace: "C" and "C++" as
// "Skill" both give "skill-c". A character dropped between two spaces leaves both hyphens, so "R &
// D" ends in "r--d".
std::string generate_entity_id(std::string_view name, std::string_view entity_type) {
  std::u32string slug;
  for (char32_t cp : common::decode_utf8(common::to_lower(name))) {
    if (cp == U' ') cp = U'-';
    if (cp == U'-' || common::is_alphabetic(cp) || common::is_number(cp)) slug.push_back(cp);
  }
  return common::to_lower(entity_type) + "-" + common::encode_utf8(slug);
}

std::size_t count_occurrences(std::string_view haystack, std::string_view needle, std::size_t at_most) {
  // An empty needle would never advance the scan below.
  if (needle.empty()) return std::min(common::char_count(haystack) + 1, at_most);
  std::size_t count = 0;
  // Stepping on by the needle's length keeps matches from overlapping: "aa" is counted twice in
  // "aaaa", not three times.
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos && count < at_most;
       at = haystack.find(needle, at + needle.size()))
    ++count;
  return count;
}

namespace {

struct Found {
  std::string id;
  std::string name;
  double confidence;
};

// Occurrences past this many give a pattern no more confidence.
constexpr std::size_t kOccurrencesForFullConfidence = 10;

// What a type finds depends only on which of its examples occur and on the
// last of its patterns that occurs (its count sets the confidence): the
// examples are looked for once, the patterns from the last, each scan of a
// text (a document may be megabytes) ending as soon as its answer is known.
void find_entities_of_type(const EntityTypeConfig& type, std::string_view text, std::string_view lowered,
                           ExtractedEntities& result) {
  if (!type.examples) return;
  std::vector<const std::string*> present;
  for (const std::string& example : *type.examples)
    if (text.find(example) != std::string_view::npos) present.push_back(&example);
  if (present.empty()) return;
  // A negative value means that no pattern has matched yet. With patterns A, B and C of which A
  // and B occur, B's count decides: 3 hits give 0.3, and 10 or more give 0.95.
  double confidence = -1;
  for (auto pattern = type.patterns.rbegin(); pattern != type.patterns.rend() && confidence < 0; ++pattern)
    if (const std::size_t count = count_occurrences(lowered, common::to_lower(*pattern), kOccurrencesForFullConfidence))
      confidence = std::min(static_cast<double>(count) / 10.0, 0.95);
  if (confidence < 0) return;
  std::vector<Found> found;
  for (const std::string* example : present) {
    std::string id = generate_entity_id(*example, type.id);
    // Two examples with one id become one entity: the later example sets the name, at the place
    // the earlier one took.
    auto held = std::find_if(found.begin(), found.end(), [&](const Found& f) { return f.id == id; });
    if (held == found.end())
      found.push_back({std::move(id), *example, confidence});
    else
      *held = {std::move(id), *example, confidence};
  }
  for (Found& entry : found) {
    // An id already in the result stays as it is, so the type listed first wins. Type ids that
    // differ only in case can meet here, as the entity id lower-cases them.
    const bool taken = std::any_of(result.entities.begin(), result.entities.end(),
                                   [&](const SemanticEntity& e) { return e.id == entry.id; });
    if (taken) continue;
    result.entities.push_back({std::move(entry.id), type.id, std::move(entry.name), {}, entry.confidence});
  }
}

void find_relationships(const RelationshipConfig& relationship, std::string_view lowered,
                        ExtractedEntities& result) {
  const std::vector<SemanticEntity>& entities = result.entities;
  if (entities.empty()) return;
  for (const std::string& pattern : relationship.patterns) {
    if (lowered.find(common::to_lower(pattern)) == std::string_view::npos) continue;
    // The pairs are walked again for each pattern that occurs. When subject and object type are
    // the same, a pair is linked in both directions.
    for (const SemanticEntity& subject : entities) {
      if (subject.entity_type != relationship.subject_type) continue;
      for (const SemanticEntity& object : entities) {
        if (object.entity_type != relationship.object_type) continue;
        // An organisation "competing with" itself says nothing.
        if (subject.id == object.id) continue;
        result.add_relationship({subject.id, relationship.name, object.id, {},
                                 std::min((subject.confidence + object.confidence) / 2.0, 0.9)});
      }
    }
  }
}

}  // namespace

ExtractedEntities extract_entities_fast(std::string_view text, const EntityExtractionConfig& config) {
  const auto start = std::chrono::steady_clock::now();
  ExtractedEntities result;
  const std::string lowered = common::to_lower(text);
  for (const EntityTypeConfig& type : config.entity_types) find_entities_of_type(type, text, lowered, result);
  for (const RelationshipConfig& relationship : config.relationships)
    find_relationships(relationship, lowered, result);
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  result.recompute_average_confidence();
  common::log_detail("Fast extraction completed in {}ms: {} entities, {} relationships", result.elapsed_ms,
                   result.entities.size(), result.relationships.size());
  return result;
}

}  // namespace ingestion::semantic_extraction::patterns
