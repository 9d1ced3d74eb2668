#include "db/chunk_terms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "db/schema.hpp"
#include "db_test_util.hpp"
#include "test_support.hpp"

namespace {

// A file's terms are each token the index's tokenizer gives, once and in
// key order, however often and in whichever text they come: checked
// against the tokenizer itself over texts with repeats, case and accents
// to fold, tokens past the index's length bound, and more distinct terms
// than the set first has room for.
TEST(FullTextTerms, EachTokenOfTheTextsOnceInKeyOrder) {
  test_support::TempVault vault;
  ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok());
  auto conn = db_test::open(vault.db_path());
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "term" + std::to_string(i % 1700) + " ";
  const std::vector<std::string> texts = {
      "The Harbour tides, the HARBOUR's tides: Café cafe CAFÉ naïve",
      "tides again and again; " + std::string(db::kFullTextTokenBytes + 100, 'x') + " " +
          std::string(db::kFullTextTokenBytes + 200, 'x') + "y",
      many,
      "",
      "日本語のテキスト and Ελληνικά words",
  };
  std::set<std::string> expected;
  std::vector<std::string_view> views(texts.begin(), texts.end());
  ASSERT_TRUE(db::each_full_text_token(conn, views, [&](std::size_t, std::string_view token, bool) {
                if (!token.empty()) expected.emplace(token);
              }).ok());
  auto terms = db::full_text_terms(conn, texts);
  ASSERT_TRUE(terms.ok());
  EXPECT_EQ(*terms, std::vector<std::string>(expected.begin(), expected.end()));
  EXPECT_GT(terms->size(), 1700u);
  EXPECT_EQ(std::count(terms->begin(), terms->end(), std::string(db::kFullTextTokenBytes, 'x')), 1);
  auto none = db::full_text_terms(conn, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
