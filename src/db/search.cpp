/* The search cascade, in this order (every step writes one console line
 * beginning "hybrid_search", as noted):
 *   1  open the connection, unless the caller gives one
 *                                          (error: connection variant)
 *   2  back-fill the full-text index       (error returned; skipped while the
 *                                           change key shows it already full,
 *                                           or every write since went through
 *                                           the full-text triggers)
 *   3  trim the query; blank: []           (no line)
 *   4  tokens (distinct, at most kMaxQueryTokens); line
 *      "query=... tokens=... mode=..."
 *   5  not semantic, tokens present:
 *      5.1 full-text match, BM25 order, 100 rows; any failure = nothing found;
 *          line only when it found something, and then 5.2 is skipped
 *      5.2 keyword OR match, 100 rows; line always; failure returned
 *   6  not semantic, still nothing: whole-phrase match, 50 rows; line always
 *      (5.2 and 6 read only the rows of the indexed terms that hold the
 *      pattern's pieces, found in the vocabulary, unless no piece has three
 *      characters or narrows anything: then every row; 6 reads those rows
 *      newest first, search_newest_rows.hpp, and ends once 50 hold the
 *      phrase; past a few hundred rows read, a phrase of whole words reads
 *      only the rows whose positions can hold it,
 *      search_phrase_candidates.hpp)
 *   7  ranking words = tokens, else the fallback words
 *   8  not semantic, person-name query: file-name supplement, first chunk of
 *      each matching file; line always; merged
 *   9  not keyword: vector step, 40 hits; line only when it found some; merged,
 *      unless the query vector carries no meaning (search_embedder.hpp): then
 *      a hit needs a text match
 *  10  filters: source-code rule, field filters, provenance
 *  11  nothing left: an empty list (the user's notice is built by
 *      nothing_found_notice where it is shown)
 *  12  ranking (semantic: by similarity; else enrichment in hybrid mode,
 *      heuristic score, at most two per file for person-name queries)
 *  13  the kept hits dated (their files' modification times), unless the
 *      caller dates the ones it shows; a date filter dates the hits in 10
 * Steps 3 to 12 read inside one read transaction, so every step sees the
 * same database (the vector cache's key included); it is the one step 2 read
 * the key in, unless the back-fill had to write.
 * The full-text step's ranking of plain words comes from postings kept in
 * memory at that key (search_text_index.hpp), and its chunk rows are kept
 * there too (search_row_cache.hpp). Step 9's scan reads only vectors kept
 * in memory: it is begun on idle cores before step 5 and finished in its
 * place. Neither waits for what it keeps to be loaded whole: until the
 * background worker (search_catch_up.hpp) has loaded it, the statements
 * answer. In hybrid mode the ranking's similarities of the text hits are read
 * from the same vectors (with the values the reference computes), with or
 * without a scan.
 */
#include "db/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/text.hpp"
#include "db/chunk_store.hpp"
#include "db/chunk_terms.hpp"
#include "db/crypto.hpp"
#include "db/provenance.hpp"
#include "db/read_transaction.hpp"
#include "db/search_catch_up.hpp"
#include "db/search_timing.hpp"
#include "db/search_trace.hpp"
#include "db/search_hit.hpp"
#include "db/search_file_names.hpp"
#include "db/search_newest_rows.hpp"
#include "db/search_phrase_candidates.hpp"
#include "db/search_ranking.hpp"
#include "db/search_row_cache.hpp"
#include "db/search_text_index.hpp"
#include "db/vector_index.hpp"

