// The order in which search hits are shown.
//  - Hybrid and keyword mode: a heuristic score (position, query words in the
//    file name, path and text, pay and person-name adjustments, 55 x the
//    vector similarity), then a stable sort by it; for a question about a
//    person the knowledge graph knows, at most two hits per file.
//  - Semantic mode: a stable sort by vector similarity, score = 100 x it.
// Ranking never fails a search: failed reads only leave adjustments out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"
#include "db/search_embedder.hpp"
#include "db/search_request.hpp"
#include "db/sqlite.hpp"

namespace db {

// The lower-cased words (longer than one byte) and whole names of the
// "Person" and "User_Profile" entities, in row order.
DbResult<std::vector<std::string>> load_person_entity_tokens(Connection& conn);

// One to three tokens, one of them inside a person token.
bool is_person_name_query(Connection& conn, const std::vector<std::string>& tokens);
// The same test on person tokens already loaded (none: the load failed).
bool is_person_name_query(const std::vector<std::string>& tokens,
                          const std::optional<std::vector<std::string>>& person_tokens);

// The stored blob of one chunk; an error when there is none.
DbResult<std::vector<std::uint8_t>> load_chunk_embedding(Connection& conn, std::string_view chunk_id);

// Writes `vector_similarity` into every hit that lacks it and whose chunk has
// a readable embedding. The first form embeds `query` with `embed`.
void enrich_vector_similarity(Connection& conn, std::string_view query, SearchHits& hits,
                              const QueryEmbedder& embed = embed_search_query);
void enrich_vector_similarity(Connection& conn, std::span<const float> query_vector, SearchHits& hits);
// The same, taking the similarity from `known` where it gives one (the
// search's in-memory vectors) instead of reading the chunk's blob.
using KnownSimilarity = std::function<std::optional<float>(const SearchHit& hit)>;
void enrich_vector_similarity(Connection& conn, std::span<const float> query_vector, SearchHits& hits,
                              const KnownSimilarity& known);

// Scores (`relevance_score`) and sorts the hits of a hybrid or keyword search.
SearchHits rank_search_results(Connection& conn, const std::vector<std::string>& tokens, SearchHits hits);
SearchHits rank_search_results(const std::vector<std::string>& tokens,
                               const std::optional<std::vector<std::string>>& person_tokens,
                               SearchHits hits);

// Keeps at most two hits per source file, in order.
SearchHits diversify_by_source_file(SearchHits hits);

// The semantic-mode order and score.
SearchHits rank_by_vector_similarity(SearchHits hits);

}  // namespace db
