// The graph health report: totals, orphan entities, likely duplicate names
// within one type, predicates spelled nearly alike, and entities with no
// useful metadata. Read-only; computed afresh on every call.
//
// "Data_Source" entities (files and file-like stubs) count in the totals and
// can be orphans, but are left out of the duplicate search and the
// thin-metadata list. Clusters are transitive groups of texts whose
// lower-cased Jaro-Winkler similarity reaches the threshold pairwise along a
// chain; the order of clusters is unspecified, members are in input order.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db {

// Disjoint sets over the indices 0 to n-1 (path compression on find).
class UnionFind {
 public:
  explicit UnionFind(std::size_t n);
  std::size_t find(std::size_t index);
  // Makes the root of `b` the parent of the root of `a`.
  void unite(std::size_t a, std::size_t b);

 private:
  std::vector<std::size_t> parent_;
};

struct SimilarityCluster {
  std::vector<std::size_t> members;  // ascending input indices, two or more
  double max_similarity = 0.0;       // best pair that joined the cluster
};

std::vector<SimilarityCluster> cluster_by_similarity(const std::vector<std::string>& texts, double threshold);

struct EntityRow {
  std::string entity_id;
  std::string entity_type;
  std::string display_name;
  std::optional<std::string> metadata;
};

// Per type, display names at 0.90: [{entity_type, entities: [{entity_id,
// display_name}], max_similarity}].
std::vector<common::Json> find_duplicate_entity_clusters(const std::vector<EntityRow>& rows);

// Predicates at 0.92: [{predicates: [...], max_similarity}].
std::vector<common::Json> find_predicate_variance(const std::vector<std::string>& predicates);

DbResult<common::Json> get_graph_health(const std::string& db_path);

}  // namespace db