namespace db {
namespace {

constexpr const char* kFullTextSql =
    "SELECT e.chunk_id, e.content, e.source_file, e.created_at FROM embeddings_fts JOIN embeddings e ON "
    "e.rowid = embeddings_fts.rowid WHERE embeddings_fts MATCH ? ORDER BY bm25(embeddings_fts) LIMIT 100";
// The best 100 matches by BM25 from the index alone, and the chunk row of one.
constexpr std::size_t kFullTextLimit = 100;
constexpr const char* kFullTextTopSql =
    "SELECT rowid FROM embeddings_fts WHERE embeddings_fts MATCH ? ORDER BY bm25(embeddings_fts) LIMIT 100";
constexpr const char* kChunkByRowidSql =
    "SELECT chunk_id, content, source_file, created_at, rowid FROM embeddings WHERE rowid = ?";
// The text steps also select the row id (last, after the columns they rank
// by), which lets the ranking take stored vectors from memory.
// The phrase step's rows.
constexpr std::size_t kPhraseLimit = 50;
// Rows read newest first before a phrase's candidates are asked of the
// index's positions: a phrase of common words is mostly found in fewer.
constexpr std::size_t kPhraseNewestBudget = 256;
constexpr const char* kPhraseSql =
    "SELECT chunk_id, content, source_file, created_at, rowid FROM embeddings WHERE LOWER(content) LIKE ? "
    "ORDER BY created_at DESC LIMIT 50";
constexpr const char* kIndexedPhraseSql =
    "SELECT chunk_id, content, source_file, created_at, rowid FROM embeddings WHERE rowid IN (SELECT rowid FROM "
    "embeddings_fts WHERE embeddings_fts MATCH ?2) AND LOWER(content) LIKE ?1 "
    "ORDER BY created_at DESC LIMIT 50";
// The first chunk of each file whose path matches, read from the path
// index (its entries carry the row ids), each path lowered and tested once
// per file rather than once per chunk: the test names the group's path
// through an aggregate, so that it is not moved into the WHERE clause.
constexpr const char* kFileNameSql =
    "SELECT chunk_id, content, source_file, created_at, rowid FROM embeddings WHERE rowid IN (SELECT MIN(rowid) "
    "FROM embeddings WHERE source_file IS NOT NULL GROUP BY source_file "
    "HAVING LOWER(MIN(source_file)) LIKE ?) ORDER BY source_file ASC, rowid ASC";

struct ChunkRow {
  std::string chunk_id, content;
  std::optional<std::string> source_file;
  std::string created_at;
  std::optional<std::int64_t> rowid;
};

// The four chunk columns every text step selects first.
SqlResult<ChunkRow> read_chunk_row(const Statement& stmt) {
  ChunkRow row;
  TRY_ASSIGN(row.chunk_id, stmt.text(0));
  TRY_ASSIGN(row.content, stmt.text(1));
  TRY_ASSIGN(row.source_file, stmt.text_opt(2));
  TRY_ASSIGN(row.created_at, stmt.text(3));
  return row;
}

// The row id, when the statement selects it (column `col`); a value that
// is not an integer leaves the hit without one.
void read_rowid(ChunkRow& row, const Statement& stmt, int col) {
  if (col < 0) return;
  if (auto id = stmt.int64(col)) row.rowid = *id;
}

// Undated: the search dates the hits it keeps, once each.
SearchHit hit_of(const ChunkRow& row, std::string_view search_type) {
  return undated_search_hit(row.chunk_id, row.content, row.source_file, row.created_at, search_type, row.rowid);
}

// Runs a prepared, bound statement to the end, one hit per row; the row id,
// when selected, is column `rowid_col`.
SqlResult<SearchHits> collect_hits(Statement& stmt, std::string_view search_type, int rowid_col = -1) {
  SearchHits hits;
  while (true) {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    TRY_ASSIGN(ChunkRow chunk, read_chunk_row(stmt));
    read_rowid(chunk, stmt, rowid_col);
    hits.push_back(hit_of(chunk, search_type));
  }
  return hits;
}

// The hits of the chunk rows `ids`, in that order, from the rows kept at
// `key` where they are (and kept there once read); none when a row is not
// there.
SqlResult<std::optional<SearchHits>> hits_of_rows(Connection& conn, const EmbeddingsChangeKey* key,
                                                  const std::vector<std::int64_t>& ids, std::string_view search_type) {
  SearchHits hits;
  hits.reserve(ids.size());
  std::optional<Statement> stmt;  // prepared when a row is not kept
  const auto kept_rows = key ? cached_chunk_rows(*key, ids) : std::vector<std::shared_ptr<const CachedChunkRow>>();
  for (std::size_t at = 0; at < ids.size(); ++at) {
    const std::int64_t id = ids[at];
    if (key && kept_rows[at]) {
      hits.push_back(cached_row_hit(*kept_rows[at], search_type, id));
      continue;
    }
    if (!stmt) {
      TRY_ASSIGN(Statement prepared, conn.prepare_cached(kChunkByRowidSql));
      stmt = std::move(prepared);
    }
    TRY(stmt->reset());
    TRY(stmt->bind(1, id));
    TRY_ASSIGN(bool row, stmt->step());
    if (!row) return std::optional<SearchHits>();
    TRY_ASSIGN(ChunkRow chunk, read_chunk_row(*stmt));
    CachedChunkRow read = cached_row_of(std::move(chunk.chunk_id), std::move(chunk.content),
                                        std::move(chunk.source_file), std::move(chunk.created_at));
    hits.push_back(cached_row_hit(read, search_type, id));
    if (key) remember_chunk_row(*key, id, std::move(read));
  }
  return std::optional<SearchHits>(std::move(hits));
}

// The full-text step as one statement: every match joined to its chunk row,
// then sorted.
SqlResult<SearchHits> full_text_search_joined(Connection& conn, const std::string& expression) {
  TRY_ASSIGN(Statement stmt, conn.prepare_cached(kFullTextSql));
  TRY(stmt.bind(1, expression));
  return collect_hits(stmt, "fts_bm25");
}

// The same hits in two passes: the best 100 row ids by BM25 from the index
// alone, then the chunk rows of those. The joined form reads the chunk row of
// every match before it sorts; this reads only the kept ones. Both sort the
// same matches (in row id order) by the same BM25 with ties in that order,
// so they keep the same rows in the same order (the ids come from the kept
// postings when they can, ranked as the index ranks them), unless a kept id has no
// chunk row (a stale index entry, which the join drops and so lets a later
// match in): then the joined form answers.
SqlResult<SearchHits> full_text_search(Connection& conn, const std::string& db_path,
                                       const std::vector<std::string>& tokens, SearchPath path,
                                       const EmbeddingsChangeKey* key) {
  const std::string expression = fts_match_expression(tokens);
  if (path == SearchPath::Reference) return full_text_search_joined(conn, expression);
  std::vector<std::int64_t> best;
  if (auto kept = key ? kept_full_text_top(conn, *key, db_path, tokens, kFullTextLimit) : std::nullopt) {
    best = std::move(*kept);
  } else {
    TRY_ASSIGN(Statement top, conn.prepare_cached(kFullTextTopSql));
    TRY(top.bind(1, expression));
    while (true) {
      TRY_ASSIGN(bool row, top.step());
      if (!row) break;
      TRY_ASSIGN(std::int64_t id, top.int64(0));
      best.push_back(id);
    }
  }
  TRY_ASSIGN(std::optional<SearchHits> hits, hits_of_rows(conn, key, best, "fts_bm25"));
  if (!hits) return full_text_search_joined(conn, expression);
  return std::move(*hits);
}

// What the vocabulary says of the rows LIKE '%pattern%' keeps; one that
// cannot be read (a database whose vocabulary could not be built) narrows
// nothing.
VocabularyCandidates candidates_of(Connection& conn, std::string_view pattern, const EmbeddingsChangeKey* key,
                                   const std::string& db_path) {
  auto found = vocabulary_candidates(conn, pattern, key, db_path);
  return found ? std::move(*found) : VocabularyCandidates{VocabularyUnanswered{}};
}

// The rows of the full-text query ?n: a superset of the rows the scan's
// LOWER(content) LIKE keeps (the index folds case at least as far as LOWER
// does), so the scan's own test, kept beside it, decides.
std::string full_text_candidates(std::size_t n) {
  return fmt::format("SELECT rowid FROM embeddings_fts WHERE embeddings_fts MATCH ?{}", n);
}

// Chunks holding any token (LIKE, the token's "%" and "_" left as wildcards),
// those holding more tokens first, then the newest. With `indexed`, the rows
// are read from the vocabulary's candidates when it can narrow every
// token's (in row id order, as the scan reads them, so ties fall the same
// way); otherwise every row is read.
// `key`: the search's read transaction is at that change key (the
// vocabulary is then looked up in memory).
DbResult<SearchHits> keyword_or_search(Connection& conn, const std::string& db_path,
                                       const std::vector<std::string>& tokens, bool indexed,
                                       const EmbeddingsChangeKey* key) {
  std::string score_terms, conditions, candidates;
  std::vector<std::string> expressions;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) {
      score_terms += " + ";
      conditions += " OR ";
    }
    score_terms += fmt::format("CASE WHEN LOWER(content) LIKE ?{} THEN 1 ELSE 0 END", i + 1);
    conditions += fmt::format("LOWER(content) LIKE ?{}", i + 1);
    if (!indexed) continue;
    VocabularyCandidates found = candidates_of(conn, tokens[i], key, db_path);
    if (std::holds_alternative<VocabularyUnanswered>(found)) {
      indexed = false;
    } else if (auto* match = std::get_if<VocabularyMatch>(&found)) {
      if (!candidates.empty()) candidates += " UNION ";
      candidates += full_text_candidates(tokens.size() + expressions.size() + 1);
      expressions.push_back(std::move(match->expression));
    }
  }
  // No row holds any token: nothing to read.
  if (indexed && expressions.empty()) return SearchHits{};
  auto sql = [&](bool from_index) {
    return fmt::format(
        "SELECT chunk_id, content, source_file, created_at, ({}) AS match_score, rowid FROM embeddings WHERE {}({}) "
        "ORDER BY match_score DESC, created_at DESC LIMIT 100",
        score_terms, from_index ? "rowid IN (" + candidates + ") AND " : std::string(), conditions);
  };
  auto run = [&]() -> SqlResult<SearchHits> {
    std::optional<Statement> stmt;
    bool from_index = false;
    if (indexed)
      if (auto prepared = conn.prepare(sql(true))) {
        stmt = std::move(*prepared);
        from_index = true;
      }
    if (!stmt) {
      TRY_ASSIGN(Statement scan, conn.prepare(sql(false)));
      stmt = std::move(scan);
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) TRY(stmt->bind(static_cast<int>(i + 1), "%" + tokens[i] + "%"));
    if (from_index)
      for (std::size_t k = 0; k < expressions.size(); ++k)
        TRY(stmt->bind(static_cast<int>(tokens.size() + k + 1), expressions[k]));
    return collect_hits(*stmt, "keyword_or", 5);
  };
  return run().map_err(query_error);
}

