// The vector step: its limits, and the in-memory index that must give exactly
// the hits of the direct scan of every row.
#include <gtest/gtest.h>

#include <random>

#include "db/search_catch_up.hpp"
#include "db/vector_index.hpp"
#include "search_test_fixture.hpp"

namespace {

using db::SearchMode;
using search_test::axis;
using search_test::blob_of;
using search_test::fixed;
using search_test::ids;
using search_test::Index;
using search_test::kDim;
using search_test::mix;
using search_test::mode;
using search_test::random_unit;
using search_test::search_ok;
using search_test::types;
using search_test::Vec;
using Strings = std::vector<std::string>;

// A row vector (x, y, 0, ...) whose similarity with axis 0 is exactly `target`
// as the search computes it.
Vec exact_similarity(float target) {
  float y = std::sqrt(1.0f - target * target);
  for (int step = 0; step < 1000; ++step) {
    for (float candidate : {std::nextafter(y, 2.0f), std::nextafter(y, -2.0f), y}) {
      if (db::finish_cosine(target, 1.0f, target * target + candidate * candidate) == target) {
        Vec v(kDim, 0.0f);
        v[0] = target;
        v[1] = candidate;
        return v;
      }
    }
    y = std::nextafter(y, 2.0f);
  }
  ADD_FAILURE() << "no vector for " << target;
  return axis(0);
}


// A unit vector whose cosine with the unit vector `topic` is `cos`, the
// rest of it in a random direction.
Vec at_angle(const Vec& topic, float cos, std::mt19937& rng) {
  Vec noise = random_unit(rng);
  float along = 0, n = 0;
  for (std::size_t k = 0; k < kDim; ++k) along += noise[k] * topic[k];
  for (std::size_t k = 0; k < kDim; ++k) noise[k] -= along * topic[k];
  for (float x : noise) n += x * x;
  const float sin = std::sqrt(1.0f - cos * cos);
  Vec v(kDim);
  for (std::size_t k = 0; k < kDim; ++k) v[k] = cos * topic[k] + sin * noise[k] / std::sqrt(n);
  return v;
}

db::SearchHits indexed(Index& index, const Vec& query) {
  auto key = db::read_embeddings_change_key(index.conn(), index.db_path());
  EXPECT_TRUE(key.has_value());
  if (!key) return {};
  auto vectors = db::cached_vectors(index.conn(), *key, index.db_path());
  EXPECT_TRUE(vectors.ok());
  if (!vectors) return {};
  if (!*vectors) {
    // Loaded in the background: the step is asked again of what it loaded.
    db::wait_for_search_catch_up();
    vectors = db::cached_vectors(index.conn(), *key, index.db_path());
    EXPECT_TRUE(vectors.ok() && *vectors);
    if (!vectors) return {};
  }
  auto r = db::indexed_vector_similarity_search(index.conn(), *vectors, query);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string_unredacted());
  return r.ok() ? *r : db::SearchHits{};
}

db::SearchHits reference(Index& index, const Vec& query) {
  auto r = db::vector_similarity_search(index.conn(), query);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string_unredacted());
  return r.ok() ? *r : db::SearchHits{};
}

std::string dump(const db::SearchHits& hits) {
  std::string out;
  for (const auto& h : hits) out += db::search_hit_json(h).dump() + "\n";
  return out;
}

