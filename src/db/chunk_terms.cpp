#include "db/chunk_terms.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <iterator>

#include "common/text.hpp"
#include "db/search_request.hpp"
#include "db/term_views.hpp"
#include "db/vocabulary_index.hpp"

namespace db {
namespace {

// Pieces shorter than this match too many terms to narrow anything.
constexpr std::size_t kMinPieceCharacters = 3;
// A piece found in more terms than this narrows too little to be worth a
// full-text query of them all; it is left out (and the pattern read whole
// when no other piece narrows it).
constexpr int kMaxTermsPerPiece = 256;

constexpr const char* kInsertTermSql = "INSERT OR IGNORE INTO embeddings_terms(term) VALUES (?)";
constexpr const char* kTermsHoldingSql = "SELECT term FROM embeddings_terms WHERE instr(term, ?1) > 0 LIMIT ?2";

SqlError tokenizer_error(int rc) {
  const char* message = sqlite3_errstr(rc);
  return SqlError{rc & 0xff, message ? message : "full-text tokenizer failed"};
}

fts5_api* fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  (void)sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

// The tokenizer the chunk index is declared with (none named: the default
// one, with its default options).
class IndexTokenizer {
 public:
  static SqlResult<IndexTokenizer> open(Connection& conn) {
    fts5_api* api = fts5_api_of(conn.raw());
    if (!api) return common::Err(SqlError{SQLITE_ERROR, "the full-text module is not available"});
    IndexTokenizer t;
    void* context = nullptr;
    int rc = api->xFindTokenizer(api, "unicode61", &context, &t.methods_);
    if (rc == SQLITE_OK) rc = t.methods_.xCreate(context, nullptr, 0, &t.tokenizer_);
    if (rc != SQLITE_OK) return common::Err(tokenizer_error(rc));
    return t;
  }
  IndexTokenizer(IndexTokenizer&& other) noexcept : methods_(other.methods_), tokenizer_(other.tokenizer_) {
    other.tokenizer_ = nullptr;
  }
  IndexTokenizer& operator=(IndexTokenizer&&) = delete;
  ~IndexTokenizer() {
    if (tokenizer_) methods_.xDelete(tokenizer_);
  }

  // Each token of `text` in turn, with its flags.
  template <class F>
  SqlResult<void> each(std::string_view text, F on_token) {
    auto callback = [](void* ctx, int flags, const char* token, int size, int, int) {
      (*static_cast<F*>(ctx))(std::string_view(token, static_cast<std::size_t>(size)), flags);
      return SQLITE_OK;
    };
    const int rc = methods_.xTokenize(tokenizer_, &on_token, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                      static_cast<int>(text.size()), callback);
    if (rc != SQLITE_OK) return common::Err(tokenizer_error(rc));
    return {};
  }

