#include "db/vocabulary_index.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "db/chunk_terms.hpp"

namespace db {
namespace {

constexpr const char* kAllTermsSql = "SELECT term FROM embeddings_terms";
constexpr const char* kRowTextSql = "SELECT content FROM embeddings WHERE rowid = ?";
// Past this many rows written since, reading the table again is the
// cheaper way to be up to date.
constexpr std::size_t kMaxFollowedRows = 2048;

std::uint32_t gram_at(std::string_view text, std::size_t i) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + 2]));
}

// The distinct three-byte pieces of `text`, sorted.
void grams_of(std::string_view text, std::vector<std::uint32_t>& out) {
  out.clear();
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) out.push_back(gram_at(text, i));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

class Vocabulary {
 public:
  // False once the vocabulary is past what is kept.
  bool add(std::string term) {
    auto [at, fresh] = known_.insert(std::move(term));
    if (!fresh) return true;
    if (terms_.size() >= kKeptVocabularyTerms) return false;
    const auto id = static_cast<std::uint32_t>(terms_.size());
    terms_.push_back(&*at);  // set nodes never move
    grams_of(*at, scratch_);
    for (std::uint32_t g : scratch_) grams_[g].push_back(id);
    return true;
  }

  std::vector<std::string> holding(std::string_view piece, std::size_t limit) {
    std::vector<std::string> out;
    grams_of(piece, scratch_);
    // Every term that holds the piece holds each of its pieces: the
    // shortest of their lists is the one to test.
    const std::vector<std::uint32_t>* shortest = nullptr;
    for (std::uint32_t g : scratch_) {
      auto found = grams_.find(g);
      if (found == grams_.end()) return out;
      if (!shortest || found->second.size() < shortest->size()) shortest = &found->second;
    }
    if (!shortest) return out;
    for (std::uint32_t id : *shortest) {
      const std::string& term = *terms_[id];
      if (piece.size() > 3 && term.find(piece) == std::string::npos) continue;
      out.push_back(term);
      if (out.size() >= limit) break;
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::unordered_set<std::string> known_;
  std::vector<const std::string*> terms_;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> grams_;
  std::vector<std::uint32_t> scratch_;
};

struct Kept {
  EmbeddingsChangeKey key;
  std::unique_ptr<Vocabulary> vocabulary;
};

SqlResult<std::unique_ptr<Vocabulary>> load(Connection& conn) {
  auto vocabulary = std::make_unique<Vocabulary>();
  TRY_ASSIGN(Statement all, conn.prepare(kAllTermsSql));
  while (true) {
    TRY_ASSIGN(bool row, all.step());
    if (!row) break;
    TRY_ASSIGN(std::string term, all.text(0));
    if (!vocabulary->add(std::move(term))) return std::unique_ptr<Vocabulary>();
  }
  return vocabulary;
}

// Adds the terms of the rows written since `kept.key`; false when the log
// cannot name them or they are many (`kept` may then hold some of them: it is
// dropped).
bool follow(Connection& conn, Kept& kept, const EmbeddingsChangeKey& key) {
  auto rows = embeddings_rows_changed_between(conn, kept.key, key);
  if (!rows || !*rows || (*rows)->size() > kMaxFollowedRows) return false;
  auto read = conn.prepare_cached(kRowTextSql);
  if (!read) return false;
  std::vector<std::string> texts;
  for (std::int64_t id : **rows) {
    if (!read->reset() || !read->bind(1, id)) return false;
    auto row = read->step();
    if (!row) return false;
    if (!*row) continue;  // removed since
    if (auto text = read->as_text(0)) texts.push_back(std::move(*text));
  }
  auto terms = full_text_terms(conn, texts);
  if (!terms) return false;
  for (std::string& term : *terms)
    if (!kept.vocabulary->add(std::move(term))) return false;
  kept.key = key;
  return true;
}

class VocabularyCache {
 public:
  static VocabularyCache& instance() {
    static VocabularyCache cache;
    return cache;
  }

  std::optional<std::vector<std::string>> holding(Connection& conn, const EmbeddingsChangeKey& key,
                                                  std::string_view piece, std::size_t limit) {
    std::lock_guard lock(mu_);
    const std::pair<std::uint64_t, std::uint64_t> id{key.device, key.inode};
    // A few databases at most: the program has one; tests and tools open more.
    if (databases_.size() >= 4 && !databases_.count(id)) databases_.clear();
    Kept& kept = databases_[id];
    if (!kept.vocabulary || !(kept.key == key)) {
      const bool same_history = kept.vocabulary && kept.key.generation == key.generation;
      if (!same_history || !follow(conn, kept, key)) {
        auto loaded = load(conn);
        if (!loaded || !*loaded) {
          databases_.erase(id);
          return std::nullopt;
        }
        kept.vocabulary = std::move(*loaded);
        kept.key = key;
      }
    }
    return kept.vocabulary->holding(piece, limit);
  }

  void clear() {
    std::lock_guard lock(mu_);
    databases_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Kept> databases_;  // by device and inode
};

}  // namespace

std::optional<std::vector<std::string>> kept_terms_holding(Connection& conn, const EmbeddingsChangeKey& key,
                                                           std::string_view piece, std::size_t limit) {
  if (piece.size() < 3 || limit == 0) return std::nullopt;
  return VocabularyCache::instance().holding(conn, key, piece, limit);
}

void clear_vocabulary_index() { VocabularyCache::instance().clear(); }

}  // namespace db