TEST(SearchVectorStep, ThresholdLimitBlobSizesAndTies) {
  db::clear_vector_index_cache();
  Index index;
  index.add({"exact", "x", std::nullopt, "t", exact_similarity(0.35f)});
  index.add({"below", "x", std::nullopt, "t", exact_similarity(0.3499f)});
  index.add({"zero", "x", std::nullopt, "t", Vec(kDim, 0.0f)});
  // 383 floats are never read; 385 are read and left out for their length.
  index.add_blob("short", "x", blob_of(axis(0)).substr(0, 1532));
  index.add_blob("long", "x", blob_of(axis(0)) + std::string(4, '\0'));
  // 45 equal candidates: the first 40 in row order survive...
  for (int i = 0; i < 45; ++i) index.add({"tie" + std::to_string(i), "x", std::nullopt, "t", mix(0, 0.5f, 10)});
  // ... behind a better one stored last, which sorts first.
  index.add({"best", "x", std::nullopt, "t", axis(0, 3.0f)});

  for (auto* run : {&indexed, &reference}) {
    auto hits = (*run)(index, axis(0));
    ASSERT_EQ(hits.size(), db::kVectorHitLimit);
    EXPECT_EQ(hits[0].chunk_id, "best");
    EXPECT_EQ(hits[0].vector_similarity, 1.0);
    for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_EQ(hits[i].chunk_id, "tie" + std::to_string(i - 1));
  }
  // Without the ties, the exact threshold is kept and just below it is not.
  index.exec("DELETE FROM embeddings WHERE chunk_id LIKE 'tie%'");
  for (auto* run : {&indexed, &reference}) {
    auto hits = (*run)(index, axis(0));
    EXPECT_EQ(ids(hits), (Strings{"best", "exact"}));
    EXPECT_EQ(hits[1].vector_similarity, static_cast<double>(0.35f));
  }
  // A query of another length, an empty one or a zero one finds nothing.
  for (const Vec& q : {Vec(383, 0.1f), Vec{}, Vec(kDim, 0.0f)}) {
    EXPECT_TRUE(indexed(index, q).empty());
    EXPECT_TRUE(reference(index, q).empty());
  }
}

TEST(SearchVectorStep, IndexedScanGivesTheReferenceHitsOnAFixtureIndex) {
  db::clear_vector_index_cache();
  Index index;
  std::mt19937 rng(7);
  std::vector<Vec> stored;
  // Rows in random directions, some near the queries, duplicates for ties,
  // rows whose rowids are not in insertion order, and rows of other lengths.
  for (int i = 0; i < 60; ++i) stored.push_back(random_unit(rng));
  for (int i = 0; i < 60; ++i) {
    Vec v = stored[static_cast<std::size_t>(i)];
    if (i % 3 == 0) {
      Vec toward = stored[static_cast<std::size_t>(i / 3)];
      for (std::size_t k = 0; k < kDim; ++k) v[k] = 0.3f * v[k] + toward[k];
    }
    index.add({"r" + std::to_string(i), "chunk " + std::to_string(i),
               i % 4 ? std::optional<std::string>("notes/f" + std::to_string(i % 7) + ".md") : std::nullopt,
               "2024-01-" + std::to_string(10 + i % 20) + " 00:00:00", v});
  }
  for (int i = 0; i < 8; ++i) index.add({"dup" + std::to_string(i), "dup", std::nullopt, "t", stored[5]});
  index.exec("INSERT INTO embeddings (rowid, chunk_id, content, embedding, created_at) "
             "SELECT 5000 + rowid, 'late' || chunk_id, content, embedding, created_at FROM embeddings "
             "WHERE chunk_id LIKE 'r1_'");
  index.exec("UPDATE embeddings SET rowid = 9000 WHERE rowid = 1");
  index.exec("DELETE FROM embeddings WHERE chunk_id = 'r2'");
  index.add_blob("other", "x", blob_of(random_unit(rng, 200)));

  // Queries on stored rows (r2 is gone, r6 leans toward it), between two rows
  // with copies (ties in row order), scaled, of another length, and far
  // from everything.
  std::vector<Vec> queries = {stored[0], stored[2], stored[3], stored[5], stored[15], stored[21]};
  Vec between(kDim), scaled = stored[12];
  for (std::size_t k = 0; k < kDim; ++k) between[k] = stored[5][k] + stored[13][k];
  for (float& x : scaled) x *= 7.5f;
  for (const Vec& v : {between, scaled, axis(3), Vec(kDim, 0.0f), random_unit(rng), random_unit(rng, 200)})
    queries.push_back(v);

  std::size_t nonempty = 0;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    auto fast = indexed(index, queries[q]);
    auto direct = reference(index, queries[q]);
    EXPECT_EQ(dump(fast), dump(direct)) << "query " << q;
    nonempty += !fast.empty();
  }
  EXPECT_GE(nonempty, 7u);

  // The whole search agrees too, in every mode.
  for (auto m : {SearchMode::Hybrid, SearchMode::Keyword, SearchMode::Semantic}) {
    for (const char* text : {"chunk 12", "dup", "nothing like it"}) {
      auto f = mode(m);
      auto a = search_ok(index.db_path(), text, f, fixed(stored[12]), db::SearchPath::Indexed);
      auto b = search_ok(index.db_path(), text, f, fixed(stored[12]), db::SearchPath::Reference);
      EXPECT_EQ(dump(a), dump(b)) << text << " " << f.mode.text();
    }
  }
}

