// The WordPiece tokenizer on hand-worked cases: each expectation follows the
// tokenizer's rules (normalise, split, longest-match pieces) by hand.
#include "embeddings_test_util.hpp"

#include "ingestion/embeddings/tokenizer.hpp"

#include <gtest/gtest.h>

namespace {

using embeddings::Tokenizer;

Tokenizer make(const nlohmann::json& j, std::size_t max_length = 512) {
  auto r = Tokenizer::from_json(j.dump(), max_length);
  if (!r) throw std::runtime_error(r.error());
  return r.value();  // a copy: moving out of the result trips a false GCC 12 warning
}

std::vector<std::string> inner(const Tokenizer& t, const std::string& text) {
  auto all = t.encode_to_strings(text);
  EXPECT_GE(all.size(), 2u);
  EXPECT_EQ(all.front(), "[CLS]");
  EXPECT_EQ(all.back(), "[SEP]");
  return {all.begin() + 1, all.end() - 1};
}

using V = std::vector<std::string>;

TEST(Tokenizer, SplitsNormalisesAndPiecesTexts) {
  Tokenizer t = make(embeddings_test::tokenizer_json(embeddings_test::small_vocab()));
  struct Case {
    std::string text;
    V expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"Hello, WORLD!", {"hello", ",", "world", "!"}},
      {"unaffable", {"un", "##aff", "##able"}},
      {"xyz123", {"x", "##y", "##z", "##1", "##2", "##3"}},
      // Accents are stripped after canonical decomposition, before lower-casing.
      {"Ünaffable ÜBER", {"un", "##aff", "##able", "u", "##ber"}},
      {"İSTANBUL", {"istanbul"}},
      // Lower-casing is per character: no final-sigma form.
      {"ΣΣ", {"σ", "##σ"}},
      // CJK ideographs stand alone; kana are ordinary letters.
      {"中文", {"中", "文"}},
      {"日本語のテキスト", {"日", "本", "語", "の", "##テ", "##キ", "##ス", "##ト"}},
      // Added tokens are found in the raw text, case-sensitively.
      {"a[MASK]b", {"a", "[MASK]", "b"}},
      {"[mask]", {"[", "m", "##a", "##s", "##k", "]"}},
      {"[CLS]", {"[CLS]"}},
      // Format characters vanish; any Unicode white space separates.
      {"hello\u200bworld", {"hello", "##w", "##o", "##r", "##l", "##d"}},
      {"hello\u3000world\u00a0the", {"hello", "world", "the"}},
      {"hello\u0085world", {"hello", "##w", "##o", "##r", "##l", "##d"}},
      // Invalid UTF-8 reads as U+FFFD, which cleaning removes.
      {"bad\xff\xfe" "bytes", {"b", "##a", "##d", "##b", "##y", "##t", "##e", "##s"}},
      // ASCII symbols count as punctuation; other symbols do not.
      {"$5+3", {"$", "5", "+", "3"}},
      {"€", {"[UNK]"}},
      // A piece that matches nothing makes the whole word unknown.
      {"Ωmega hello", {"[UNK]", "hello"}},
      {"«quote»…", {"«", "q", "##u", "##o", "##t", "##e", "»", "…"}},
      {std::string(101, 'a'), {"[UNK]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(inner(t, c.text), c.expected) << c.text;

  // 100 characters is still a word.
  EXPECT_EQ(inner(t, std::string(100, 'a')).size(), 100u);
}

// Extension E of the unified ideographs begins at U+2B820; the ideographs
// from there to U+2B91F stand alone like all the others (they used to be
// read as letters of the word around them).
TEST(Tokenizer, IdeographsAtTheStartOfExtensionEStandAlone) {
  Tokenizer t = make(embeddings_test::tokenizer_json(embeddings_test::small_vocab()));
  for (const char* ideograph : {"\U0002B820", "\U0002B8A0", "\U0002B91F", "\U0002B920", "\U0002CEAF"})
    EXPECT_EQ(inner(t, std::string("a") + ideograph + "b"), (V{"a", "[UNK]", "b"})) << ideograph;
  // Extension D ends right before it; past the end of extension E the
  // reference tokenizer reads letters.
  EXPECT_EQ(inner(t, "a\U0002B81Fb"), (V{"a", "[UNK]", "b"}));
  EXPECT_EQ(inner(t, "a\U0002CEB0b"), V{"[UNK]"});
}

TEST(Tokenizer, TruncatesToTheMaximumLengthKeepingSeparator) {
  Tokenizer t = make(embeddings_test::tokenizer_json(embeddings_test::small_vocab()), 8);
  EXPECT_EQ(t.encode_to_strings("hello world hello world hello world hello world"),
            (V{"[CLS]", "hello", "world", "hello", "world", "hello", "world", "[SEP]"}));
  EXPECT_EQ(t.encode_to_strings("hello"), (V{"[CLS]", "hello", "[SEP]"}));
}

TEST(Tokenizer, ReadsTheOtherFormsOfItsSettings) {
  auto base = embeddings_test::tokenizer_json(embeddings_test::small_vocab());
  Tokenizer reference = make(base);

  auto bert_processing = base;
  bert_processing["post_processor"] = {{"type", "BertProcessing"},
                                       {"sep", {"[SEP]", 3}},
                                       {"cls", {"[CLS]", 2}}};
  EXPECT_EQ(make(bert_processing).encode("Hello über"), reference.encode("Hello über"));

  auto keep_accents = base;
  keep_accents["normalizer"]["strip_accents"] = false;
  EXPECT_EQ(inner(make(keep_accents), "ÜBER"), V{"über"});

  auto keep_case = base;
  keep_case["normalizer"]["lowercase"] = false;
  EXPECT_EQ(inner(make(keep_case), "Hello hello"), (V{"[UNK]", "hello"}));

  auto lstrip_mask = base;
  lstrip_mask["added_tokens"][4]["lstrip"] = true;
  EXPECT_EQ(inner(make(lstrip_mask), "a  [MASK]b"), (V{"a", "[MASK]", "b"}));
}

TEST(Tokenizer, RefusesSettingsItCannotReproduce) {
  auto base = embeddings_test::tokenizer_json(embeddings_test::small_vocab());
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"another normaliser", [](auto& j) { j["normalizer"] = {{"type", "NFKC"}}; }, "unsupported normalizer"},
      {"another pre-tokeniser", [](auto& j) { j["pre_tokenizer"] = {{"type", "Whitespace"}}; }, "unsupported pre_tokenizer"},
      {"another post-processor", [](auto& j) { j["post_processor"] = {{"type", "ByteLevel"}}; }, "unsupported post_processor"},
      {"template naming an unknown special",
       [](auto& j) { j["post_processor"]["single"][0]["SpecialToken"]["id"] = "[BOS]"; }, "[BOS] is not defined"},
      {"a negative id", [](auto& j) { j["model"]["vocab"]["hello"] = -1; }, "out of range"},
      {"an id past any vocabulary", [](auto& j) { j["model"]["vocab"]["hello"] = 5'000'000; }, "out of range"},
      {"two tokens with one id", [](auto& j) { j["model"]["vocab"]["hello"] = 0; }, "given twice"},
      {"a single-word added token", [](auto& j) { j["added_tokens"][0]["single_word"] = true; }, "single-word"},
      {"a vocabulary that is a list", [](auto& j) { j["model"]["vocab"] = nlohmann::json::array({"a"}); }, "no vocabulary"},
      {"a flag that is not a boolean", [](auto& j) { j["normalizer"]["lowercase"] = "yes"; }, "not a boolean"},
  };
  for (const auto& c : cases) {
    auto j = base;
    c.change(j);
    auto r = Tokenizer::from_json(j.dump(), 512);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << c.name << ": " << r.error();
  }
}

}  // namespace
