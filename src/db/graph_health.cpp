/*
 * Builds a report on the state of the graph: entities without relationships, entities with thin
 * metadata, and names or predicates so alike that they may mean the same. Both similarity searches
 * go through cluster_by_similarity, which scores pairs, joins those that meet a threshold in a
 * UnionFind and returns the groups of two or more. One SimilarityBudget serves both, entity names
 * first, so what that search spends is missing for the predicates. The database is only read.
 */
#include "db/graph_health.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "common/jaro_winkler.hpp"
#include "common/text.hpp"
#include "db/crypto.hpp"
#include "db/graph_detail.hpp"
#include "db/graph_entities.hpp"
#include "db/profile_entity.hpp"

namespace db {
namespace {

// The type ensure_entity_stub gives to ids that look like file names; it is compared
// case-sensitively.
constexpr const char* kStubType = "Data_Source";

// Thin: NULL, blank non-JSON text, JSON that is not an object, or {}.
bool is_thin_metadata(const std::optional<std::string>& metadata) {
  if (!metadata) return true;
  const common::Json parsed = common::Json::parse(*metadata, nullptr, false);
  // Blank text and plain prose both fail to parse, so trimming tells them apart: "  " is thin, "a
  // note" is not.
  if (parsed.is_discarded()) return common::trim(*metadata).empty();
  return !parsed.is_object() || parsed.empty();
}

common::Json entity_entry(const EntityRow& row) {
  common::Json entry = common::Json::object();
  entry["entity_id"] = row.entity_id;
  entry["entity_type"] = row.entity_type;
  entry["display_name"] = row.display_name;
  return entry;
}

}  // namespace

// Each index starts as its own root, a set of one.
UnionFind::UnionFind(std::size_t n) : parent_(n) {
  for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
}

// Finds the root in a first pass and points the nodes on the way straight at it in a second, which
// shortens later look-ups. After unite(0, 1) and unite(1, 2) the chain is 0, 1, 2; find(0) returns
// 2 and links 0 directly to it.
std::size_t UnionFind::find(std::size_t index) {
  std::size_t root = index;
  while (parent_[root] != root) root = parent_[root];
  while (parent_[index] != root) {
    const std::size_t next = parent_[index];
    parent_[index] = root;
    index = next;
  }
  return root;
}

void UnionFind::unite(std::size_t a, std::size_t b) {
  const std::size_t root_a = find(a), root_b = find(b);
  if (root_a != root_b) parent_[root_a] = root_b;
}

namespace {

// The best Jaro-Winkler score two texts of these lengths can reach: at most
// the shorter length matches, every match in order, and the full prefix.
double best_possible_score(std::size_t a, std::size_t b) {
  // Two empty texts count as equal, and an empty one can never match a non-empty one; returning
  // here also avoids dividing by zero.
  if (a == 0 || b == 0) return a == b ? 1.0 : 0.0;
  const double shorter = static_cast<double>(std::min(a, b));
  // Lengths 4 and 10 give (1 + 0.4 + 1) / 3 = 0.8 and then 0.88, so such names are ruled out at
  // 0.90 without being compared. Lengths 5 and 10 come to 0.90, right on that threshold.
  const double jaro = (shorter / static_cast<double>(a) + shorter / static_cast<double>(b) + 1.0) / 3.0;
  return jaro + 0.4 * (1.0 - jaro);
}

}  // namespace

std::vector<SimilarityCluster> cluster_by_similarity(const std::vector<std::string>& texts, double threshold,
                                                     SimilarityBudget* budget) {
  std::vector<std::u32string> lowered;
  lowered.reserve(texts.size());
  for (const auto& text : texts) {
    std::u32string chars = common::decode_utf8(common::to_lower(text));
    // Limits the cost of a single comparison. Texts that differ only beyond the limit are scored
    // as equal.
    if (chars.size() > kMaxComparedChars) chars.resize(kMaxComparedChars);
    lowered.push_back(std::move(chars));
  }

  UnionFind sets(texts.size());
  struct Pair {
    std::size_t i, j;
    double score;
  };
  // Scores are kept with their pairs because a root can still change while sets are being joined.
  std::vector<Pair> linked;
  for (std::size_t i = 0; i < texts.size(); ++i)
    for (std::size_t j = i + 1; j < texts.size(); ++j) {
      // A margin keeps rounding from skipping a pair that meets the threshold.
      if (best_possible_score(lowered[i].size(), lowered[j].size()) + 1e-9 < threshold) continue;
      if (budget) {
        // The added 1 gives even two empty texts a cost, so a budget at zero stops the next pair
        // that passes the length test.
        const std::size_t cost = lowered[i].size() + lowered[j].size() + 1;
        if (budget->chars_left < cost) {
          budget->spent_out = true;
          // Zeroing the rest keeps a later search from going on with shorter texts. Pairs linked
          // before this point still form clusters.
          budget->chars_left = 0;
          // Ends the outer loop as well, which the break alone would not do.
          i = texts.size();
          break;
        }
        budget->chars_left -= cost;
      }
      const double score = common::jaro_winkler(lowered[i], lowered[j]);
      // Written as a negation so that NaN is dropped too.
      if (!(score >= threshold)) continue;
      sets.unite(i, j);
      linked.push_back({i, j, score});
    }

  // Membership is transitive: if A matches B and B matches C, all three share a cluster even when
  // A and C score below the threshold. The ordered map makes the cluster order repeatable.
  std::map<std::size_t, SimilarityCluster> by_root;
  for (std::size_t i = 0; i < texts.size(); ++i) by_root[sets.find(i)].members.push_back(i);
  for (const auto& pair : linked) {
    auto& cluster = by_root[sets.find(pair.i)];
    if (pair.score > cluster.max_similarity) cluster.max_similarity = pair.score;
  }
  std::vector<SimilarityCluster> clusters;
  for (auto& [root, cluster] : by_root)
    if (cluster.members.size() >= 2) clusters.push_back(std::move(cluster));
  return clusters;
}

std::vector<common::Json> find_duplicate_entity_clusters(const std::vector<EntityRow>& rows,
                                                         SimilarityBudget* budget) {
  // The groups hold pointers into rows, which must stay unchanged while they are in use.
  std::map<std::string, std::vector<const EntityRow*>> by_type;
  for (const auto& row : rows) by_type[row.entity_type].push_back(&row);
  std::vector<common::Json> out;
  for (const auto& [type, group] : by_type) {
    // Names are in the same order as the group, so a cluster's indexes fit both.
    std::vector<std::string> names;
    for (const EntityRow* row : group) names.push_back(row->display_name);
    for (const auto& cluster : cluster_by_similarity(names, kDuplicateNameSimilarity, budget)) {
      common::Json members = common::Json::array();
      for (std::size_t idx : cluster.members) {
        common::Json member = common::Json::object();
        member["entity_id"] = group[idx]->entity_id;
        member["display_name"] = group[idx]->display_name;
        members.push_back(std::move(member));
      }
      common::Json entry = common::Json::object();
      entry["entity_type"] = type;
      entry["entities"] = std::move(members);
      entry["max_similarity"] = cluster.max_similarity;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

std::vector<common::Json> find_predicate_variance(const std::vector<std::string>& predicates,
                                                  SimilarityBudget* budget) {
  std::vector<common::Json> out;
  for (const auto& cluster : cluster_by_similarity(predicates, kCanonicalSimilarity, budget)) {
    common::Json members = common::Json::array();
    for (std::size_t idx : cluster.members) members.push_back(predicates[idx]);
    common::Json entry = common::Json::object();
    entry["predicates"] = std::move(members);
    entry["max_similarity"] = cluster.max_similarity;
    out.push_back(std::move(entry));
  }
  return out;
}

DbResult<common::Json> get_graph_health(const std::string& db_path, bool without_profile) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  // Goes into each knowledge_graph query below, so an entity whose links are all filtered out
  // counts as an orphan.
  const std::string where = without_profile ? std::string(" WHERE ") + kWithoutProfileTriples : std::string();

  std::vector<EntityRow> rows;
  {
    auto stmt = conn.prepare("SELECT entity_id, entity_type, display_name, metadata FROM entities");
    if (!stmt) return common::Err(query_error(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;  // a failure part-way keeps the rows read so far
      auto id = stmt->text(0);
      auto type = stmt->text(1);
      auto name = stmt->text(2);
      auto metadata = stmt->text_opt(3);
      // An unreadable value costs this one row, not the whole report.
      if (!id || !type || !name || !metadata) continue;
      rows.push_back({std::move(id).value(), std::move(type).value(), std::move(name).value(),
                      std::move(metadata).value()});
    }
  }

  TRY_ASSIGN(std::vector<std::string> ends,
             fetch_distinct(conn, "SELECT subject_id FROM knowledge_graph" + where +
                                      " UNION SELECT object_id FROM knowledge_graph" + where));
  const std::set<std::string> linked(ends.begin(), ends.end());

  std::size_t non_stubs = 0;
  common::Json orphans = common::Json::array();
  common::Json thin = common::Json::array();
  std::vector<EntityRow> candidates;
  for (const auto& row : rows) {
    // Stubs count towards the total and can be orphans, but are left out of the thin list and the
    // duplicate search.
    const bool stub = row.entity_type == kStubType;
    if (!linked.count(row.entity_id)) orphans.push_back(entity_entry(row));
    if (!stub && is_thin_metadata(row.metadata)) thin.push_back(entity_entry(row));
    if (!stub) {
      ++non_stubs;
      candidates.push_back(row);
    }
  }
  SimilarityBudget budget;
  const auto duplicates = find_duplicate_entity_clusters(candidates, &budget);

  TRY_ASSIGN(std::vector<std::string> predicates,
             fetch_distinct(conn, "SELECT DISTINCT predicate FROM knowledge_graph" + where));
  const auto variance = find_predicate_variance(predicates, &budget);

  TRY_ASSIGN(std::int64_t relationships, graph_detail::count_rows(conn, ("SELECT COUNT(*) FROM knowledge_graph" + where).c_str()));

  common::Json report = common::Json::object();
  report["total_entities"] = rows.size();
  report["total_entities_excluding_stubs"] = non_stubs;
  report["total_relationships"] = relationships;
  report["total_predicates"] = predicates.size();
  // The size has to be taken before the next line moves the array away.
  report["orphan_entity_count"] = orphans.size();
  report["orphan_entities"] = std::move(orphans);
  report["possible_duplicate_cluster_count"] = duplicates.size();
  report["possible_duplicate_clusters"] = duplicates;
  report["predicate_variance_count"] = variance.size();
  report["predicate_variance"] = variance;
  report["thin_metadata_count"] = thin.size();
  report["thin_metadata_entities"] = std::move(thin);
  // Only a report that stopped short says so; a complete one keeps its form.
  if (budget.spent_out) report["similarity_search_incomplete"] = true;
  return report;
}

}  // namespace db