// The first chunk (by row id) of every file whose lower-cased path holds a
// ranking word, once per file for all words. With `key` the paths are
// tested in memory (search_file_names.hpp) where they can be.
DbResult<SearchHits> file_name_supplement(Connection& conn, const std::string& db_path,
                                          const std::vector<std::string>& words,
                                          const EmbeddingsChangeKey* key) {
  auto run = [&]() -> SqlResult<SearchHits> {
    std::set<std::string> files, chunks;
    SearchHits hits;
    for (const std::string& word : words) {
      if (auto kept = key ? files_whose_path_holds(conn, *key, db_path, word) : std::nullopt) {
        std::vector<const std::string*> paths;
        std::vector<std::int64_t> firsts;
        for (const FirstChunkOfFile& file : *kept)
          if (!files.count(file.source_file)) {
            paths.push_back(&file.source_file);
            firsts.push_back(file.rowid);
          }
        TRY_ASSIGN(std::optional<SearchHits> read, hits_of_rows(conn, key, firsts, "filename_match"));
        if (read) {
          for (std::size_t i = 0; i < read->size(); ++i) {
            files.insert(*paths[i]);
            if (!chunks.insert((*read)[i].chunk_id).second) continue;
            hits.push_back(std::move((*read)[i]));
          }
          continue;
        }
      }
      TRY_ASSIGN(Statement stmt, conn.prepare_cached(kFileNameSql));
      TRY(stmt.bind(1, "%" + word + "%"));
      while (true) {
        TRY_ASSIGN(bool row, stmt.step());
        if (!row) break;
        TRY_ASSIGN(ChunkRow chunk, read_chunk_row(stmt));
        if (!files.insert(chunk.source_file.value_or("")).second) continue;
        if (!chunks.insert(chunk.chunk_id).second) continue;
        read_rowid(chunk, stmt, 4);
        hits.push_back(hit_of(chunk, "filename_match"));
      }
    }
    return hits;
  };
  return run().map_err(query_error);
}

