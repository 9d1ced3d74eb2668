// Search latency on generated indexes of 10,000 and 100,000 chunks.
//
// Each index is a real encrypted database made by the schema code, its chunk
// rows written into `embeddings` in one transaction (Zipf-distributed words,
// random unit vectors). For every mode, 200 queries of one to three words
// with a query vector near a stored chunk; the figures are the median and
// the 95th percentile of the whole search call. The floor of the vector step
// is a raw scan of the same vectors in memory (one dot product per chunk,
// row-major floats), the least any exact vector search over the index must
// do; the floor of a hybrid search adds a plain FTS5 bm25 top-100 query of
// the same tokens on an open connection. Ratios are our median over the
// floor's median.
//
// A word in no chunk: 50 one-word hybrid and keyword searches for words no
// chunk holds, against 50 for words some chunks hold (the ratio first).
//
// After a change: one file of 8 chunks is added (one transaction, as the
// ingestion writes it) and the next search timed, then the file is removed
// and the next search timed, 20 times each; these medians are printed as a
// ratio to the warm median of the same queries, then in milliseconds. The first search of a process
// (the cold load of every vector) and the direct per-row scan are timed on
// a few queries for comparison.
//
// A real vocabulary: the generated words above are 5,000; a folder of real
// documents (by default Debian's package documentation, /usr/share/doc) and
// a generated personal notes vault (notes_corpora.hpp, 3,000 notes by
// default) are each indexed by the service's own walk of a folder (fallback
// embedder, queries embedded as the service embeds them), and on each: 50
// hybrid and keyword searches for a word in no document against 50 for a
// word of its vocabulary (the ratio first), and 50 for words in 100 chunks
// or more (each reads a full hundred rows); 50 searches of two of the 30
// words in the most chunks and 20 of two of the 10 short ones (two or three
// letters), each searched once before; and 20 edits (a
// note saved and stored as the watcher stores it), each followed by a search
// of two common words and the same search again once steady (the ratio
// first). Then every one of the vault's figures over the documents' same
// figure, the vault's scaled to the documents' chunk count (ratio first).
// The folder is skipped when it is missing.
//
// Usage: search_bench [--folder DIR | --no-folder] [--vault NOTES] [chunks ...]
//        (default: --folder /usr/share/doc --vault 3000 10000 100000; --vault 0: no vault)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "db/search.hpp"
#include "db/search_catch_up.hpp"
#include "db/search_request.hpp"
#include "db/search_row_cache.hpp"
#include "db/vector_index.hpp"
#include "db/search_embedder.hpp"
#include "db/vocabulary_index.hpp"
#include "common/app_handle.hpp"
#include "ingestion/embeddings/embeddings.hpp"
#include "ingestion/watcher/ingest_file.hpp"
#include "ingestion/watcher/rescan.hpp"
#include "bench_index.hpp"
#include "notes_corpora.hpp"
#include "test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench::fail;
using bench::kDim;
using bench::percentile;
using bench::QuietStdout;
constexpr int kQueries = 200;
constexpr int kReferenceQueries = 3;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Query {
  std::string text;
  std::vector<float> vector;
};

std::vector<Query> make_queries(const bench::Corpus& corpus, int count, std::mt19937& rng) {
  std::size_t chunks = corpus.vectors.size() / kDim;
  std::uniform_int_distribution<std::size_t> chunk(0, chunks - 1), common(20, 400), rare(400, 4999);
  std::uniform_int_distribution<int> words(1, 3);
  std::normal_distribution<float> noise(0.0f, 0.04f);
  std::vector<Query> queries;
  for (int q = 0; q < count; ++q) {
    Query query;
    for (int n = words(rng); n > 0; --n) {
      if (!query.text.empty()) query.text += ' ';
      query.text += corpus.words[n % 2 ? common(rng) : rare(rng)];
    }
    // Near one stored chunk, so the vector step has hits to keep.
    const float* base = corpus.vectors.data() + chunk(rng) * kDim;
    float sq = 0;
    for (std::size_t k = 0; k < kDim; ++k) {
      query.vector.push_back(base[k] + noise(rng));
      sq += query.vector.back() * query.vector.back();
    }
    for (float& x : query.vector) x /= std::sqrt(sq);
    queries.push_back(std::move(query));
  }
  return queries;
}

