/*
 * Follows a search request from raw input to filtered hits: mode and filters read from JSON, query
 * text cut into tokens and a match expression, dates parsed, and filters and provenance applied to
 * hits. Reading filters is lenient, so an unusable value is dropped or replaced by a default
 * instead of raising an error, and many cases pin down that fallback. The tests that filter hits
 * set the SearchFilters fields directly and so skip the trimming and folding done by from_json.
 */
#include "db/search_request.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "common/time_format.hpp"

namespace {

using common::Json;
using db::SearchFilters;
using db::SearchMode;
using Strings = std::vector<std::string>;

TEST(SearchRequest, ModeParsingTrimsAndFoldsAsciiOnly) {
  // An empty expectation marks text the parser refuses. "semantic search" is among them, so the
  // whole trimmed text has to be a mode name, not just its start.
  struct Case {
    const char* text;
    std::optional<SearchMode::Value> expected;
  } cases[] = {
      {" SEMANTIC ", SearchMode::Semantic}, {"Keyword", SearchMode::Keyword}, {"hybrid\n", SearchMode::Hybrid},
      {"", std::nullopt},                   {"vector", std::nullopt},        {"semantic search", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = SearchMode::parse(c.text);
    // Stops here on a mismatch, since the check below dereferences the expected value whenever
    // parsing succeeded.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(static_cast<SearchMode::Value>(*parsed), *c.expected) << c.text;
    }
    // The filters fall back to hybrid for anything the parser refuses.
    auto filters = SearchFilters::from_json(Json{{"mode", c.text}});
    EXPECT_EQ(static_cast<SearchMode::Value>(filters.mode), c.expected.value_or(SearchMode::Hybrid)) << c.text;
  }
  EXPECT_EQ(SearchFilters::from_json(Json{{"mode", 2}}).mode, SearchMode::Hybrid);
  EXPECT_EQ(SearchFilters::from_json(Json::object()).mode, SearchMode::Hybrid);
}

TEST(SearchRequest, FiltersFromJsonDropBlanksWrongTypesAndUnknownProvenance) {
  // A value of the wrong JSON type is not converted: the number for date_to leaves it unset, and
  // the string "true" leaves include_derived false. A blank source_file counts as absent.
  auto f = SearchFilters::from_json(Json{{"mode", "keyword"},
                                         {"document_type", "  PDF "},
                                         {"source_file", "   "},
                                         {"date_from", " 2024-01-01 "},
                                         {"date_to", 20240101},
                                         {"include_derived", "true"},
                                         {"provenance", " Derived"}});
  EXPECT_EQ(f.mode, SearchMode::Keyword);
  EXPECT_EQ(f.document_type, "pdf");
  EXPECT_FALSE(f.source_file);
  EXPECT_EQ(f.date_from, "2024-01-01");
  EXPECT_FALSE(f.date_to);
  EXPECT_FALSE(f.include_derived);
  EXPECT_EQ(f.provenance, "derived");
  EXPECT_TRUE(f.any_field_filter());
  // The text is compared whole, so adding, renaming or reordering a field in debug_string has to
  // be matched here.
  EXPECT_EQ(f.debug_string(),
            "SearchFilters { mode: Keyword, document_type: Some(\"pdf\"), source_file: None, "
            "date_from: Some(\"2024-01-01\"), date_to: None, include_derived: false, provenance: Some(\"derived\") }");

  auto g = SearchFilters::from_json(Json{{"provenance", "both"}, {"include_derived", true}, {"source_file", "Notes"}});
  // "both" is not an accepted kind and leaves no provenance filter, while the other two keys are
  // still read.
  EXPECT_FALSE(g.provenance);
  EXPECT_TRUE(g.include_derived);
  // Unlike document_type, the source file text keeps its case here; case is ignored later, when it
  // is matched.
  EXPECT_EQ(g.source_file, "Notes");

  // An array in place of an object gives the defaults.
  auto none = SearchFilters::from_json(Json::array({1, 2}));
  EXPECT_FALSE(none.any_field_filter());
  EXPECT_FALSE(none.include_derived);
  SearchFilters only_derived;
  only_derived.include_derived = true;
  // include_derived lets more hits through instead of selecting by a field, so alone it does not
  // count as a field filter.
  EXPECT_FALSE(only_derived.any_field_filter());
}

TEST(SearchRequest, TokensFallbackWordsAndMatchExpression) {
  // Ranking words equal the tokens when there are any. If none are left, they fall back to the
  // query's words with stop words and trailing signs kept: "X++ and Y#" has no tokens but ranks by
  // x++, and, y#. One-byte words are dropped from both, so "a to b" leaves only "to".
  struct Case {
    const char* query;
    Strings tokens;
    Strings ranking_words;
  } cases[] = {
      {"The budget for 2024, Q3!", {"budget", "2024", "q3"}, {"budget", "2024", "q3"}},
      {"X++ and Y#", {}, {"x++", "and", "y#"}},
      {"a to b", {}, {"to"}},
      {"  budget   Budget BUDGET, q3 budget", {"budget", "q3"}, {"budget", "q3"}},
      {"the THE the", {}, {"the"}},
      {"(e-mail) snake_case, O'Brien's node.js", {"e-mail", "snake_case", "o'brien's", "node.js"},
       {"e-mail", "snake_case", "o'brien's", "node.js"}},
      {"«Résumé» ÉTÉ", {"résumé", "été"}, {"résumé", "été"}},
      // A word that ends in a combining vowel sign keeps it: the sign is alphabetic.
      {"हिंदी!", {"हिंदी"}, {"हिंदी"}},
  };
  for (const auto& c : cases) {
    auto tokens = db::search_query_tokens(c.query);
    EXPECT_EQ(tokens, c.tokens) << c.query;
    EXPECT_EQ(db::search_ranking_words(c.query, tokens), c.ranking_words) << c.query;
  }

  // A dot or an apostrophe makes a token need double quotes, and a quote inside a token is
  // doubled. No tokens give an empty expression.
  EXPECT_EQ(db::fts_match_expression({"budget", "node.js"}), "budget OR \"node.js\"");
  EXPECT_EQ(db::fts_match_expression({"e-mail", "snake_case", "o'brien", "résumé"}),
            "e-mail OR snake_case OR \"o'brien\" OR résumé");
  EXPECT_EQ(db::fts_match_expression({"say\"hi"}), "\"say\"\"hi\"");
  EXPECT_EQ(db::fts_match_expression({}), "");
}

TEST(SearchRequest, PastedDocumentAsQueryKeepsItsFirstDistinctTokensOnly) {
  // About 2 MB: 200,000 distinct words, each repeated, and stop words only
  // for the fallback words.
  std::string query, stop_words;
  // Each word comes twice to show that the cap counts distinct tokens: if repeats used up places,
  // the last token would be only about half as far along.
  for (int i = 0; i < 200000; ++i) query += "w" + std::to_string(i) + " w" + std::to_string(i) + " ";
  for (int i = 0; i < 200000; ++i) stop_words += "the and w" + std::to_string(i) + "= ";
  ASSERT_GT(query.size(), 2'000'000u);

  auto tokens = db::search_query_tokens(query);
  ASSERT_EQ(tokens.size(), db::kMaxQueryTokens);
  EXPECT_EQ(tokens.front(), "w0");
  EXPECT_EQ(tokens.back(), "w" + std::to_string(db::kMaxQueryTokens - 1));
  EXPECT_EQ(std::unordered_set<std::string>(tokens.begin(), tokens.end()).size(), tokens.size());

  // "the" and "and" recur before each numbered word but take one place each, so w0= comes third.
  auto words = db::search_fallback_words("the and " + stop_words);
  ASSERT_EQ(words.size(), db::kMaxQueryTokens);
  EXPECT_EQ(words[0], "the");
  EXPECT_EQ(words[1], "and");
  EXPECT_EQ(words[2], "w0=");
}

// Prints a parsed date in UTC, and "none" for a refused one, so one string column covers both
// outcomes.
std::string utc(std::optional<db::FilterDate> d) {
  return d ? common::utc_zero_offset(*d) : "none";
}

TEST(SearchRequest, FilterDateFormsInOrder) {
  // An offset is applied, so half past midnight at +01:00 falls on the day before, here 29
  // February. Fractional seconds pass with a zone but not without one. An impossible day such as
  // 2024-02-30 is refused, not carried over into March.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00+00:00"},
      {"2024-03-01T00:30:00.25Z", "2024-03-01T00:30:00.250+00:00"},
      {"2024-03-01 10:20:30", "2024-03-01T10:20:30+00:00"},
      {"2024-03-01T10:20:30", "2024-03-01T10:20:30+00:00"},
      {"2024-03-01T10:20", "2024-03-01T10:20:00+00:00"},
      {"2024-03-01 10:20", "2024-03-01T10:20:00+00:00"},
      {"2024-03-01", "2024-03-01T00:00:00+00:00"},
      {"2024-3-1", "2024-03-01T00:00:00+00:00"},
      {"2024-02-30", "none"},
      {"2024-03-01 25:00", "none"},
      {"2024-03-01T10:20:30.5", "none"},
      {"next week", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc(db::parse_filter_date(c.text)), c.expected) << c.text;
}

// A null type leaves document_type unset, and a missing creation date becomes an empty string.
// Dates are set directly, so no file has to exist.
db::SearchHit hit(const char* type, std::optional<std::string> modified, std::optional<std::string> created,
                  std::optional<std::string> file = std::nullopt) {
  db::SearchHit h;
  h.chunk_id = "c";
  h.source_file = file;
  if (type) h.document_type = type;
  h.date_modified = modified;
  h.created_at = created.value_or("");
  return h;
}

db::SearchHit bare_hit(const char* id, std::optional<std::string> file = std::nullopt) {
  db::SearchHit h;
  h.chunk_id = id;
  h.source_file = file;
  return h;
}

TEST(SearchRequest, DateFiltersUseModifiedThenCreatedAndBoundBareDaysToTheirEnd) {
  // A bare end day runs to its last moment: 18:00 on 31 March passes and the next midnight does
  // not, while an end of 12:00 is taken exactly. In the fourth row the modification time is 23:30
  // UTC on 29 February, so the hit fails although its creation date would pass. An unreadable
  // bound excludes no date, yet a hit without any readable date still fails.
  struct Case {
    const char* from;
    const char* to;
    db::SearchHit hit;
    bool passes;
  } cases[] = {
      {nullptr, "2024-03-31", hit("text", std::nullopt, "2024-03-31 18:00:00"), true},
      {nullptr, "2024-03-31", hit("text", std::nullopt, "2024-04-01 00:00:00"), false},
      {nullptr, "2024-03-31 12:00", hit("text", std::nullopt, "2024-03-31 18:00:00"), false},
      {"2024-03-01", nullptr, hit("text", "2024-03-01T00:30:00+01:00", "2024-03-05 00:00:00"), false},
      {"2024-03-01", nullptr, hit("text", std::nullopt, "2024-03-01 00:30:00"), true},
      // An unreadable modification date falls back to the creation date.
      {"2024-03-01", nullptr, hit("text", "yesterday", "2024-03-01 00:30:00"), true},
      {"next week", nullptr, hit("text", std::nullopt, "2020-01-01 00:00:00"), true},
      {"next week", nullptr, hit("text", std::nullopt, std::nullopt), false},
      {"next week", nullptr, hit("text", "garbage", "garbage"), false},
  };
  for (const auto& c : cases) {
    SearchFilters f;
    // The pointers are checked first because building a string from a null pointer is undefined.
    if (c.from) f.date_from = c.from;
    if (c.to) f.date_to = c.to;
    EXPECT_EQ(db::matches_search_filters(c.hit, f), c.passes)
        << db::search_hit_json(c.hit).dump() << " " << f.debug_string();
  }
}

Strings chunk_ids(const db::SearchHits& hits) {
  Strings out;
  for (const auto& h : hits) out.push_back(h.chunk_id);
  return out;
}

TEST(SearchRequest, SourceCodeRuleTypeAndSourceFileFilters) {
  auto make = [] {
    db::SearchHits hits;
    db::SearchHit code = hit("source_code", std::nullopt, std::nullopt, "/home/u/vault/script.sh");
    code.chunk_id = "code";
    db::SearchHit notes = hit("text", std::nullopt, std::nullopt, "/home/u/vault/meeting-notes.md");
    notes.chunk_id = "notes";
    db::SearchHit pdf = hit("PDF", std::nullopt, std::nullopt, "/home/u/vault/Report.pdf");
    pdf.chunk_id = "pdf";
    db::SearchHit bare = bare_hit("bare");
    hits = {code, notes, pdf, bare};
    return hits;
  };
  // Source code is left out unless a filter asks for it: no filter drops "code", while its type or
  // a matching source_file brings it back. source_file matches part of the path in either case, so
  // "VAULT" finds the directory, and a hit without a file fails it. A hit without a type counts as
  // "unknown".
  struct Case {
    std::optional<std::string> document_type, source_file;
    Strings kept;
  } cases[] = {
      {std::nullopt, std::nullopt, {"notes", "pdf", "bare"}},
      {"source_code", std::nullopt, {"code"}},
      {std::nullopt, "VAULT", {"code", "notes", "pdf"}},
      {std::nullopt, "Notes", {"notes"}},
      {"pdf", std::nullopt, {"pdf"}},
      {"unknown", std::nullopt, {"bare"}},
  };
  for (const auto& c : cases) {
    SearchFilters f;
    f.document_type = c.document_type;
    f.source_file = c.source_file;
    // Filtering changes the list in place, so each case starts from a new one.
    auto hits = make();
    db::apply_search_filters(hits, f);
    EXPECT_EQ(chunk_ids(hits), c.kept) << f.debug_string();
  }
}

TEST(SearchRequest, ProvenanceKeepsTheWantedKindAndMarksEveryKeptHit) {
  const std::unordered_set<std::string> derived = {"/v/summary.md"};
  auto make = [] {
    db::SearchHits hits{bare_hit("src", "/v/notes.md"),
                        // Stored in another spelling of the same path.
                        bare_hit("der", "/v//./summary.md"), bare_hit("nofile")};
    // An earlier mark must be overwritten, not kept.
    hits[1].provenance = "old";
    return hits;
  };
  // An explicit provenance decides over include_derived: "derived" keeps der with the flag off,
  // and "source" drops it with the flag on.
  struct Case {
    std::optional<std::string> provenance;
    bool include_derived;
    Strings kept;
  } cases[] = {
      {std::nullopt, false, {"src", "nofile"}},
      {std::nullopt, true, {"src", "der", "nofile"}},
      {"derived", false, {"der"}},
      {"source", true, {"src", "nofile"}},
  };
  for (const auto& c : cases) {
    SearchFilters f;
    f.provenance = c.provenance;
    f.include_derived = c.include_derived;
    auto hits = make();
    db::apply_provenance(hits, derived, f);
    EXPECT_EQ(chunk_ids(hits), c.kept);
    // A hit without a file cannot be in the derived set, so it is marked as source.
    for (const auto& h : hits) EXPECT_EQ(h.provenance, h.chunk_id == "der" ? "derived" : "source");
  }
}

}  // namespace
