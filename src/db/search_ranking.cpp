/*
 * Scores and orders search hits, and fills in the similarities that the scores use.
 * enrich_vector_similarity has to run before either ranking, since both read vector_similarity and
 * neither computes it. rank_search_results derives two flags from the query tokens, pay and
 * person, passes them with each hit to heuristic_score, and sorts by the sum;
 * rank_by_vector_similarity sorts by similarity alone. diversify_by_source_file keeps the first
 * hits it meets for a file, so it belongs after a ranking. Failed reads along these paths leave a
 * similarity or the person adjustments out and do not stop the ranking.
 */
#include "db/search_ranking.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>

#include "common/text.hpp"
#include "db/embedding_blob.hpp"
#include "db/search_hit.hpp"
#include "db/text_search.hpp"
#include "db/vector_index.hpp"

namespace db {
namespace {

// Compared with whole query tokens, so "payment" does not make a query a pay query.
constexpr std::array<std::string_view, 7> kPayWords = {"pay", "bonus", "salary", "target", "equity",
                                                       "benefits", "compensation"};
// The pay words whose presence in the text earns extra ("benefits" does not).
constexpr std::array<std::string_view, 6> kPayContentWords = {"pay", "bonus", "salary", "target",
                                                              "equity", "compensation"};

// One adjustment, earned when the name contains at least one of the words; more of them add
// nothing.
struct NameRule {
  std::initializer_list<std::string_view> words;
  int points;
};

// Order matters, as the first matching rule decides: a name with both "preference" and "strategy"
// gets 55, not 35.
const std::array<NameRule, 3> kPayRules = {{
    {{"preference"}, 55},
    {{"criteria", "resume"}, 25},
    {{"strategy", "execution", "research"}, -20},
}};

// The longer phrases stand before their parts: "career research" gives 60 here, where "career"
// alone would give 40 from the second rule.
const std::array<NameRule, 3> kPersonRules = {{
    {{"preference", "resume", "biography", "executive bio", "job search", "career research", "criteria",
      "cover letter"},
     60},
    {{"profile", "career", "bio", "cv"}, 40},
    {{"execution", "plan", "outreach", "template", "email-response", "activity", "agent-test", "tolvar"},
     -35},
}};

bool contains(std::string_view haystack, std::string_view needle) { return text_contains(haystack, needle); }

// Whether the lower-cased text holds a word; ASCII text (most chunks, paths
// and file names) is searched as it is rather than copied lower-cased.
class LoweredText {
 public:
  explicit LoweredText(std::string_view text) : text_(text), ascii_(is_ascii_text(text)) {}
  bool has(std::string_view word) {
    if (ascii_) return ascii_lowered_contains(text_, word);
    if (!lowered_) lowered_ = common::to_lower(text_);
    return text_contains(*lowered_, word);
  }
  bool ends_with(std::string_view suffix) {  // `suffix` lower-case ASCII
    if (!ascii_) {
      if (!lowered_) lowered_ = common::to_lower(text_);
      return std::string_view(*lowered_).ends_with(suffix);
    }
    // Without this test the unsigned subtraction below would wrap and substr would throw for a
    // text shorter than the suffix.
    if (text_.size() < suffix.size()) return false;
    const std::string_view tail = text_.substr(text_.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
      char c = tail[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != suffix[i]) return false;
    }
    return true;
  }