// Corpora where the first pass must prune with care: many rows just above
// and below the threshold and around the 40th best, copies (ties), rows of
// very different lengths, values that are not finite, and queries that are
// not unit length. The two-pass scan keeps exactly the reference's hits, and
// the whole search (whose ranking takes the text hits' similarities from the
// scan) agrees too.
TEST(SearchVectorStep, CodedFirstPassKeepsTheReferenceHitsOnRandomCorpora) {
  struct Case {
    unsigned seed;
    int rows;
    float centre, spread;  // similarities drawn from centre +- spread
  };
  const Case cases[] = {{11, 400, 0.35f, 0.01f}, {12, 400, 0.6f, 0.02f}, {13, 300, 0.5f, 0.3f}, {14, 120, 0.9f, 0.001f}};
  for (const Case& c : cases) {
    db::clear_vector_index_cache();
    Index index;
    std::mt19937 rng(c.seed);
    std::uniform_real_distribution<float> sim(c.centre - c.spread, c.centre + c.spread);
    std::uniform_real_distribution<float> length(-3.0f, 3.0f);
    // Rows at chosen angles from a topic in a random direction (so the
    // query's codes round too).
    const Vec topic = random_unit(rng);
    std::vector<Vec> made;
    for (int i = 0; i < c.rows; ++i) {
      Vec v;
      if (i % 9 == 4 && !made.empty()) {
        v = made[static_cast<std::size_t>(i) % made.size()];  // a copy
      } else {
        Vec noise = random_unit(rng);
        float along = 0, n = 0;
        for (std::size_t k = 0; k < kDim; ++k) along += noise[k] * topic[k];
        for (std::size_t k = 0; k < kDim; ++k) noise[k] -= along * topic[k];
        for (float x : noise) n += x * x;
        const float cos = std::clamp(sim(rng), -1.0f, 1.0f);
        const float sin = std::sqrt(1.0f - cos * cos);
        v = Vec(kDim);
        for (std::size_t k = 0; k < kDim; ++k) v[k] = cos * topic[k] + sin * noise[k] / std::sqrt(n);
        const float scale = std::pow(10.0f, length(rng));
        for (float& x : v) x *= scale;
      }
      made.push_back(v);
      const std::string word = i % 2 ? "alpha" : "beta";
      index.add({"v" + std::to_string(i), word + " row " + std::to_string(i), std::nullopt, "t", v});
    }
    Vec huge = axis(0, 1e30f), odd = axis(0);
    huge[1] = 3e38f;
    odd[2] = std::numeric_limits<float>::infinity();
    index.add({"huge", "alpha", std::nullopt, "t", huge});
    index.add({"odd", "alpha", std::nullopt, "t", odd});

    Vec tilted = topic, long_query = topic, not_finite = topic;
    tilted[1] += 0.05f;
    tilted[7] -= 0.02f;
    for (float& x : long_query) x *= 250.0f;
    not_finite[3] = std::numeric_limits<float>::quiet_NaN();
    for (const Vec& q : {topic, tilted, long_query, made[3], not_finite}) {
      EXPECT_EQ(dump(indexed(index, q)), dump(reference(index, q))) << "seed " << c.seed;
      for (auto m : {SearchMode::Hybrid, SearchMode::Semantic}) {
        auto a = search_ok(index.db_path(), "alpha", mode(m), fixed(q), db::SearchPath::Indexed);
        auto b = search_ok(index.db_path(), "alpha", mode(m), fixed(q), db::SearchPath::Reference);
        EXPECT_EQ(dump(a), dump(b)) << "seed " << c.seed << " " << mode(m).mode.text();
      }
    }
  }
}

