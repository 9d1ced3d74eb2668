#include "db/vocabulary_index.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "db/chunk_terms.hpp"
#include "db/search_catch_up.hpp"

namespace db {
namespace {

constexpr const char* kAllTermsSql = "SELECT term FROM embeddings_terms";
constexpr const char* kRowTextSql = "SELECT content FROM embeddings WHERE rowid = ?";
constexpr const char* kLongTermsHoldingSql =
    "SELECT term FROM embeddings_terms WHERE length(CAST(term AS BLOB)) > ?1 AND instr(term, ?2) > 0 LIMIT ?3";
// Long terms kept in memory at most; a vocabulary with more reads them from
// the table, which only a search for a piece no short term settles does.
constexpr std::size_t kKeptLongTermBytes = std::size_t{16} << 20;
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

std::uint16_t tail_of(std::string_view text) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(text[text.size() - 2]) << 8 |
                                    static_cast<unsigned char>(text[text.size() - 1]));
}

// What a kept vocabulary costs beyond its bytes of text: a term's set node
// and pointer, and a posting per piece.
constexpr std::size_t kTermOverheadBytes = 64;
constexpr std::size_t kPostingBytes = sizeof(std::uint32_t);

class Vocabulary {
 public:
  // False once the vocabulary is past what is kept.
  bool add(std::string term) {
    if (term.size() > kMaxPiecedTermBytes) return add_long(std::move(term));
    auto [at, fresh] = known_.insert(std::move(term));
    if (!fresh) return true;
    grams_of(*at, scratch_);
    bytes_ += at->size() + kTermOverheadBytes + scratch_.size() * kPostingBytes;
    if (terms_.size() >= kKeptVocabularyTerms || bytes_ > kKeptVocabularyBytes) return false;
    const auto id = static_cast<std::uint32_t>(terms_.size());
    terms_.push_back(&*at);  // set nodes never move
    for (std::uint32_t g : scratch_) grams_[g].push_back(id);
    if (at->size() >= 2) {
      tails_[tail_of(*at)].push_back(id);
      bytes_ += kPostingBytes;
    }
    return true;
  }

