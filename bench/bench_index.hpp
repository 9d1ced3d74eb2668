// What the search benchmarks share: a generated chunk index in a real
// encrypted database (Zipf-distributed pronounceable words, random unit
// vectors, files of 8 chunks in folders of 500), percentiles, and a quiet
// standard output while timing.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "db/chunk_terms.hpp"
#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "random_unit.hpp"

namespace bench {

constexpr std::size_t kDim = 384;

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t idx = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(idx, v.size() - 1)];
}

// The search writes its progress lines on standard output; they are sent
// away while timing so the figures stay readable.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

inline std::vector<float> random_unit(std::mt19937& rng) { return test_support::random_unit(rng, kDim); }

// Pronounceable words, frequent ones first.
inline std::vector<std::string> vocabulary(std::mt19937& rng, std::size_t count) {
  static const char* syllables[] = {"ba", "ko", "ri", "tem", "lan", "sor", "vi", "mu", "den", "pa",
                                    "gor", "shi", "el", "tra", "no", "qui", "zam", "fe", "lo", "dra"};
  std::uniform_int_distribution<int> pick(0, 19), len(2, 4);
  std::vector<std::string> words;
  while (words.size() < count) {
    std::string w;
    for (int i = len(rng); i > 0; --i) w += syllables[pick(rng)];
    if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
  }
  return words;
}

struct Corpus {
  std::vector<std::string> words;
  std::vector<float> vectors;  // row-major, kDim per chunk, in rowid order
};

inline Corpus build_chunk_index(const std::string& db_path, std::size_t chunks) {
  std::mt19937 rng(42);
  Corpus corpus;
  corpus.words = vocabulary(rng, 5000);
  // Zipf-like: word k drawn with weight 1 / (k + 10).
  std::vector<double> weights;
  for (std::size_t k = 0; k < corpus.words.size(); ++k) weights.push_back(1.0 / static_cast<double>(k + 10));
  std::discrete_distribution<std::size_t> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> length(60, 140);

  if (auto r = db::initialize_schema(db_path); !r) fail(r.error().to_string_unredacted());
  auto opened = db::connect(db_path);
  if (!opened) fail(opened.error().to_string_unredacted());
  db::Connection conn = std::move(opened).value();
  if (!conn.execute_batch("BEGIN")) fail("begin");
  auto stmt = conn.prepare(
      "INSERT INTO embeddings (chunk_id, entity_id, content, embedding, source_file, created_at) "
      "VALUES (?, 'profile-default', ?, ?, ?, ?)");
  if (!stmt) fail(stmt.error().message);
  corpus.vectors.reserve(chunks * kDim);
  for (std::size_t i = 0; i < chunks; ++i) {
    std::string content;
    for (int n = length(rng); n > 0; --n) {
      if (!content.empty()) content += ' ';
      content += corpus.words[word(rng)];
    }
    content += '.';
    std::vector<float> v = random_unit(rng);
    corpus.vectors.insert(corpus.vectors.end(), v.begin(), v.end());
    char id[80];
    std::snprintf(id, sizeof id, "%064zx", i);
    std::string file = "/bench/vault/folder" + std::to_string(i / 500) + "/note" + std::to_string(i / 8) + ".md";
    std::string created = "2024-01-01 00:00:" + std::to_string(10 + i % 50);
    if (!stmt->reset() || !stmt->bind(1, std::string(id)) || !stmt->bind(2, content) ||
        !stmt->bind(3, db::Blob{v.data(), v.size() * sizeof(float)}) || !stmt->bind(4, file) ||
        !stmt->bind(5, created))
      fail("bind");
    if (auto r = stmt->run(); !r) fail(r.error().message);
  }
  // The chunk store notes every stored word; here they are taken from the
  // full-text index at once.
  if (auto r = db::fill_vocabulary_from_index(conn); !r) fail(r.error().message);
  if (!conn.execute_batch("COMMIT")) fail("commit");
  return corpus;
}

}  // namespace bench