// The first pass takes rows four at a time and 32 values at a step: rows
// left over after the last group of four, and dimensions that are not a
// multiple of 32 (at least the 384 values a row must have), keep the
// reference's hits too.
TEST(SearchVectorStep, CodedFirstPassKeepsTheReferenceHitsOffItsBlocks) {
  struct Case {
    std::size_t dim;
    int rows;
  };
  // The last: enough rows (five segments of 1,024) for the first pass to be spread
  // over helper threads.
  for (const Case& c : {Case{415, 47}, Case{390, 42}, Case{416, 5}, Case{385, 7}, Case{447, 90}, Case{384, 4300}}) {
    db::clear_vector_index_cache();
    Index index;
    std::mt19937 rng(static_cast<unsigned>(c.dim * 100 + static_cast<std::size_t>(c.rows)));
    // Similarities with the topic close to the threshold, the topic's weight
    // in the last values (those past the last whole step of 32).
    std::uniform_real_distribution<float> sim(0.3f, 0.42f);
    Vec topic(c.dim, 0.0f);
    for (std::size_t k = c.dim - 40; k < c.dim; ++k) topic[k] = 1.0f / std::sqrt(40.0f);
    for (int i = 0; i < c.rows; ++i) {
      Vec noise = random_unit(rng, c.dim);
      float along = 0, n = 0;
      for (std::size_t k = 0; k < c.dim; ++k) along += noise[k] * topic[k];
      for (std::size_t k = 0; k < c.dim; ++k) noise[k] -= along * topic[k];
      for (float x : noise) n += x * x;
      const float cos = sim(rng), sin = std::sqrt(1.0f - cos * cos);
      Vec v(c.dim);
      for (std::size_t k = 0; k < c.dim; ++k) v[k] = cos * topic[k] + sin * noise[k] / std::sqrt(n);
      index.add({"v" + std::to_string(i), "row", std::nullopt, "t", v});
    }
    Vec tilted = topic;
    tilted[c.dim - 1] += 0.1f;
    for (const Vec& q : {topic, tilted}) {
      auto fast = indexed(index, q);
      EXPECT_FALSE(fast.empty()) << c.dim;
      EXPECT_EQ(dump(fast), dump(reference(index, q))) << c.dim << " " << c.rows;
    }
  }
}

// Rows that lean on one value code coarsely so badly that their segments
// skip the coarse look; segments of such rows beside smooth ones, the first
// or the last, and near-threshold similarities keep the reference's hits.
TEST(SearchVectorStep, RoughAndSmoothSegmentsSideBySideKeepTheReferenceHits) {
  struct Case {
    unsigned seed;
    bool rough_first;
    float spike;  // weight of the one large value in the rough rows
  };
  for (const Case& c : {Case{21, true, 0.9f}, Case{22, false, 0.9f}, Case{23, true, 0.6f}}) {
    db::clear_vector_index_cache();
    Index index;
    std::mt19937 rng(c.seed);
    const Vec topic = random_unit(rng);
    std::uniform_real_distribution<float> sim(0.3f, 0.45f);
    for (int i = 0; i < 2100; ++i) {
      const bool rough = (i < 1024) == c.rough_first;
      Vec noise = random_unit(rng);
      float along = 0, n = 0;
      for (std::size_t k = 0; k < kDim; ++k) along += noise[k] * topic[k];
      for (std::size_t k = 0; k < kDim; ++k) noise[k] -= along * topic[k];
      for (float x : noise) n += x * x;
      const float cos = i % 3 == 0 ? sim(rng) : 0.1f, sin = std::sqrt(1.0f - cos * cos);
      Vec v(kDim);
      for (std::size_t k = 0; k < kDim; ++k) v[k] = cos * topic[k] + sin * noise[k] / std::sqrt(n);
      if (rough) v[static_cast<std::size_t>(i) % kDim] += c.spike * (i % 2 ? 1.0f : -1.0f);
      index.add({"v" + std::to_string(i), "row", std::nullopt, "t", v});
    }
    Vec tilted = topic;
    tilted[5] += 0.05f;
    for (const Vec& q : {topic, tilted}) {
      auto fast = indexed(index, q);
      EXPECT_FALSE(fast.empty()) << c.seed;
      EXPECT_EQ(dump(fast), dump(reference(index, q))) << c.seed;
    }
  }
}