// The chunks holding the whole query; with `indexed`, as keyword_or_search.
DbResult<SearchHits> phrase_search(Connection& conn, const std::string& db_path, std::string_view query, bool indexed,
                                   const EmbeddingsChangeKey* key) {
  const std::string lowered = common::to_lower(query);
  auto run = [&]() -> SqlResult<SearchHits> {
    std::optional<Statement> stmt;
    const VocabularyCandidates found =
        indexed ? candidates_of(conn, lowered, key, db_path) : VocabularyCandidates{VocabularyUnanswered{}};
    if (std::holds_alternative<VocabularyNoRows>(found)) return SearchHits{};
    const auto* match = std::get_if<VocabularyMatch>(&found);
    const std::string pattern = "%" + lowered + "%";
    // A phrase of whole words: the rows whose positions can hold it. A
    // query reaches this step when it has no token but short and common
    // words, whose terms are in most rows: the vocabulary's rows would then
    // narrow nothing.
    const std::optional<std::string> adjacent = indexed ? phrase_candidates(conn, key, db_path, lowered) : std::nullopt;
    const std::string* among = adjacent ? &*adjacent : match ? &match->expression : nullptr;
    // A phrase many rows hold is answered by the newest rows that hold it;
    // one few rows hold, by reading those of its candidates, newest first.
    if (indexed && key) {
      if (adjacent)
        if (auto newest = newest_rows_like(conn, *key, db_path, pattern, kPhraseLimit, kPhraseNewestBudget))
          return std::move(*newest);
      if (auto newest = newest_rows_like(conn, *key, db_path, pattern, kPhraseLimit, SIZE_MAX, among))
        return std::move(*newest);
    }
    if (among)
      if (auto from_index = conn.prepare_cached(kIndexedPhraseSql)) {
        stmt = std::move(*from_index);
        TRY(stmt->bind(2, *among));
      }
    if (!stmt) {
      TRY_ASSIGN(Statement scan, conn.prepare_cached(kPhraseSql));
      stmt = std::move(scan);
    }
    TRY(stmt->bind(1, pattern));
    return collect_hits(*stmt, "phrase_fallback", 4);
  };
  return run().map_err(query_error);
}