// The floor: one dot product per stored vector and nothing else, summed in
// four independent vector registers so only memory bounds it.
typedef float Float4 __attribute__((vector_size(16)));

double raw_scan_ms(const bench::Corpus& corpus, const std::vector<float>& query, float& sink) {
  auto start = Clock::now();
  std::size_t chunks = corpus.vectors.size() / kDim;
  const float* row = corpus.vectors.data();
  float best = -2.0f;
  for (std::size_t i = 0; i < chunks; ++i, row += kDim) {
    Float4 s0{}, s1{}, s2{}, s3{};
    for (std::size_t k = 0; k < kDim; k += 16) {
      Float4 q0, q1, q2, q3, r0, r1, r2, r3;
      std::memcpy(&q0, &query[k], 16);
      std::memcpy(&q1, &query[k + 4], 16);
      std::memcpy(&q2, &query[k + 8], 16);
      std::memcpy(&q3, &query[k + 12], 16);
      std::memcpy(&r0, row + k, 16);
      std::memcpy(&r1, row + k + 4, 16);
      std::memcpy(&r2, row + k + 8, 16);
      std::memcpy(&r3, row + k + 12, 16);
      s0 += q0 * r0;
      s1 += q1 * r1;
      s2 += q2 * r2;
      s3 += q3 * r3;
    }
    Float4 s = (s0 + s1) + (s2 + s3);
    best = std::max(best, (s[0] + s[1]) + (s[2] + s[3]));
  }
  sink += best;
  return ms_since(start);
}

// The text half of the hybrid floor: the bm25 top-100 of the query's tokens.
double fts_top_ms(db::Connection& conn, const Query& q, std::size_t& rows) {
  auto start = Clock::now();
  const std::string expression = db::fts_match_expression(db::search_query_tokens(q.text));
  auto stmt = conn.prepare(
      "SELECT rowid FROM embeddings_fts WHERE embeddings_fts MATCH ? ORDER BY bm25(embeddings_fts) LIMIT 100");
  if (!stmt || !stmt->bind(1, expression)) fail("fts floor");
  while (stmt->step().value_or(false)) ++rows;
  return ms_since(start);
}

// One file of 8 chunks written in one transaction; its chunk ids are "add-N-k".
void add_file(db::Connection& conn, int n, std::mt19937& rng) {
  if (!conn.execute_batch("BEGIN")) fail("begin");
  for (int k = 0; k < 8; ++k) {
    std::vector<float> v = bench::random_unit(rng);
    auto r = conn.execute(
        "INSERT INTO embeddings (chunk_id, entity_id, content, embedding, source_file, created_at) "
        "VALUES (?, 'profile-default', ?, ?, ?, '2024-02-01 00:00:00')",
        "add-" + std::to_string(n) + "-" + std::to_string(k), std::string("freshly saved words"),
        db::Blob{v.data(), v.size() * sizeof(float)}, "/bench/vault/new/file" + std::to_string(n) + ".md");
    if (!r) fail(r.error().message);
  }
  if (auto r = db::record_chunk_terms(conn, {"freshly saved words"}); !r) fail(r.error().message);
  if (!conn.execute_batch("COMMIT")) fail("commit");
}

void remove_file(db::Connection& conn, int n) {
  auto r = conn.execute("DELETE FROM embeddings WHERE source_file = ?", "/bench/vault/new/file" + std::to_string(n) + ".md");
  if (!r) fail(r.error().message);
}

double search_ms(const std::string& db_path, const Query& q, db::SearchMode mode, db::SearchPath path,
                 std::size_t& hits) {
  db::SearchFilters filters;
  filters.mode = mode;
  filters.include_derived = true;
  auto embed = [&q](std::string_view) { return q.vector; };
  auto start = Clock::now();
  auto r = db::hybrid_search_with_filters(db_path, q.text, filters, embed, path);
  double ms = ms_since(start);
  if (!r) fail(r.error().to_string_unredacted());
  hits += r->size();
  return ms;
}

