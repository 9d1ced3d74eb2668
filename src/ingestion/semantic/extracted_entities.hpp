// The entities and relationships found in one document, as the semantic stage
// passes them from the pattern step and the model-assisted step to the graph.
// Within one result entity ids are unique, and so are relationship keys
// (subject_id, predicate, object_id), compared byte for byte.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ingestion::semantic_extraction {

struct SemanticEntity {
  std::string id;
  std::string entity_type;
  std::string name;
  std::map<std::string, std::string> metadata;
  double confidence = 0.0;
};

struct SemanticRelationship {
  std::string subject_id;
  std::string predicate;
  std::string object_id;
  std::map<std::string, std::string> metadata;
  double confidence = 0.0;
};

struct ExtractedEntities {
  std::vector<SemanticEntity> entities;
  std::vector<SemanticRelationship> relationships;
  double average_confidence = 0.0;  // 0 while both lists are empty
  std::uint64_t elapsed_ms = 0;

  // Appends the relationship unless one with the same key is held already
  // (the first one stays, whatever the confidences). The average is not
  // recomputed.
  void add_relationship(SemanticRelationship relationship);

  // Takes the other result in: a record whose id or key is new is appended; a
  // held one is replaced only by a strictly more confident one. The average
  // is recomputed when anything is held; elapsed_ms stays.
  void merge_with(ExtractedEntities other);

  // Mean confidence over every entity and relationship; unchanged when there
  // are none.
  void recompute_average_confidence();
};

}  // namespace ingestion::semantic_extraction