// Steps 2 to 12, the hits undated but where a date filter needed them.
DbResult<SearchHits> ranked_search(Connection& conn, const std::string& db_path, std::string_view raw_query,
                                   const SearchFilters& filters, const QueryEmbedder& embed, SearchPath path) {
  // 2. Full-text back-fill. The key is read in the read transaction of the
  // search, which goes on when there is nothing to fill; the back-fill
  // writes, so it runs between two read transactions.
  const bool indexed = path == SearchPath::Indexed;
  if (indexed) note_search_made();
  SearchClock clock(conn.raw());
  std::optional<ReadTransaction> transaction;
  transaction.emplace(conn);
  std::optional<EmbeddingsChangeKey> current = indexed ? read_embeddings_change_key(conn, db_path) : std::nullopt;
  if (!current || !embeddings_fts_known_populated(*current)) {
    transaction.reset();
    TRY(ensure_embeddings_fts_populated(conn));
    if (current) note_embeddings_fts_populated(*current);
  }

  // 3-4. Query and tokens.
  const std::string query(common::trim(raw_query));
  if (query.empty()) return SearchHits{};
  if (!transaction) {
    transaction.emplace(conn);
    current = indexed ? read_embeddings_change_key(conn, db_path) : std::nullopt;
  }
  // Rows are kept for later searches only when read as committed.
  const EmbeddingsChangeKey* rows_key = current && transaction->open() ? &*current : nullptr;
  clock.lap(SearchTiming::Begin);
  if (rows_key) follow_chunk_rows(conn, *rows_key);
  clock.lap(SearchTiming::Rows);
  const std::vector<std::string> tokens = search_query_tokens(query);
  const SearchMode mode = filters.mode;
  // Neither the query nor its words are traced.
  search_trace("hybrid_search query of {} characters, {} token(s), mode={}", common::char_count(query),
               tokens.size(), mode.text());

  std::optional<std::vector<float>> query_vector;
  auto query_embedding = [&]() -> const std::vector<float>& {
    if (!query_vector) query_vector = embed(query);
    return *query_vector;
  };

  // 9, begun. The scan reads only vectors held in memory: with them at
  // hand it runs on the idle cores while this thread takes the text steps,
  // and is finished after them. A query vector without meaning finds no
  // hits of its own: hybrid mode then takes only the similarities of the
  // text hits, read from the same vectors without a scan.
  const bool vector_hits = mode != SearchMode::Keyword && query_vector_carries_meaning(query_embedding());
  const bool vector_step = mode == SearchMode::Hybrid || vector_hits;
  std::optional<PendingVectorSearch> pending;
  if (vector_step && current) {
    TRY_ASSIGN(std::shared_ptr<const VectorSnapshot> vectors, cached_vectors(conn, *current, db_path));
    pending.emplace(std::move(vectors), query_embedding(), vector_hits);
  }
  clock.lap(SearchTiming::Vectors);

  // 5-6. Text cascade.
  SearchHits results;
  if (mode != SearchMode::Semantic && !tokens.empty()) {
    auto fts = full_text_search(conn, db_path, tokens, path, rows_key);
    if (fts && !fts->empty()) {
      search_trace("hybrid_search FTS returned {} results", fts->size());
      results = std::move(*fts);
    } else {
      TRY_ASSIGN(results, keyword_or_search(conn, db_path, tokens, indexed, rows_key));
      search_trace("hybrid_search keyword OR returned {} results", results.size());
    }
  }
  if (mode != SearchMode::Semantic && results.empty()) {
    TRY_ASSIGN(results, phrase_search(conn, db_path, query, indexed, rows_key));
    search_trace("hybrid_search phrase fallback returned {} results", results.size());
  }
  clock.lap(SearchTiming::Text);

  // 7-8. Ranking words and the file-name supplement.
  const std::vector<std::string> words = search_ranking_words(query, tokens);
  std::optional<std::vector<std::string>> person_tokens;
  if (mode != SearchMode::Semantic) {
    if (auto loaded = load_person_entity_tokens(conn)) person_tokens = std::move(*loaded);
  }
  const bool person_query = is_person_name_query(words, person_tokens);
  if (mode != SearchMode::Semantic && person_query) {
    TRY_ASSIGN(SearchHits by_name, file_name_supplement(conn, db_path, words, rows_key));
    search_trace("hybrid_search filename supplement returned {} files", by_name.size());
    results = merge_search_results(std::move(results), std::move(by_name));
  }
  clock.lap(SearchTiming::Names);

  // 9, finished.
  if (vector_hits) {
    TRY_ASSIGN(SearchHits similar, pending ? pending->finish(conn, rows_key)
                                           : vector_similarity_search(conn, query_embedding()));
    if (!similar.empty()) {
      search_trace("hybrid_search vector similarity returned {} results", similar.size());
      results = merge_search_results(std::move(results), std::move(similar));
    }
  }

  clock.lap(SearchTiming::VectorScan);

  // 10-11. Filters.
  if (filters.date_from || filters.date_to) date_search_hits(results);  // the dates they test
  apply_search_filters(results, filters);
  TRY_ASSIGN(std::unordered_set<std::string> derived, derived_source_files(conn));
  apply_provenance(results, derived, filters);
  clock.lap(SearchTiming::Filters);
  if (results.empty()) return SearchHits{};

  // 12. Ranking.
  if (mode == SearchMode::Semantic) return rank_by_vector_similarity(std::move(results));
  if (mode == SearchMode::Hybrid) {
    const std::vector<float>& vector = query_embedding();
    enrich_vector_similarity(conn, vector, results, [&](const SearchHit& hit) -> std::optional<float> {
      if (!pending || !hit.rowid) return std::nullopt;
      return pending->similarity_of(*hit.rowid);
    });
  }
  results = rank_search_results(words, person_tokens, std::move(results));
  if (person_query) results = diversify_by_source_file(std::move(results));
  clock.lap(SearchTiming::Rank);
  return results;
}

}  // namespace