void run(std::size_t chunks) {
  test_support::TempVault vault;
  auto build_start = Clock::now();
  bench::Corpus corpus = bench::build_chunk_index(vault.db_path(), chunks);
  std::printf("\n%zu chunks: index built in %.1f s\n", chunks, ms_since(build_start) / 1000.0);

  std::mt19937 rng(7);
  std::vector<Query> queries = make_queries(corpus, kQueries, rng);

  float sink = 0;
  std::vector<double> floor, hybrid_floor;
  std::size_t fts_rows = 0;
  {
    auto opened = db::connect(vault.db_path());
    if (!opened) fail(opened.error().to_string_unredacted());
    db::Connection conn = std::move(opened).value();
    for (const Query& q : queries) {
      const double scan = raw_scan_ms(corpus, q.vector, sink);
      floor.push_back(scan);
      hybrid_floor.push_back(scan + fts_top_ms(conn, q, fts_rows));
    }
  }
  double floor_median = percentile(floor, 0.5);
  double hybrid_floor_median = percentile(hybrid_floor, 0.5);

  std::vector<double> cold;
  std::size_t hits = 0;
  {
    QuietStdout quiet;
    for (int i = 0; i < 3; ++i) {
      db::clear_vector_index_cache();
      db::clear_search_row_cache();
      cold.push_back(search_ms(vault.db_path(), queries[static_cast<std::size_t>(i)], db::SearchMode::Semantic,
                               db::SearchPath::Indexed, hits));
    }
  }
  // The vectors are loaded by the background worker; the first search is
  // answered by the direct scan meanwhile. The figures below are warm.
  db::wait_for_search_catch_up();
  std::printf("  semantic, first search of the process (the direct scan, while every vector is loaded in the "
              "background), median of 3: %.1f ms\n",
              percentile(cold, 0.5));
  std::printf("  %-9s %10s %10s %10s %12s %10s\n", "mode", "median ms", "p95 ms", "floor ms", "ratio", "hits/q");
  std::vector<double> warm_semantic, warm_hybrid;

  for (db::SearchMode mode : {db::SearchMode::Hybrid, db::SearchMode::Keyword, db::SearchMode::Semantic}) {
    std::vector<double> times;
    hits = 0;
    {
      QuietStdout quiet;
      for (const Query& q : queries) times.push_back(search_ms(vault.db_path(), q, mode, db::SearchPath::Indexed, hits));
    }
    double median = percentile(times, 0.5);
    const double mode_floor = mode == db::SearchMode::Semantic ? floor_median : hybrid_floor_median;
    std::printf("  %-9s %10.2f %10.2f %10.2f %12.2f %10.1f\n", std::string(mode.text()).c_str(), median,
                percentile(times, 0.95), mode_floor, median / mode_floor, static_cast<double>(hits) / kQueries);
    if (mode == db::SearchMode::Semantic) warm_semantic = times;
    if (mode == db::SearchMode::Hybrid) warm_hybrid = times;
  }
  std::printf("  floors: vector scan %.2f ms; hybrid = FTS5 bm25 top-100 (%.1f rows/q) + vector scan %.2f ms\n",
              floor_median, static_cast<double>(fts_rows) / kQueries, hybrid_floor_median);

  // One word that no chunk holds (not even inside a longer word) against one
  // word that some chunks hold, the same query vectors; 50 each.
  {
    std::uniform_int_distribution<std::size_t> present_word(20, 4999);
    std::uniform_int_distribution<int> letter(0, 4);
    for (db::SearchMode mode : {db::SearchMode::Hybrid, db::SearchMode::Keyword}) {
      std::vector<double> present, absent;
      {
        QuietStdout quiet;
        for (int i = 0; i < 50; ++i) {
          Query word = queries[static_cast<std::size_t>(i)];
          word.text = corpus.words[present_word(rng)];
          present.push_back(search_ms(vault.db_path(), word, mode, db::SearchPath::Indexed, hits));
          word.text.clear();
          for (int k = 0; k < 9; ++k) word.text += "xwyjc"[letter(rng)];
          absent.push_back(search_ms(vault.db_path(), word, mode, db::SearchPath::Indexed, hits));
        }
      }
      std::printf("  %-9s a word in no chunk: %.2fx a present word (median %.2f ms against %.2f ms)\n",
                  std::string(mode.text()).c_str(), percentile(absent, 0.5) / percentile(present, 0.5),
                  percentile(absent, 0.5), percentile(present, 0.5));
    }
  }

  // The first search after a file is added, then after it is removed.
  {
    auto opened = db::connect(vault.db_path());
    if (!opened) fail(opened.error().to_string_unredacted());
    db::Connection writer = std::move(opened).value();
    std::mt19937 file_rng(99);
    const auto before = db::vector_index_stats();
    for (db::SearchMode mode : {db::SearchMode::Semantic, db::SearchMode::Hybrid}) {
      std::vector<double> after_add, after_remove;
      {
        QuietStdout quiet;
        for (int n = 0; n < 20; ++n) {
          const Query& q = queries[static_cast<std::size_t>(n * 7) % queries.size()];
          add_file(writer, n, file_rng);
          after_add.push_back(search_ms(vault.db_path(), q, mode, db::SearchPath::Indexed, hits));
          remove_file(writer, n);
          after_remove.push_back(search_ms(vault.db_path(), q, mode, db::SearchPath::Indexed, hits));
        }
      }
      const double warm = percentile(mode == db::SearchMode::Semantic ? warm_semantic : warm_hybrid, 0.5);
      std::printf("  %-9s first search after adding a file: %.2fx steady (median %.2f ms against %.2f ms); "
                  "after removing it: %.2fx (median %.2f ms)\n",
                  std::string(mode.text()).c_str(), percentile(after_add, 0.5) / warm, percentile(after_add, 0.5),
                  warm, percentile(after_remove, 0.5) / warm, percentile(after_remove, 0.5));
    }
    const auto after = db::vector_index_stats();
    std::printf("  vectors brought up to date: %llu changes followed, %llu full loads\n",
                static_cast<unsigned long long>(after.followed_changes - before.followed_changes),
                static_cast<unsigned long long>(after.full_loads - before.full_loads));
  }

  std::vector<double> direct;
  hits = 0;
  {
    QuietStdout quiet;
    for (int i = 0; i < kReferenceQueries; ++i)
      direct.push_back(search_ms(vault.db_path(), queries[static_cast<std::size_t>(i)], db::SearchMode::Semantic,
                                 db::SearchPath::Reference, hits));
  }
  std::printf("  semantic, direct scan of every row (%d queries): median %.1f ms\n", kReferenceQueries,
              percentile(direct, 0.5));
  if (sink == 12345.0f) std::printf(" ");  // keeps the floor's work observable
}