// Rows all close to the query (as texts embedded without their model are):
// nearly every row's coarse bound reaches the threshold and the best rows'
// lower bounds, so the scan changes to the finer look partway; rows equal
// to each other (ties, in row order) and rows in every segment keep the
// reference's hits.
TEST(SearchVectorStep, RowsAllCloseToTheQueryKeepTheReferenceHits) {
  for (unsigned seed : {31u, 32u}) {
    db::clear_vector_index_cache();
    Index index;
    std::mt19937 rng(seed);
    const Vec topic = random_unit(rng);
    std::uniform_real_distribution<float> sim(0.70f, 0.86f);
    Vec previous;
    for (int i = 0; i < 3000; ++i) {
      Vec v = at_angle(topic, sim(rng), rng);
      if (i % 97 == 1) v = previous;  // a tie with the row before
      previous = v;
      index.add({"v" + std::to_string(i), "row", std::nullopt, "t", v});
    }
    Vec tilted = topic;
    tilted[7] += 0.05f;
    for (const Vec& q : {topic, tilted}) {
      auto fast = indexed(index, q);
      EXPECT_EQ(fast.size(), db::kVectorHitLimit) << seed;
      EXPECT_EQ(dump(fast), dump(reference(index, q))) << seed;
    }
  }
}

// A whole search over an index large enough that its scan runs on the
// helpers while the text steps go on: hybrid and semantic hits, with their
// similarities, are the reference's, for a query vector with meaning and for
// one without (a digest's 32 values over and over, as texts embedded without
// their model are), where hybrid mode takes the text hits' similarities
// without a scan. Rows rewritten, deleted or added since the vectors were
// loaded are among the text hits.
TEST(SearchVectorStep, WholeSearchesOverManySegmentsKeepTheReferenceRanking) {
  db::clear_vector_index_cache();
  Index index;
  std::mt19937 rng(41);
  const Vec topic = random_unit(rng);
  std::uniform_real_distribution<float> sim(0.55f, 0.9f);
  auto near_topic = [&] { return at_angle(topic, sim(rng), rng); };
  ASSERT_TRUE(index.conn().execute_batch("BEGIN").ok());
  for (int i = 0; i < 4500; ++i)
    index.add({"v" + std::to_string(i), std::string(i % 7 == 0 ? "alpha" : "beta") + " row " + std::to_string(i),
               std::nullopt, "t", near_topic()});
  ASSERT_TRUE(index.conn().execute_batch("COMMIT").ok());
  Vec periodic(kDim);
  for (std::size_t k = 0; k < kDim; ++k) periodic[k] = topic[k % 32];
  Vec tilted = topic;
  tilted[3] += 0.05f;
  auto compare = [&](const char* when) {
    for (const Vec& q : {topic, tilted, periodic})
      for (auto m : {SearchMode::Hybrid, SearchMode::Semantic}) {
        auto a = search_ok(index.db_path(), "alpha", mode(m), fixed(q), db::SearchPath::Indexed);
        auto b = search_ok(index.db_path(), "alpha", mode(m), fixed(q), db::SearchPath::Reference);
        EXPECT_EQ(dump(a), dump(b)) << when << " " << mode(m).mode.text();
        if (m == SearchMode::Hybrid) {
          ASSERT_FALSE(a.empty()) << when;
          EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](const db::SearchHit& h) {
            return h.vector_similarity.value_or(0.0) != 0.0;
          })) << when << ": every text hit has its similarity";
        }
      }
  };
  compare("loaded");
  for (int i : {7, 14, 700, 2058, 4494}) {
    std::string moved = blob_of(near_topic());
    ASSERT_TRUE(index.conn().execute("UPDATE embeddings SET embedding = ? WHERE chunk_id = ?",
                                     db::Blob{moved.data(), moved.size()}, "v" + std::to_string(i)).ok());
  }
  index.exec("DELETE FROM embeddings WHERE chunk_id IN ('v21', 'v1001', 'v3003')");
  index.add({"late", "alpha late", std::nullopt, "t", topic});
  compare("changed");
}