 private:
  IndexTokenizer() = default;
  fts5_tokenizer methods_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
};

}  // namespace

SqlResult<std::vector<std::string>> full_text_terms(Connection& conn, const std::vector<std::string>& texts) {
  // Each term is copied once, where it stays (a deque never moves what it
  // holds), and found again through its view: a set of strings copied every
  // token and allocated a node for each term, a tenth of the preparing
  // threads' time.
  std::deque<std::string> kept;
  TermViews seen;
  TRY(each_full_text_token(conn, std::vector<std::string_view>(texts.begin(), texts.end()),
                           [&](std::size_t, std::string_view token, bool) {
                             if (token.empty()) return;
                             seen.insert_kept(token, [&](std::string_view fresh) -> std::string_view {
                               return kept.emplace_back(fresh);
                             });
                           }));
  std::vector<std::string> terms(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  // In key order the inserts walk the table's tree once from left to right.
  std::sort(terms.begin(), terms.end());
  return terms;
}

SqlResult<void> each_full_text_token(Connection& conn, const std::vector<std::string_view>& texts,
                                     const std::function<void(std::size_t, std::string_view, bool)>& on_token) {
  TRY_ASSIGN(IndexTokenizer tokenizer, IndexTokenizer::open(conn));
  for (std::size_t i = 0; i < texts.size(); ++i)
    TRY(tokenizer.each(texts[i], [&](std::string_view token, int flags) {
      on_token(i, token.substr(0, kFullTextTokenBytes), (flags & FTS5_TOKEN_COLOCATED) == 0);
    }));
  return {};
}

namespace {

template <class Terms>
SqlResult<void> insert_terms(Connection& conn, const Terms& terms) {
  // Without the table (its creation failed at start-up, and is tried again
  // at the next) the search reads every row for such text: the chunks are
  // stored all the same.
  auto prepared = conn.prepare_cached(kInsertTermSql);
  if (!prepared) return {};
  Statement insert = std::move(*prepared);
  for (std::string_view term : terms) {
    TRY(insert.reset());
    TRY(insert.bind(1, term));
    TRY(insert.run());
  }
  return {};
}

}  // namespace

SqlResult<void> record_terms(Connection& conn, const std::vector<std::string>& terms) { return insert_terms(conn, terms); }

SqlResult<void> record_terms(Connection& conn, const std::vector<std::string_view>& terms) {
  return insert_terms(conn, terms);
}

SqlResult<void> record_chunk_terms(Connection& conn, const std::vector<std::string>& texts) {
  TRY_ASSIGN(std::vector<std::string> terms, full_text_terms(conn, texts));
  return record_terms(conn, terms);
}

SqlResult<void> fill_vocabulary_from_index(Connection& conn) {
  return conn.execute_batch(
      "CREATE VIRTUAL TABLE IF NOT EXISTS temp.embeddings_fts_terms USING fts5vocab(main, embeddings_fts, row);"
      "INSERT OR IGNORE INTO embeddings_terms(term) SELECT term FROM temp.embeddings_fts_terms;");
}

namespace {

SqlResult<std::vector<std::string>> table_terms_holding(Connection& conn, const std::string& piece) {
  TRY_ASSIGN(Statement lookup, conn.prepare_cached(kTermsHoldingSql));
  TRY(lookup.bind(1, piece));
  TRY(lookup.bind(2, kMaxTermsPerPiece + 1));
  std::vector<std::string> holding;
  while (true) {
    TRY_ASSIGN(bool row, lookup.step());
    if (!row) break;
    TRY_ASSIGN(std::string term, lookup.text(0));
    holding.push_back(std::move(term));
  }
  return holding;
}

}  // namespace

SqlResult<VocabularyCandidates> vocabulary_candidates(Connection& conn, std::string_view pattern,
                                                      const EmbeddingsChangeKey* key, const std::string& db_path) {
  // A piece of the pattern between wildcards and other characters the index
  // does not keep lies whole inside one term of every row that matches, and
  // the tokenizer folds it as it folded that term.
  TRY_ASSIGN(std::vector<std::string> pieces, full_text_terms(conn, {std::string(pattern)}));
  std::string expression;
  for (const std::string& piece : pieces) {
    if (common::char_count(piece) < kMinPieceCharacters) continue;
    std::optional<std::vector<std::string>> kept =
        key ? kept_terms_holding(conn, *key, db_path, piece, kMaxTermsPerPiece + 1) : std::nullopt;
    std::vector<std::string> holding;
    if (kept) {
      holding = std::move(*kept);
    } else {
      TRY_ASSIGN(holding, table_terms_holding(conn, piece));
    }
    if (holding.empty()) return VocabularyCandidates{VocabularyNoRows{}};
    if (holding.size() > static_cast<std::size_t>(kMaxTermsPerPiece)) continue;
    expression += (expression.empty() ? "(" : " AND (") + fts_match_expression(holding) + ")";
  }
  if (expression.empty()) return VocabularyCandidates{VocabularyUnanswered{}};
  return VocabularyCandidates{VocabularyMatch{std::move(expression)}};
}

}  // namespace db