std::int64_t count_of(db::Connection& conn, const char* sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt || !stmt->step().value_or(false)) fail(std::string("count: ") + sql);
  return stmt->int64(0).value_or(0);
}

// What a folder's index gives: its size, and the searches for two of its
// commonest words (hybrid and keyword, warm), and the first search after an
// edit against the same search again once it is steady.
struct FolderFigures {
  std::int64_t chunks = 0;
  std::vector<std::pair<std::string, double>> searches;  // what was timed, in ms
};

// Present and absent words, two common words, and edits, on the index of a
// folder (`label` names it in the lines).
FolderFigures run_folder(const std::string& folder, const std::string& label) {
  namespace fs = std::filesystem;
  FolderFigures figures;
  test_support::TempVault vault;
  // Model files that do not load: the fallback embedder, as the service
  // uses without its model; nothing is fetched.
  const fs::path models = vault.dir().path() / "data" / "VellumarkVault" / "models" / "all-MiniLM-L6-v2";
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
    test_support::write_file(models / name, "not a model");
  test_support::ScopedEnv data_home("XDG_DATA_HOME", vault.dir().str("data"));
  if (auto r = db::initialize_schema(vault.db_path()); !r) fail(r.error().to_string_unredacted());
  const auto build_start = Clock::now();
  {
    QuietStdout quiet;
    ingestion::ingest_root_directory(folder, vault.db_path(), common::AppHandle());
  }
  const double build_s = ms_since(build_start) / 1000.0;

  auto opened = db::connect(vault.db_path());
  if (!opened) fail(opened.error().to_string_unredacted());
  db::Connection conn = std::move(opened).value();
  const std::int64_t chunks = count_of(conn, "SELECT COUNT(*) FROM embeddings");
  const std::int64_t terms = count_of(conn, "SELECT COUNT(*) FROM embeddings_terms");
  figures.chunks = chunks;
  std::printf("\n%s: %s indexed by the service's walk in %.1f s: %lld chunks, %lld vocabulary terms\n",
              label.c_str(), folder.c_str(), build_s, static_cast<long long>(chunks), static_cast<long long>(terms));

  // Present words: terms of the vocabulary of four letters or more, all
  // letters (what a user types); absent ones: nine letters no term holds.
  // A term drawn so is in a few chunks of a large vocabulary (the
  // documents') and in a hundred of a small one (the vault's): its search
  // then reads its rows cold from a few to a hundred. Words in a hundred
  // chunks or more each read the full hundred, the same work on both.
  std::mt19937 rng(3);
  std::vector<std::string> present, absent, common_words, short_words, many_chunk_words;
  {
    auto stmt = conn.prepare(
        "SELECT term FROM embeddings_terms WHERE length(term) >= 4 AND term NOT GLOB '*[^a-z]*' "
        "ORDER BY random() LIMIT 50");
    if (!stmt) fail(stmt.error().message);
    while (stmt->step().value_or(false)) present.push_back(stmt->text(0).value_or(""));
    auto holding = conn.prepare("SELECT 1 FROM embeddings_terms WHERE instr(term, ?) > 0 LIMIT 1");
    if (!holding) fail(holding.error().message);
    std::uniform_int_distribution<int> letter(0, 25);
    while (absent.size() < present.size()) {
      std::string word;
      for (int k = 0; k < 9; ++k) word += static_cast<char>('a' + letter(rng));
      if (!holding->reset() || !holding->bind(1, word)) fail("absent word");
      if (!holding->step().value_or(true)) absent.push_back(word);
    }
    // Common words: the 30 words of four letters or more in the most chunks;
    // short ones: the 10 words of two or three letters in the most (mostly
    // words a search leaves out, so two of them are searched as a phrase).
    if (!conn.execute_batch("CREATE VIRTUAL TABLE temp.bench_rows USING fts5vocab(main, embeddings_fts, row)"))
      fail("vocabulary table");
    auto most = conn.prepare(
        "SELECT term FROM temp.bench_rows WHERE length(term) BETWEEN ?1 AND ?2 AND term NOT GLOB '*[^a-z]*' "
        "ORDER BY doc DESC LIMIT ?3");
    if (!most) fail(most.error().message);
    for (auto [shortest, longest, count, into] : {std::tuple{4, 1000, 30, &common_words}, {2, 3, 10, &short_words}}) {
      if (!most->reset() || !most->bind(1, std::int64_t{shortest}) || !most->bind(2, std::int64_t{longest}) ||
          !most->bind(3, std::int64_t{count}))
        fail("common words");
      while (most->step().value_or(false)) into->push_back(most->text(0).value_or(""));
    }
    auto many = conn.prepare(
        "SELECT term FROM temp.bench_rows WHERE doc >= 100 AND length(term) >= 4 AND term NOT GLOB '*[^a-z]*' "
        "ORDER BY random() LIMIT 50");
    if (!many) fail(many.error().message);
    while (many->step().value_or(false)) many_chunk_words.push_back(many->text(0).value_or(""));
  }
  if (present.empty() || common_words.size() < 2 || short_words.size() < 2 || many_chunk_words.empty())
    fail("no vocabulary");
  std::size_t hits = 0;  // of every search timed
  auto time_search = [&](const std::string& text, db::SearchMode mode) {
    db::SearchFilters filters;
    filters.mode = mode;
    const auto start = Clock::now();
    auto r = db::hybrid_search_with_filters(vault.db_path(), text, filters, db::embed_search_query,
                                            db::SearchPath::Indexed);
    if (!r) fail(r.error().to_string_unredacted());
    hits += r->size();
    return ms_since(start);
  };
  // Once each, so the first search's loads (vectors, vocabulary) are behind.
  {
    QuietStdout quiet;
    (void)time_search(absent[0], db::SearchMode::Hybrid);
    (void)time_search(present[0], db::SearchMode::Hybrid);
    db::wait_for_search_catch_up();  // the vectors, loaded in the background
  }
  for (db::SearchMode mode : {db::SearchMode::Hybrid, db::SearchMode::Keyword}) {
    std::vector<double> present_ms, absent_ms, many_ms;
    std::size_t present_hits = 0;
    {
      QuietStdout quiet;
      for (std::size_t i = 0; i < present.size(); ++i) {
        const std::size_t before = hits;
        present_ms.push_back(time_search(present[i], mode));
        present_hits += hits - before;
        absent_ms.push_back(time_search(absent[i], mode));
      }
      for (const std::string& word : many_chunk_words) many_ms.push_back(time_search(word, mode));
    }
    std::printf("  %-9s a word in no document: %.2fx a present word (median %.2f ms against %.2f ms; p95 %.2f "
                "against %.2f; %.1f hits a present word)\n",
                std::string(mode.text()).c_str(), percentile(absent_ms, 0.5) / percentile(present_ms, 0.5),
                percentile(absent_ms, 0.5), percentile(present_ms, 0.5), percentile(absent_ms, 0.95),
                percentile(present_ms, 0.95), static_cast<double>(present_hits) / static_cast<double>(present.size()));
    // Hybrid searches each first: its rows are read cold; keyword, again.
    std::printf("  %-9s a word in 100 chunks or more: median %.2f ms, p95 %.2f ms\n",
                std::string(mode.text()).c_str(), percentile(many_ms, 0.5), percentile(many_ms, 0.95));
    const std::string name(mode.text());
    figures.searches.emplace_back(name + " present word, median", percentile(present_ms, 0.5));
    figures.searches.emplace_back(name + " present word, p95", percentile(present_ms, 0.95));
    figures.searches.emplace_back(name + " absent word, median", percentile(absent_ms, 0.5));
    figures.searches.emplace_back(name + " word in 100+ chunks, median", percentile(many_ms, 0.5));
    figures.searches.emplace_back(name + " word in 100+ chunks, p95", percentile(many_ms, 0.95));
  }

  // Two common words: 50 pairs of the commonest, each searched once after a
  // first search of every pair (warm, as a person searching again); then 20
  // pairs of the short ones the same way.
  auto pairs_of = [&](const std::vector<std::string>& words, std::size_t count) {
    std::vector<std::string> out;
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    while (out.size() < count) {
      const std::size_t a = pick(rng), b = pick(rng);
      if (a != b) out.push_back(words[a] + " " + words[b]);
    }
    return out;
  };
  const std::vector<std::string> pairs = pairs_of(common_words, 50), short_pairs = pairs_of(short_words, 20);
  for (const auto& [what, queries] : {std::pair{"two common words", &pairs}, {"two short common words", &short_pairs}})
    for (db::SearchMode mode : {db::SearchMode::Hybrid, db::SearchMode::Keyword}) {
      std::vector<double> times;
      std::vector<std::pair<double, std::string>> by_time;
      {
        QuietStdout quiet;
        for (const std::string& pair : *queries) (void)time_search(pair, mode);
        // What the first searches left to the background worker is kept.
        db::wait_for_search_catch_up();
        for (const std::string& pair : *queries) {
          times.push_back(time_search(pair, mode));
          by_time.emplace_back(times.back(), pair);
        }
      }
      const double median = percentile(times, 0.5), p90 = percentile(times, 0.9), slowest = percentile(times, 1.0);
      std::sort(by_time.rbegin(), by_time.rend());
      std::string slow_ones;
      for (std::size_t k = 0; k < 3 && k < by_time.size(); ++k)
        slow_ones += fmt::format("{}\"{}\" {:.2f} ms", k ? ", " : "", by_time[k].second, by_time[k].first);
      std::printf("  %-9s %s (\"%s\" ...): median %.2f ms, p90 %.2f ms, slowest %.2f ms (%s)\n",
                  std::string(mode.text()).c_str(), what, (*queries)[0].c_str(), median, p90, slowest,
                  slow_ones.c_str());
      const std::string name = std::string(mode.text()) + " " + what;
      figures.searches.emplace_back(name + ", median", median);
      figures.searches.emplace_back(name + ", p90", p90);
      figures.searches.emplace_back(name + ", slowest", slowest);
    }

  // An edit: a note saved (new, then changed) and stored as the watcher
  // stores it; the next search of two common words, then the same search
  // again (steady, the same way, warm). 20 edits; medians.
  {
    test_support::TempDir edits;
    const fs::path note = edits.path() / "edited.md";
    std::vector<double> after, steady;
    std::uniform_int_distribution<std::size_t> pick(0, common_words.size() - 1);
    {
      QuietStdout quiet;
      for (int n = 0; n < 20; ++n) {
        std::string text = "# Edited note\n\n";
        for (int w = 0; w < 120; ++w) text += common_words[pick(rng)] + (w % 12 == 11 ? ".\n\n" : " ");
        text += "Saved " + std::to_string(n) + ".\n";
        test_support::write_file(note, text);
        ingestion::process_file_with_status(note.string(), vault.db_path(), common::AppHandle());
        const std::string& query = pairs[static_cast<std::size_t>(n)];
        after.push_back(time_search(query, db::SearchMode::Hybrid));
        steady.push_back(time_search(query, db::SearchMode::Hybrid));
      }
    }
    std::printf("  hybrid    first search after an edit: %.2fx the same search steady (median %.2f ms against "
                "%.2f ms; slowest %.2f ms)\n",
                percentile(after, 0.5) / percentile(steady, 0.5), percentile(after, 0.5), percentile(steady, 0.5),
                percentile(after, 1.0));
    figures.searches.emplace_back("hybrid first after an edit, median", percentile(after, 0.5));
  }

  // The first absent-word search of a process reads the vocabulary once.
  std::vector<double> cold;
  {
    QuietStdout quiet;
    for (int i = 0; i < 3; ++i) {
      db::clear_vocabulary_index();
      cold.push_back(time_search(absent[static_cast<std::size_t>(i)], db::SearchMode::Keyword));
    }
  }
  std::printf("  keyword   a word in no document, first of a process (reads the vocabulary), median of 3: %.1f ms\n",
              percentile(cold, 0.5));
  return figures;
}