// Rows so long that a sum of their codes would pass 32 bits are scored
// exactly: a wrapped sum would bound the row far below its similarity and
// drop it.
TEST(SearchVectorStep, RowsTooLongForTheCodedSumAreScoredExactly) {
  db::clear_vector_index_cache();
  Index index;
  const std::size_t dim = 140000;  // 127 * 127 * dim > 2^31
  Vec wide(dim, 1.0f), tilted(dim, 1.0f);
  for (std::size_t k = 0; k < dim; k += 3) tilted[k] = 0.5f;
  index.add({"wide", "row", std::nullopt, "t", wide});
  index.add({"tilted", "row", std::nullopt, "t", tilted});
  auto fast = indexed(index, wide);
  EXPECT_EQ(ids(fast), (Strings{"wide", "tilted"}));
  EXPECT_EQ(dump(fast), dump(reference(index, wide)));
}

TEST(SearchVectorStep, TwoPassFullTextStepKeepsTheJoinedStatementsRowsWithTiesAndStaleEntries) {
  db::clear_vector_index_cache();
  Index index;
  // 130 matches of equal rank (ties in row order) and a few better ones.
  for (int i = 0; i < 130; ++i) index.add({"same" + std::to_string(i), "alpha beta", std::nullopt, "t", std::nullopt});
  for (int i = 0; i < 3; ++i) index.add({"best" + std::to_string(i), "alpha", std::nullopt, "t", std::nullopt});
  auto both = [&] {
    auto a = search_ok(index.db_path(), "alpha", mode(SearchMode::Keyword), fixed(axis(0)), db::SearchPath::Indexed);
    auto b = search_ok(index.db_path(), "alpha", mode(SearchMode::Keyword), fixed(axis(0)), db::SearchPath::Reference);
    EXPECT_EQ(dump(a), dump(b));
    return a;
  };
  auto hits = both();
  ASSERT_EQ(hits.size(), 100u);
  EXPECT_EQ(hits[0].chunk_id, "best0");
  // An index entry left behind by a delete that bypassed its trigger: the
  // join skips it and the 101st match moves up.
  index.exec("DROP TRIGGER embeddings_ad");
  index.exec("DELETE FROM embeddings WHERE chunk_id = 'same10'");
  hits = both();
  EXPECT_EQ(hits.size(), 100u);
}

TEST(SearchVectorStep, WritesMoveTheCounterAndTheIndexFollows) {
  db::clear_vector_index_cache();
  Index index;
  index.add({"a", "alpha", std::nullopt, "t", mix(0, 0.9f, 10)});
  index.add({"b", "beta", std::nullopt, "t", mix(0, 0.8f, 11)});
  auto semantic = [&] {
    auto hits = search_ok(index.db_path(), "q", mode(SearchMode::Semantic), fixed(axis(0)));
    auto direct = search_ok(index.db_path(), "q", mode(SearchMode::Semantic), fixed(axis(0)),
                            db::SearchPath::Reference);
    EXPECT_EQ(dump(hits), dump(direct));
    return ids(hits);
  };
  EXPECT_EQ(semantic(), (Strings{"a", "b"}));
  index.add({"c", "gamma", std::nullopt, "t", axis(0)});
  EXPECT_EQ(semantic(), (Strings{"c", "a", "b"}));
  std::string away = blob_of(axis(50));
  ASSERT_TRUE(index.conn().execute("UPDATE embeddings SET embedding = ? WHERE chunk_id = 'a'",
                                   db::Blob{away.data(), away.size()}).ok());
  EXPECT_EQ(semantic(), (Strings{"c", "b"}));
  index.exec("DELETE FROM embeddings WHERE chunk_id = 'c'");
  EXPECT_EQ(semantic(), (Strings{"b"}));
  EXPECT_EQ(index.rows("SELECT counter FROM embeddings_changes"), (Strings{"5"}));
}

