// The vocabulary of the chunks (chunk_terms.hpp) held in memory with an
// index of every three-byte piece of every term (and of its last two bytes),
// so that finding the terms that hold a piece, or end with one, reads a few
// short lists instead of every term: a word in no document costs about what
// a present one costs.
//
// Entries hold for one change key (vector_index.hpp). The vocabulary only
// grows with the rows written, so a later key is followed by adding the
// terms of the rows the change log names (as the full-text index's tokenizer
// gives them), read with no lock held and added under it; when the log
// cannot say, or names many rows, the table is read again. What is kept
// thus holds every term of every row there is, and perhaps terms of rows
// since removed, as the table does: a term too many only adds a candidate
// that the search's own test then drops.
//
// A term of more than kMaxPiecedTermBytes bytes (a run of text without a
// break: a key, an encoded blob, a page of one word) gets no postings: its
// pieces would cost a posting per byte. Such terms are few and are tested
// on their own text.
//
// Process-wide, thread-safe; a vocabulary of more than kKeptVocabularyTerms
// terms, or that would take more than kKeptVocabularyBytes of memory, is not
// kept (the caller then asks the table).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "db/vector_index.hpp"

namespace db {

inline constexpr std::size_t kKeptVocabularyTerms = std::size_t{4} << 20;
inline constexpr std::size_t kKeptVocabularyBytes = std::size_t{192} << 20;
inline constexpr std::size_t kMaxPiecedTermBytes = 48;

// The terms that hold `piece` (at least three bytes), in the table's order:
// all of them when there are at most `limit`, else `limit` of them. None when
// this path cannot answer; `conn` is the caller's read transaction at `key`
// on `db_path`. A vocabulary behind by more rows than are worth following
// here is loaded again by the search catch-up worker (search_catch_up.hpp),
// never on the caller's thread: until then this path does not answer.
std::optional<std::vector<std::string>> kept_terms_holding(Connection& conn, const EmbeddingsChangeKey& key,
                                                           const std::string& db_path, std::string_view piece,
                                                           std::size_t limit);

// The terms that end with `suffix` (at least two bytes), in byte order: all
// of them; none when there are more than `limit` or this path cannot answer
// (as above).
std::optional<std::vector<std::string>> kept_terms_ending_with(Connection& conn, const EmbeddingsChangeKey& key,
                                                               const std::string& db_path, std::string_view suffix,
                                                               std::size_t limit);

// Forgets every kept vocabulary: after terms were added to the table other
// than with the rows that hold them (a back-fill), and for cold reads in
// tests and benchmarks.
void clear_vocabulary_index();

// Tests: called on the following thread at each changed row a follow of a
// kept vocabulary reads (no lock of the kept vocabularies is held then),
// to hold a follow mid-way; none by default.
void set_vocabulary_follow_hook_for_tests(std::function<void()> hook);

// What the kept vocabularies take, as they count it (terms, postings and
// their bookkeeping).
std::size_t kept_vocabulary_bytes();

}  // namespace db
