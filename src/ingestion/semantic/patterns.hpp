// Pattern extraction: entities and relationships found in a text by the
// trigger phrases and example names of the extraction schema, without a
// model. Pure computations on their arguments; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ingestion/semantic/extracted_entities.hpp"
#include "ingestion/semantic/extraction_config.hpp"

namespace ingestion::semantic_extraction::patterns {

// The entity type lower-cased, "-", and the slug of the name: lower-cased,
// each space a hyphen, then only hyphens, letters and numbers kept. Nothing
// is trimmed or collapsed. ("Node.js", "Skill") -> "skill-nodejs".
std::string generate_entity_id(std::string_view name, std::string_view entity_type);

// Non-overlapping occurrences of `needle` in `haystack`, scanning from the
// left. The empty needle occurs at every character boundary: the number of
// characters plus one. Counting stops at `at_most`.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle,
                              std::size_t at_most = static_cast<std::size_t>(-1));

// Entities of each type whose pattern occurs (case-insensitive) and whose
// example occurs (case-sensitive), with the confidence of the last occurring
// pattern (occurrences / 10, at most 0.95); relationships between entities of
// the two types when a relationship pattern occurs, at the mean confidence of
// the two ends (at most 0.9). An entity is never paired with itself. Logs one
// summary line on standard output.
ExtractedEntities extract_entities_fast(std::string_view text, const EntityExtractionConfig& config);

}  // namespace ingestion::semantic_extraction::patterns