TEST(SearchVectorStep, IndexedPathServesFromMemoryUntilTheKeyMoves) {
  db::clear_vector_index_cache();
  Index index;
  index.add({"a", "alpha", std::nullopt, "t", mix(0, 0.9f, 10)});
  auto similarity = [&](db::SearchPath path) {
    auto hits = search_ok(index.db_path(), "q", mode(SearchMode::Semantic), fixed(axis(0)), path);
    return hits.empty() ? 0.0 : hits[0].vector_similarity.value_or(0.0);
  };
  EXPECT_NEAR(similarity(db::SearchPath::Indexed), 0.9, 1e-6);
  // The first search answered from the table and left the load to the
  // background worker.
  db::wait_for_search_catch_up();
  // A write that hides from the counter: only the reference sees it, which
  // shows the indexed path really answers from memory.
  std::string moved = blob_of(mix(0, 0.7f, 10));
  ASSERT_TRUE(index.conn().execute("UPDATE embeddings SET embedding = ? WHERE chunk_id = 'a'",
                                   db::Blob{moved.data(), moved.size()}).ok());
  index.exec("UPDATE embeddings_changes SET counter = counter - 1");
  EXPECT_NEAR(similarity(db::SearchPath::Indexed), 0.9, 1e-6);
  EXPECT_NEAR(similarity(db::SearchPath::Reference), 0.7, 1e-6);
  // Any schema change moves the key as well.
  index.exec("CREATE TABLE unrelated (x)");
  EXPECT_NEAR(similarity(db::SearchPath::Indexed), 0.7, 1e-6);
}

TEST(SearchVectorStep, FullTextBackfillStillRunsWhenRowsBypassedItsTriggers) {
  db::clear_vector_index_cache();
  Index index;
  index.add({"a", "alpha", std::nullopt, "t", axis(0)});
  auto keyword = [&](const char* q) {
    return types(search_ok(index.db_path(), q, mode(SearchMode::Keyword), fixed(axis(0))));
  };
  EXPECT_EQ(keyword("alpha"), (Strings{"fts_bm25"}));
  // A row written while the index trigger was gone must still reach the index
  // on the next search, although the back-fill was skipped until now.
  index.exec("DROP TRIGGER embeddings_ai");
  index.add({"b", "bravo", std::nullopt, "t", axis(1)});
  EXPECT_EQ(index.rows("SELECT count(*) FROM embeddings_fts WHERE embeddings_fts MATCH 'bravo'"), (Strings{"0"}));
  EXPECT_EQ(keyword("bravo"), (Strings{"fts_bm25"}));
}

TEST(SearchVectorStep, DatabaseWithoutTheCounterUsesTheReferenceScan) {
  db::clear_vector_index_cache();
  Index index;
  index.add({"a", "alpha", std::nullopt, "t", axis(0)});
  index.exec("DROP TRIGGER embeddings_changes_au");
  EXPECT_FALSE(db::read_embeddings_change_key(index.conn(), index.db_path()).has_value());
  auto first = search_ok(index.db_path(), "q", mode(SearchMode::Semantic), fixed(axis(0)));
  EXPECT_EQ(ids(first), (Strings{"a"}));
  std::string away = blob_of(axis(9));
  ASSERT_TRUE(index.conn().execute("UPDATE embeddings SET embedding = ? WHERE chunk_id = 'a'",
                                   db::Blob{away.data(), away.size()}).ok());
  EXPECT_EQ(ids(search_ok(index.db_path(), "q", mode(SearchMode::Semantic), fixed(axis(0)))),
            (Strings{}));
}

TEST(SearchVectorStep, RowThatFailsTheReferenceFailsTheIndexedPathAlike) {
  db::clear_vector_index_cache();
  Index index;
  index.add({"a", "alpha", std::nullopt, "t", axis(0)});
  // Far from the query, so a top-k alone would never have read its text.
  std::string far = blob_of(axis(7));
  ASSERT_TRUE(index.conn().execute("INSERT INTO embeddings (chunk_id, content, embedding, created_at) "
                                   "VALUES ('bad', 'x', ?, NULL)", db::Blob{far.data(), far.size()}).ok());
  std::vector<std::string> errors;
  for (auto path : {db::SearchPath::Indexed, db::SearchPath::Reference}) {
    auto r = db::hybrid_search_with_filters(index.db_path(), "q", mode(SearchMode::Semantic), fixed(axis(0)), path);
    ASSERT_FALSE(r.ok());
    errors.push_back(r.error().display());
  }
  EXPECT_EQ(errors[0], errors[1]);
  EXPECT_EQ(errors[0], "Query execution failed: Invalid column type Null at index: 3, name: created_at");
}

}  // namespace