 private:
  // A view, so the text must outlive this object.
  std::string_view text_;
  bool ascii_;
  // Filled at the first test of a non-ASCII text and reused by the later ones, as one text is
  // tested against many words.
  std::optional<std::string> lowered_;
};

bool ends_with_spreadsheet(LoweredText& text) { return text.ends_with(".xlsx") || text.ends_with(".csv"); }

// Exact and case-sensitive, so tokens must already be lower-case to be recognised.
template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The points of the first rule whose words the name contains, or 0.
template <std::size_t N>
std::optional<int> rule_points(LoweredText& name, const std::array<NameRule, N>& rules) {
  for (const NameRule& rule : rules)
    for (std::string_view word : rule.words)
      if (name.has(word)) return rule.points;
  // None differs from a rule's points: heuristic_score tries the spreadsheet penalty for a person
  // query only when no rule matched.
  return std::nullopt;
}

const std::string* string_at(const std::optional<std::string>& value) { return value ? &*value : nullptr; }

// The similarity a sort compares: a missing value, or one that is not a
// number at all (NaN), counts as 0 so the order stays a strict weak order.
double sort_similarity(const SearchHit& hit) {
  double s = hit.vector_similarity.value_or(0.0);
  return std::isnan(s) ? 0.0 : s;
}

// A float-to-integer conversion that truncates toward zero and saturates;
// NaN gives 0.
template <class Int>
Int saturating_cast(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  // The limit test must include equality: the largest int64 becomes 2^63 as a double, one more
  // than fits, and casting that would be undefined.
  if (value >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

std::int64_t score_of(const SearchHit& hit) { return hit.relevance_score.value_or(0); }

// Sums the adjustments of one hit. Example: the third of 10 hits, token "salary" in title and
// content, "criteria" in the title, similarity 0.5, no person query: 8 for position, 20 for the
// title, 14 + 22 for the content, 25 from the pay rules and 27 for similarity (27.5 truncated)
// make 116.
std::int64_t heuristic_score(const SearchHit& hit, std::size_t position, std::size_t count,
                             const std::vector<std::string>& tokens, bool pay_query, bool person_query) {
  // The incoming order counts: of 10 hits the first starts with 10 and the last with 1.
  std::int64_t score = static_cast<std::int64_t>(count - position);
  // A hit without a source file gets only its position and similarity points; its content is not
  // searched for tokens either.
  if (const std::string* source_file = string_at(hit.source_file)) {
    LoweredText content(hit.content);
    LoweredText path(*source_file);
    const std::string_view title = search_hit_title_view(*source_file);
    LoweredText name(title);
    for (const std::string& token : tokens) {
      // The title goes first and excludes the path, so a token earns 20 or 8, never both.
      if (name.has(token))
        score += 20;
      else if (path.has(token))
        score += 8;
      if (content.has(token)) {
        score += 14;
        if (is_one_of(token, kPayContentWords)) score += 22;
      }
    }
    if (pay_query) score += rule_points(name, kPayRules).value_or(0);
    if (person_query) {
      // A matching rule also spares a spreadsheet its penalty: "resume.xlsx" gets 60, not 30.
      if (auto points = rule_points(name, kPersonRules))
        score += *points;
      else if (ends_with_spreadsheet(name))
        score -= 30;
    } else if (ends_with_spreadsheet(path)) {
      score -= 10;
    }
    if (person_query) {
      if (const std::string* type = string_at(hit.document_type);
          type && (*type == "rich_text" || *type == "document" || *type == "text"))
        score += 5;
      if (hit.search_type == "filename_match") score += 25;
    }
  }
  // Outside the source file block, so it applies to every hit that has a similarity. A negative
  // one lowers the score, and NaN adds 0.
  if (hit.vector_similarity) score += saturating_cast<std::int32_t>(55.0 * *hit.vector_similarity);
  return score;
}

}  // namespace

// "ada lovelace" yields "ada", "lovelace" and "ada lovelace". One-byte words are left out on their
// own but remain inside the whole name.
DbResult<std::vector<std::string>> load_person_entity_tokens(Connection& conn) {
  auto stmt = conn.prepare_cached("SELECT LOWER(display_name) FROM entities WHERE entity_type IN ('Person', ?) ORDER BY rowid");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, "User_Profile"); !b) return common::Err(query_error(b.error()));
  std::vector<std::string> tokens;
  while (true) {
    auto row = stmt->step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    TRY_ASSIGN(std::string name, stmt->text(0).map_err(query_error));
    // A name that is not valid text fails the whole read.
    if (!common::is_valid_utf8(name))
      return common::Err(DbError::query("invalid UTF-8 in display_name"));
    for (std::string_view word : common::split_white_space(name))
      if (word.size() != 1) tokens.emplace_back(word);
    // Moved only after the loop, because the words were copied out of this string.
    tokens.push_back(std::move(name));
  }
  return tokens;
}

bool is_person_name_query(const std::vector<std::string>& tokens,
                          const std::optional<std::vector<std::string>>& person_tokens) {
  if (tokens.empty() || tokens.size() > 3 || !person_tokens) return false;
  // The query token is looked for inside the person token, so "lovel" finds "lovelace" but
  // "lovelaces" does not. One matching token is enough.
  for (const std::string& token : tokens)
    for (const std::string& person : *person_tokens)
      if (contains(person, token)) return true;
  return false;
}

bool is_person_name_query(Connection& conn, const std::vector<std::string>& tokens) {
  // Repeats the test of the other overload to spare the entity read when the answer is already no.
  if (tokens.empty() || tokens.size() > 3) return false;
  auto loaded = load_person_entity_tokens(conn);
  return is_person_name_query(tokens, loaded ? std::optional(std::move(*loaded)) : std::nullopt);
}

DbResult<std::vector<std::uint8_t>> load_chunk_embedding(Connection& conn, std::string_view chunk_id) {
  auto stmt = conn.prepare(
      "SELECT embedding FROM embeddings WHERE chunk_id = ? AND embedding IS NOT NULL AND length(embedding) > 0");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, chunk_id); !b) return common::Err(query_error(b.error()));
  auto row = stmt->step();
  if (!row) return common::Err(query_error(row.error()));
  // An unknown chunk and one whose embedding is null or empty both end here, as the statement
  // filters out the latter.
  if (!*row) return common::Err(DbError::query("Query returned no rows"));
  return stmt->blob(0).map_err(query_error);
}

void enrich_vector_similarity(Connection& conn, std::string_view query, SearchHits& hits,
                              const QueryEmbedder& embed) {
  // If this vector is empty, hits with a readable blob get similarity 0 rather than none.
  std::vector<float> query_vector = embed(common::trim(query));
  enrich_vector_similarity(conn, query_vector, hits);
}