// The notes vault against the documents: each of its searches over the
// documents' same search, scaled to the documents' chunk count (a search
// reads the rows holding its words, about in proportion).
void compare_folders(const FolderFigures& vault, const FolderFigures& docs) {
  const double scale = static_cast<double>(docs.chunks) / static_cast<double>(vault.chunks);
  std::printf("\nthe notes vault over the documents, at the documents' %lld chunks (the vault's %lld scaled):\n",
              static_cast<long long>(docs.chunks), static_cast<long long>(vault.chunks));
  for (std::size_t i = 0; i < vault.searches.size() && i < docs.searches.size(); ++i) {
    const auto& [what, ours] = vault.searches[i];
    const double theirs = docs.searches[i].second;
    std::printf("  %6.2fx  %-40s vault %.2f ms (scaled %.2f), documents %.2f ms\n", ours * scale / theirs,
                what.c_str(), ours, ours * scale, theirs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  std::string folder = "/usr/share/doc";
  std::size_t vault_notes = 3000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--folder" && i + 1 < argc)
      folder = argv[++i];
    else if (arg == "--no-folder")
      folder.clear();
    else if (arg == "--vault" && i + 1 < argc)
      vault_notes = std::stoul(argv[++i]);
    else
      sizes.push_back(std::stoul(arg));
  }
  if (sizes.empty()) sizes = {10000, 100000};
  std::printf("search latency: %d queries per mode, vectors of %zu floats\n", kQueries, kDim);
  // The folders' queries are embedded as the service embeds them.
  db::set_query_embedder([](std::string_view text) { return embeddings::embed_text(text); });
  std::optional<FolderFigures> docs;
  if (!folder.empty()) {
    if (std::filesystem::is_directory(folder))
      docs = run_folder(folder, "real documents");
    else
      std::printf("\nreal documents: %s is not a folder, skipped\n", folder.c_str());
  }
  if (vault_notes > 0) {
    test_support::TempDir notes;
    bench::write_notes_vault(notes.path(), vault_notes, [](const std::filesystem::path&, const std::string&) {});
    const FolderFigures vault = run_folder(notes.path().string(), "a notes vault of " + std::to_string(vault_notes) + " notes");
    if (docs) compare_folders(vault, *docs);
  }
  for (std::size_t n : sizes) run(n);
  return 0;
}
