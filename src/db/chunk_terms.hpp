// The vocabulary of the stored chunks: every term the full-text index holds,
// as it holds them (its own tokenizer: case folded, diacritics removed),
// kept in a table of its own that only ever grows. A search for text that is
// not a whole indexed word (part of a word, a misspelling, a word in no
// document) looks its pieces up here and asks the full-text index for just
// the rows of the terms that contain them, instead of reading every chunk.
// Terms of rows since removed stay: they only ever add candidates, and every
// candidate is tested again on its own text.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/sqlite.hpp"
#include "db/vector_index.hpp"

namespace db {

// The index keeps at most this many bytes of a token (and so do its
// vocabulary's terms): a term this long may be the start of a longer token.
inline constexpr std::size_t kFullTextTokenBytes = 32768;

// The distinct terms of `texts` as the full-text index tokenizes them, sorted.
SqlResult<std::vector<std::string>> full_text_terms(Connection& conn, const std::vector<std::string>& texts);

// Each token of each of `texts` as the full-text index stores it with a
// row: `on_token(text, term, placed)`, `placed` false for a token the
// tokenizer puts at the position of the one before (a row's size counts the
// placed tokens, and its first token whatever it is).
SqlResult<void> each_full_text_token(Connection& conn, const std::vector<std::string_view>& texts,
                                     const std::function<void(std::size_t, std::string_view, bool)>& on_token);

// Adds `terms` (as full_text_terms gives them) to the vocabulary, in the
// caller's transaction when there is one (so a rolled-back write takes its
// terms with it).
SqlResult<void> record_terms(Connection& conn, const std::vector<std::string>& terms);
SqlResult<void> record_terms(Connection& conn, const std::vector<std::string_view>& terms);
// The same for the terms of `texts`.
SqlResult<void> record_chunk_terms(Connection& conn, const std::vector<std::string>& texts);

// Adds every term the full-text index holds (after the index was filled
// from rows written without their terms).
SqlResult<void> fill_vocabulary_from_index(Connection& conn);

// What the vocabulary says of the rows whose text is LIKE '%pattern%' ("%"
// and "_" in the pattern being LIKE's wildcards):
struct VocabularyUnanswered {};  // it cannot narrow them: read every row
struct VocabularyNoRows {};      // there are none
struct VocabularyMatch {         // all are among the rows of this full-text query
  std::string expression;
};
using VocabularyCandidates = std::variant<VocabularyUnanswered, VocabularyNoRows, VocabularyMatch>;

// With `key` (the caller's read transaction at that change key on
// `db_path`) the terms are looked up in the vocabulary kept in memory
// (vocabulary_index.hpp), which answers as the table would.
SqlResult<VocabularyCandidates> vocabulary_candidates(Connection& conn, std::string_view pattern,
                                                      const EmbeddingsChangeKey* key = nullptr,
                                                      const std::string& db_path = {});

}  // namespace db