DbResult<SearchHits> phrase_fallback_search(Connection& conn, std::string_view query) {
  TRY_ASSIGN(SearchHits hits, phrase_search(conn, std::string(), query, true, nullptr));
  date_search_hits(hits);
  return hits;
}

SearchHits merge_search_results(SearchHits primary, SearchHits extra) {
  std::unordered_set<std::string> seen;
  for (const SearchHit& hit : primary) seen.insert(hit.chunk_id);
  for (SearchHit& hit : extra) {
    if (!seen.insert(hit.chunk_id).second) continue;
    primary.push_back(std::move(hit));
  }
  return primary;
}

common::Json nothing_found_notice(std::string_view query, const SearchFilters& filters) {
  common::Json notice = common::Json::object();
  notice["message"] = "No chunks found matching query";
  notice["query"] = common::trim(query);
  notice["search_type"] = "none";
  notice["mode"] = filters.mode.text();
  notice["filters_applied"] = filters.any_field_filter();
  return notice;
}

DbResult<SearchHits> hybrid_search_with_filters(const std::string& db_path, std::string_view query,
                                                const SearchFilters& filters) {
  return hybrid_search_with_filters(db_path, query, filters, embed_search_query, SearchPath::Indexed);
}

DbResult<SearchHits> hybrid_search_with_filters(const std::string& db_path, std::string_view query,
                                                const SearchFilters& filters, const QueryEmbedder& embed) {
  return hybrid_search_with_filters(db_path, query, filters, embed, SearchPath::Indexed);
}

DbResult<SearchHits> hybrid_search_with_filters(const std::string& db_path, std::string_view raw_query,
                                                const SearchFilters& filters, const QueryEmbedder& embed,
                                                SearchPath path) {
  // 1. Connection.
  TRY_ASSIGN(Connection conn, connect(db_path));
  return hybrid_search_with_filters(conn, db_path, raw_query, filters, embed, path);
}

DbResult<SearchHits> hybrid_search_with_filters(Connection& conn, const std::string& db_path,
                                                std::string_view raw_query, const SearchFilters& filters,
                                                const QueryEmbedder& embed, SearchPath path, HitDates dates) {
  TRY_ASSIGN(SearchHits hits, ranked_search(conn, db_path, raw_query, filters, embed, path));
  if (dates == HitDates::All) date_search_hits(hits);
  return hits;
}

}  // namespace db
