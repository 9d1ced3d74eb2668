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

// What one report may spend on comparing texts, shared by its searches: a
// comparison costs the characters of both texts (each counted up to
// kMaxComparedChars, the rest left out of the comparison). Once spent, the
// pairs left are not compared and `spent_out` says the search stopped short.
// A pair whose lengths alone keep it below the threshold costs nothing.
inline constexpr std::size_t kMaxComparedChars = 1000;
struct SimilarityBudget {
  std::size_t chars_left = 40'000'000;
  bool spent_out = false;
};

std::vector<SimilarityCluster> cluster_by_similarity(const std::vector<std::string>& texts, double threshold,
                                                     SimilarityBudget* budget = nullptr);

struct EntityRow {
  std::string entity_id;
  std::string entity_type;
  std::string display_name;
  std::optional<std::string> metadata;
};

// Per type, display names at 0.90: [{entity_type, entities: [{entity_id,
// display_name}], max_similarity}].
std::vector<common::Json> find_duplicate_entity_clusters(const std::vector<EntityRow>& rows,
                                                         SimilarityBudget* budget = nullptr);

// Predicates at 0.92: [{predicates: [...], max_similarity}].
std::vector<common::Json> find_predicate_variance(const std::vector<std::string>& predicates,
                                                  SimilarityBudget* budget = nullptr);

// `without_profile`: as if the profile entity's triples were not stored (its
// own entry is the caller's to leave out).
DbResult<common::Json> get_graph_health(const std::string& db_path, bool without_profile = false);

}  // namespace db