void enrich_vector_similarity(Connection& conn, std::span<const float> query_vector, SearchHits& hits) {
  enrich_vector_similarity(conn, query_vector, hits, [](const SearchHit&) { return std::nullopt; });
}

void enrich_vector_similarity(Connection& conn, std::span<const float> query_vector, SearchHits& hits,
                              const KnownSimilarity& known) {
  // One statement serves every hit not known already (prepared at the
  // first); each lookup is the one-row read of load_chunk_embedding.
  std::optional<SqlResult<Statement>> prepared;
  for (SearchHit& hit : hits) {
    // A similarity set earlier, even 0, is kept.
    if (hit.vector_similarity) continue;
    if (auto similarity = known(hit)) {
      hit.vector_similarity = static_cast<double>(*similarity);
      continue;
    }
    // A failed prepare is stored too, so it is not tried again for each hit; the remaining hits
    // are then filled only from `known`.
    if (!prepared)
      prepared = conn.prepare_cached(
          "SELECT embedding FROM embeddings WHERE chunk_id = ? AND embedding IS NOT NULL AND length(embedding) > 0");
    SqlResult<Statement>& stmt = *prepared;
    // A failure here or below skips just this hit and leaves its similarity unset, which is not
    // the same as 0.
    if (!stmt || !stmt->reset() || !stmt->bind(1, hit.chunk_id)) continue;
    auto row = stmt->step();
    if (!row || !*row) continue;
    auto blob = stmt->blob(0);
    if (!blob) continue;
    auto stored = blob_to_f32_vec(*blob);
    if (!stored) continue;
    // Stays 0 when the lengths differ or either vector is empty or nearly zero; the hit then
    // counts as compared.
    float similarity = 0.0f;
    if (!query_vector.empty() && !stored->empty() && query_vector.size() == stored->size()) {
      // One pass collects all three sums: query (1, 0) and row (3, 4) give dot 3, query_sq 1 and
      // row_sq 25, for which the cosine is 0.6.
      float dot = 0.0f, query_sq = 0.0f, row_sq = 0.0f;
      for (std::size_t k = 0; k < query_vector.size(); ++k) {
        dot += query_vector[k] * (*stored)[k];
        query_sq += query_vector[k] * query_vector[k];
        row_sq += (*stored)[k] * (*stored)[k];
      }
      if (query_sq > kZeroSquaredNorm && row_sq > kZeroSquaredNorm)
        similarity = finish_cosine(dot, query_sq, row_sq);
    }
    hit.vector_similarity = static_cast<double>(similarity);
  }
}

SearchHits rank_search_results(const std::vector<std::string>& tokens,
                               const std::optional<std::vector<std::string>>& person_tokens,
                               SearchHits hits) {
  bool person_query = is_person_name_query(tokens, person_tokens);
  bool pay_query = std::any_of(tokens.begin(), tokens.end(),
                               [](const std::string& t) { return is_one_of(t, kPayWords); });
  // Every score is written before the sort, whose comparison reads it from the hits.
  for (std::size_t i = 0; i < hits.size(); ++i) {
    std::int64_t score = heuristic_score(hits[i], i, hits.size(), tokens, pay_query, person_query);
    hits[i].relevance_score = score;
  }
  // The order is sorted, not the hits: each is moved once, into its place.
  std::vector<std::size_t> order(hits.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so hits with equal scores keep their incoming order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return score_of(hits[a]) > score_of(hits[b]); });
  SearchHits ranked;
  ranked.reserve(hits.size());
  // The hits are moved out only now, since the sort still had to read them through their indices.
  for (std::size_t i : order) ranked.push_back(std::move(hits[i]));
  return ranked;
}

SearchHits rank_search_results(Connection& conn, const std::vector<std::string>& tokens, SearchHits hits) {
  auto loaded = load_person_entity_tokens(conn);
  return rank_search_results(tokens, loaded ? std::optional(std::move(*loaded)) : std::nullopt,
                             std::move(hits));
}

SearchHits diversify_by_source_file(SearchHits hits) {
  std::map<std::string, int> per_file;
  SearchHits kept;
  for (SearchHit& hit : hits) {
    // Hits without a source file share the empty name, so at most two of them remain as well.
    // Files a, a, b, a give a, a, b.
    int& count = per_file[hit.source_file.value_or(std::string())];
    if (count >= 2) continue;
    ++count;
    kept.push_back(std::move(hit));
  }
  return kept;
}

SearchHits rank_by_vector_similarity(SearchHits hits) {
  // Compares the unrounded values, so 0.874 stands before 0.871 although both score 87. A hit
  // without similarity sorts as 0, ahead of negative ones.
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    return sort_similarity(a) > sort_similarity(b);
  });
  // Rounded here, not truncated as in heuristic_score: 0.875 gives 88. NaN becomes 0 in the cast,
  // matching its place in the sort.
  for (SearchHit& hit : hits)
    hit.relevance_score = hit.vector_similarity
                              ? saturating_cast<std::int64_t>(std::round(*hit.vector_similarity * 100.0))
                              : std::int64_t{0};
  return hits;
}

}  // namespace db