  // The terms ending with `suffix` (two bytes at least), all of them, or
  // none when there are more than `limit`.
  std::optional<std::vector<std::string>> ending_with(std::string_view suffix, std::size_t limit) {
    std::vector<std::string> out;
    auto take = [&](const std::string& term) {
      // A term cut at the index's bound may be the start of a token that
      // ends with it.
      if (!term.ends_with(suffix) && term.size() < kFullTextTokenBytes) return true;
      out.push_back(term);
      return out.size() <= limit;
    };
    for (const std::string& term : long_terms_)
      if (!take(term)) return std::nullopt;
    if (auto found = tails_.find(tail_of(suffix)); found != tails_.end())
      for (std::uint32_t id : found->second)
        if (!take(*terms_[id])) return std::nullopt;
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> holding(std::string_view piece, std::size_t limit) {
    std::vector<std::string> out;
    // A long term is tested on its own text: the few there are cost less
    // read whole than a posting for each of their pieces.
    for (const std::string& term : long_terms_) {
      if (out.size() >= limit) break;
      if (term.find(piece) != std::string::npos) out.push_back(term);
    }
    grams_of(piece, scratch_);
    // Every term that holds the piece holds each of its pieces: the
    // shortest of their lists is the one to test.
    const std::vector<std::uint32_t>* shortest = nullptr;
    for (std::uint32_t g : scratch_) {
      auto found = grams_.find(g);
      if (found == grams_.end()) {
        shortest = nullptr;
        break;
      }
      if (!shortest || found->second.size() < shortest->size()) shortest = &found->second;
    }
    if (shortest) {
      for (std::uint32_t id : *shortest) {
        if (out.size() >= limit) break;
        const std::string& term = *terms_[id];
        if (piece.size() > 3 && term.find(piece) == std::string::npos) continue;
        out.push_back(term);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::size_t bytes() const { return bytes_; }
  // Whether the long terms are left to the table.
  bool long_terms_in_table() const { return long_terms_in_table_; }

 private:
  // Past kKeptLongTermBytes none is kept: the table is asked for them.
  bool add_long(std::string term) {
    if (long_terms_in_table_) return true;
    const std::size_t cost = term.size() + kTermOverheadBytes;
    if (long_bytes_ + cost > kKeptLongTermBytes) {
      long_terms_in_table_ = true;
      bytes_ -= long_bytes_;
      long_bytes_ = 0;
      long_terms_ = {};
      return true;
    }
    if (!long_terms_.insert(std::move(term)).second) return true;
    long_bytes_ += cost;
    bytes_ += cost;
    return bytes_ <= kKeptVocabularyBytes;
  }

  std::unordered_set<std::string> known_;
  std::vector<const std::string*> terms_;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> grams_;
  // The terms by their last two bytes.
  std::unordered_map<std::uint16_t, std::vector<std::uint32_t>> tails_;
  std::unordered_set<std::string> long_terms_;
  std::size_t long_bytes_ = 0;
  bool long_terms_in_table_ = false;
  std::size_t bytes_ = 0;
  std::vector<std::uint32_t> scratch_;
};

struct Kept {
  EmbeddingsChangeKey key;
  std::unique_ptr<Vocabulary> vocabulary;
  // The table only grows within one history: once past what is kept, it
  // stays so, and is not read again to find that out.
  bool too_large = false;
};

// On the catch-up worker: ends early (an error) when a stop is asked for.
SqlResult<std::unique_ptr<Vocabulary>> load(Connection& conn) {
  auto vocabulary = std::make_unique<Vocabulary>();
  TRY_ASSIGN(Statement all, conn.prepare(kAllTermsSql));
  for (std::size_t read = 0;; ++read) {
    if (read % 1024 == 1023 && catch_up_stopping()) return common::Err(SqlError{SQLITE_INTERRUPT, "stopped"});
    TRY_ASSIGN(bool row, all.step());
    if (!row) break;
    TRY_ASSIGN(std::string term, all.text(0));
    if (!vocabulary->add(std::move(term))) return std::unique_ptr<Vocabulary>();
  }
  return vocabulary;
}

// Tests: called at each changed row a follow reads; none by default.
std::mutex follow_hook_mu;
std::function<void()> follow_hook;

// The terms of the rows written between `from` and `to`, as the full-text
// index's tokenizer gives them; none when the log cannot name the rows,
// they are many, or a stop is asked for. Only reads: no lock of the cache
// is held meanwhile, so no search waits for another's follow.
std::optional<std::vector<std::string>> terms_written_between(Connection& conn, const EmbeddingsChangeKey& from,
                                                              const EmbeddingsChangeKey& to) {
  auto rows = embeddings_rows_changed_between(conn, from, to);
  if (!rows || !*rows || (*rows)->size() > kMaxFollowedRows) return std::nullopt;
  auto read = conn.prepare_cached(kRowTextSql);
  if (!read) return std::nullopt;
  std::function<void()> hook;
  {
    std::lock_guard lock(follow_hook_mu);
    hook = follow_hook;
  }
  std::vector<std::string> texts;
  for (std::int64_t id : **rows) {
    if (hook) hook();
    if (catch_up_stopping()) return std::nullopt;
    if (!read->reset() || !read->bind(1, id)) return std::nullopt;
    auto row = read->step();
    if (!row) return std::nullopt;
    if (!*row) continue;  // removed since
    if (auto text = read->as_text(0)) texts.push_back(std::move(*text));
  }
  auto terms = full_text_terms(conn, texts);
  if (!terms) return std::nullopt;
  return std::move(*terms);
}

std::optional<std::vector<std::string>> long_terms_holding(Connection& conn, std::string_view piece,
                                                           std::size_t limit) {
  auto lookup = conn.prepare_cached(kLongTermsHoldingSql);
  if (!lookup || !lookup->reset() || !lookup->bind(1, static_cast<std::int64_t>(kMaxPiecedTermBytes)) ||
      !lookup->bind(2, std::string(piece)) || !lookup->bind(3, static_cast<std::int64_t>(limit)))
    return std::nullopt;
  std::vector<std::string> out;
  while (true) {
    auto row = lookup->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    auto term = lookup->text(0);
    if (!term) return std::nullopt;
    out.push_back(std::move(*term));
  }
  return out;
}

class VocabularyCache {
 public:
  static VocabularyCache& instance() {
    static VocabularyCache cache;
    return cache;
  }

  std::optional<std::vector<std::string>> holding(Connection& conn, const EmbeddingsChangeKey& key,
                                                  const std::string& db_path, std::string_view piece,
                                                  std::size_t limit) {
    std::vector<std::string> out;
    bool ask_table = false;
    {
      std::unique_lock lock(mu_);
      Vocabulary* vocabulary = at_key(conn, key, db_path, lock);
      if (!vocabulary) return std::nullopt;
      out = vocabulary->holding(piece, limit);
      ask_table = vocabulary->long_terms_in_table() && out.size() < limit;
    }
    // The table is read with the lock gone, as every other read here.
    if (ask_table) {
      auto more = long_terms_holding(conn, piece, limit - out.size());
      if (!more) return std::nullopt;
      out.insert(out.end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
      std::sort(out.begin(), out.end());
    }
    return out;
  }

  std::optional<std::vector<std::string>> ending_with(Connection& conn, const EmbeddingsChangeKey& key,
                                                      const std::string& db_path, std::string_view suffix,
                                                      std::size_t limit) {
    std::unique_lock lock(mu_);
    Vocabulary* vocabulary = at_key(conn, key, db_path, lock);
    // Long terms left to the table would need a read of all of them.
    if (!vocabulary || vocabulary->long_terms_in_table()) return std::nullopt;
    return vocabulary->ending_with(suffix, limit);
  }

  void clear() {
    std::lock_guard lock(mu_);
    databases_.clear();
  }

  std::size_t bytes() {
    std::lock_guard lock(mu_);
    std::size_t total = 0;
    for (const auto& [id, kept] : databases_)
      if (kept.vocabulary) total += kept.vocabulary->bytes();
    return total;
  }

 private:
  using DatabaseId = std::pair<std::uint64_t, std::uint64_t>;  // device and inode

  static DatabaseId id_of(const EmbeddingsChangeKey& key) { return {key.device, key.inode}; }

  // A few databases at most: the program has one; tests and tools open more.
  Kept& kept_of(const DatabaseId& id) {
    if (databases_.size() >= 4 && !databases_.count(id)) databases_.clear();
    return databases_[id];
  }

  enum class Followed { There, Cannot, Moved };

  // Brings the vocabulary kept for `key`'s database, of its history and
  // behind it, to `key`. The rows are read with `lock` (on `mu_`) let go;
  // their terms are added under it only if what is kept is still where the
  // read began (else Moved: another follow or a load came first). Cannot:
  // the rows could not be followed, and what was kept is dropped.
  Followed follow(Connection& conn, const EmbeddingsChangeKey& key, std::unique_lock<std::mutex>& lock) {
    const EmbeddingsChangeKey from = databases_[id_of(key)].key;
    lock.unlock();
    auto terms = terms_written_between(conn, from, key);
    lock.lock();
    auto found = databases_.find(id_of(key));
    if (found == databases_.end() || !found->second.vocabulary || !(found->second.key == from)) return Followed::Moved;
    Kept& kept = found->second;
    if (!terms) {
      // A stop leaves what is kept as it was: still true at its key.
      if (!catch_up_stopping()) kept.vocabulary.reset();
      return Followed::Cannot;
    }
    for (std::string& term : *terms) {
      if (!kept.vocabulary->add(std::move(term))) {
        kept.vocabulary.reset();  // what it added is at no key
        return Followed::Cannot;
      }
    }
    kept.key = key;
    return Followed::There;
  }

  // The vocabulary at `key`, followed there; none when it is not kept at
  // `key`. A vocabulary not kept, of another history or too far behind is
  // loaded by the worker: the table read takes long on a large vault, and
  // while files are being indexed it would be read again for almost every
  // search, each waiting here for the one before. `lock` holds `mu_` on
  // entry and on return, and is let go while rows are read.
  Vocabulary* at_key(Connection& conn, const EmbeddingsChangeKey& key, const std::string& db_path,
                     std::unique_lock<std::mutex>& lock) {
    // Each look after the first follows one that moved what is kept
    // meanwhile; a few are enough (each moves it on).
    for (int look = 0; look < 3; ++look) {
      Kept& kept = kept_of(id_of(key));
      if (kept.too_large && kept.key.generation == key.generation) return nullptr;
      if (kept.vocabulary && kept.key == key) return kept.vocabulary.get();
      const bool same_history = kept.vocabulary && kept.key.generation == key.generation;
      // Followed past this search's state (by the worker or a later
      // search): kept for those after it, the table answers this one.
      if (same_history && kept.key.counter > key.counter) return nullptr;
      if (!same_history) break;
      const Followed followed = follow(conn, key, lock);
      if (followed == Followed::There) return databases_[id_of(key)].vocabulary.get();
      if (followed == Followed::Cannot) break;
    }
    Kept& kept = kept_of(id_of(key));
    if (kept.vocabulary && kept.key.generation == key.generation) return nullptr;  // moved on meanwhile
    kept.vocabulary.reset();  // of another history
    catch_up_in_background(CatchUpTarget{db_path, key.device, key.inode}, "vocabulary",
                           [db_path](Connection& worker) { instance().load_on_worker(worker, db_path); });
    return nullptr;
  }

  // On the worker: the vocabulary brought to the worker's own read
  // transaction, followed there when few rows changed (the worker runs
  // again and again while searches come during an index, each time a few
  // rows on), else loaded whole; kept unless what is kept meanwhile is
  // newer.
  void load_on_worker(Connection& conn, const std::string& db_path) {
    const std::optional<EmbeddingsChangeKey> key = read_embeddings_change_key(conn, db_path);
    if (!key) return;
    {
      std::unique_lock lock(mu_);
      auto found = databases_.find(id_of(*key));
      if (found != databases_.end() && found->second.key.generation == key->generation) {
        Kept& kept = found->second;
        if (kept.too_large || (kept.vocabulary && kept.key.counter >= key->counter)) return;
        if (kept.vocabulary) {
          const Followed followed = follow(conn, *key, lock);
          if (followed != Followed::Cannot || catch_up_stopping()) return;
        }
      }
    }
    auto loaded = load(conn);
    if (!loaded || catch_up_stopping()) return;
    std::lock_guard lock(mu_);
    Kept& kept = kept_of(id_of(*key));
    if (kept.vocabulary && kept.key.generation == key->generation && kept.key.counter >= key->counter) return;
    kept.key = *key;
    kept.too_large = !*loaded;
    kept.vocabulary = std::move(*loaded);
  }

  std::mutex mu_;
  std::map<DatabaseId, Kept> databases_;
};

}  // namespace

std::optional<std::vector<std::string>> kept_terms_ending_with(Connection& conn, const EmbeddingsChangeKey& key,
                                                               const std::string& db_path, std::string_view suffix,
                                                               std::size_t limit) {
  if (suffix.size() < 2) return std::nullopt;
  return VocabularyCache::instance().ending_with(conn, key, db_path, suffix, limit);
}

std::optional<std::vector<std::string>> kept_terms_holding(Connection& conn, const EmbeddingsChangeKey& key,
                                                           const std::string& db_path, std::string_view piece,
                                                           std::size_t limit) {
  if (piece.size() < 3 || limit == 0) return std::nullopt;
  return VocabularyCache::instance().holding(conn, key, db_path, piece, limit);
}

void clear_vocabulary_index() { VocabularyCache::instance().clear(); }

void set_vocabulary_follow_hook_for_tests(std::function<void()> hook) {
  std::lock_guard lock(follow_hook_mu);
  follow_hook = std::move(hook);
}

std::size_t kept_vocabulary_bytes() { return VocabularyCache::instance().bytes(); }

}  // namespace db
