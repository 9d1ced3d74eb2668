// The facts file's text: canonical JSON, revs, the YAML blocks (written and
// read back) and the rendered file.
#include "db/facts_mirror/format.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "db/facts_mirror/import_plan.hpp"
#include "db/facts_mirror/yaml.hpp"
#include "../facts/facts_fixture.hpp"

namespace {

using common::Json;
using facts_test::FactsDb;
namespace fm = db::facts_mirror;

// Checks the text of the facts file: the canonical JSON, the short rev derived from it, YAML
// written and read back, the block for one fact, and the whole rendered file. The rev is how an
// import later recognises the content a block was exported from, so it must depend on content
// alone. Most tests build Json by hand and need no database; only the rendering test stores facts
// first. Round trips are compared as dumped text.
TEST(FactsFileFormat, RevOfTheExampleAndWhatChangesIt) {
  const Json fields = {{"title", "Analyst"}, {"employer", "Acme"}};
  // Keys are sorted at every level and no spaces are written: employer comes before title although
  // the fields were given the other way round.
  EXPECT_EQ(fm::canonical_text(Json{{"domain", "work"}, {"kind", "employment"}, {"statement", "Worked at Acme"},
                                    {"fields", fields}, {"tags", {"career"}}}),
            R"({"domain":"work","fields":{"employer":"Acme","title":"Analyst"},"kind":"employment",)"
            R"("statement":"Worked at Acme","tags":["career"]})");
  const std::string rev = fm::rev_of("work", "employment", "Worked at Acme", fields, {"career"});
  EXPECT_EQ(rev, "8c926ce0");
  // The same fields in another order give the same rev, since the canonical text sorts them.
  EXPECT_EQ(fm::rev_of("work", "employment", "Worked at Acme", {{"employer", "Acme"}, {"title", "Analyst"}},
                       {"career"}),
            rev);
  EXPECT_NE(fm::rev_of("work", "employment", "Worked at ACME", fields, {"career"}), rev);
  EXPECT_NE(fm::rev_of("work", "employment", "Worked at Acme", fields, {"career", "x"}), rev);
  // Only domain, kind, statement, fields and tags enter the rev, so id, status and version make no
  // difference here. Tags that are not strings are dropped: ["career", 3, null] hashes like
  // ["career"].
  const Json fact = {{"id", "fact-1"}, {"domain", "work"}, {"kind", "employment"}, {"statement", "Worked at Acme"},
                     {"fields", fields}, {"tags", {"career", 3, nullptr}}, {"status", "rejected"}, {"version", 9}};
  EXPECT_EQ(fm::fact_rev(fact), rev);
  // Slashes and accented letters stay as they are, control characters are escaped, and 3.0 keeps
  // its fraction.
  EXPECT_EQ(fm::canonical_text(Json{{"b", 3.0}, {"a", "x/y\u00e9\x01"}}), "{\"a\":\"x/y\u00e9\\u0001\",\"b\":3.0}");
  EXPECT_EQ(fm::digest_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FactsFileFormat, EveryValueReadsBackAsWritten) {
  // Mostly strings that YAML would take for something else if written bare: numbers such as
  // "0123", booleans, nulls, comments, list items, anchors and tags. Others hold fences, line
  // breaks or blanks at the ends. The real numbers, booleans and null are there to show that types
  // survive as well.
  const std::vector<Json> values = {
      "12345678", "1234e567", "0123", "- x", "a: b", "ends with #", "x #y", " lead", "trail ", "", "true", "No", "null",
      "~", "3.0", ".5", "+1", "-", "?", "é ünïcödé", "line one\nline two", "```\nfenced", "a\n```", "a\n  ```  \nb",
      "tab\there", "cr\r\nlf", "ends\n", "   \nx", "quote ' and \" both", "'single'", "[x]", "{y}", "*star", "&anchor",
      "!tag", "%pct", "@at", "`tick", "key:", "https://x.example/a#b", 3.0, 2.5, 0, -7, 12345678901234LL, true, false,
      nullptr, Json::array(), Json::object(), Json::array({1, "2", Json::array({3, Json::object()})}),
      Json{{"nested", {{"deep", Json::array({"a", "b\nc"})}}}, {"123", "k"}, {"a: b", 1}, {"x\ny", 2}}};
  for (const Json& value : values) {
    // The key after the value catches a block text or list that ends too early or swallows the
    // line below it.
    const Json mapping = {{"value", value}, {"after", "kept"}};
    const std::string yaml = fm::write_yaml_mapping(mapping);
    auto back = fm::read_yaml(yaml);
    ASSERT_TRUE(back.ok()) << back.error() << "\n" << yaml;
    // Dumps are compared because 3.0 and 3 are equal as Json values but differ as text; key order
    // is checked the same way.
    EXPECT_EQ(back->dump(), mapping.dump()) << yaml;
    // No line inside the fence may close it.
    for (std::size_t pos = 0; pos < yaml.size();) {
      std::size_t end = yaml.find('\n', pos);
      if (end == std::string::npos) end = yaml.size();
      // Trimmed first, so an indented fence counts too, as in the value whose middle line is a
      // fence with blanks around it.
      EXPECT_NE(common::trim(std::string_view(yaml).substr(pos, end - pos)), "```") << yaml;
      pos = end + 1;
    }
  }
}

// A key of 300 control bytes is 1,200 characters once escaped: written on
// its line as before, the reader stopped at "illegal map value". Keys of
// every length read back, whatever their value and wherever they stand.
TEST(FactsFileFormat, KeysLongOnceEscapedReadBack) {
  const std::string controls(300, '\x01');
  // YAML allows a key written on one line with its colon at most 1,024 characters, and these lie
  // on both sides of that: 1,023 and 1,030 plain ones, 1,100 that need quoting, and 600 double
  // quotes that become 1,200 characters once each is escaped.
  const std::vector<std::string> keys = {controls, std::string(1'023, 'k'), std::string(1'030, 'k'),
                                         "'" + std::string(1'100, 'q'), std::string(600, '"') + "\n"};
  // One value of each shape, since what follows a long key is laid out differently for a scalar, a
  // mapping, a list and a text of several lines. The last one has a long key inside a list item.
  const std::vector<Json> values = {"text", 7, Json::object({{"inner", 1}}), Json::array({"a", Json::array({1})}),
                                    "two\nlines", Json::array({Json::object({{controls, "x"}, {"b", 2}})})};
  for (const std::string& key : keys) {
    for (const Json& value : values) {
      // The key stands once at the top level and once inside a mapping, so both indentations are
      // tried.
      const Json mapping = {{"before", 1}, {key, value}, {"nested", Json::object({{key, value}})}};
      const std::string yaml = fm::write_yaml_mapping(mapping);
      auto back = fm::read_yaml(yaml);
      ASSERT_TRUE(back.ok()) << back.error() << "\n" << yaml.substr(0, 200);
      EXPECT_EQ(back->dump(), mapping.dump()) << key.substr(0, 20);
    }
  }
}

// A block read within the reader's bounds can be megabytes once its aliases
// are written out: it is neither written nor imported, since its fact could
// never be read back from the file.
TEST(FactsFileFormat, BlockTooLargeOnceItsAliasesAreWrittenOutIsRefused) {
  std::string block = "domain: career\nkind: role\nstatement: Works\nfields:\n  a0: &a0 [xxxxxxxxxxxxxxxx, "
                      "xxxxxxxxxxxxxxxx, xxxxxxxxxxxxxxxx, xxxxxxxxxxxxxxxx]\n";
  // Each level is four aliases of the one before. a0 has 4 strings, so a6 has 4^7 = 16,384 of
  // them; at 16 characters each that is 262,144 bytes before any dash or indentation, which
  // already uses up the limit.
  for (int level = 1; level < 7; ++level)
    block += fmt::format("  a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}]\n", level, level - 1);
  auto read = fm::read_yaml(block);
  ASSERT_TRUE(read.ok()) << read.error();
  auto written = fm::write_bounded_yaml_mapping(*read);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "written out it would be more than the 262144 bytes a block may have");
  // The same limit applies when a block is analysed for import, so it becomes an error item there.
  const fm::Item item = fm::analyze_block(1, block, {});
  EXPECT_EQ(item.action, "error");
  EXPECT_NE(item.note.value_or("").find("too large"), std::string::npos) << item.note.value_or("");

  // Within the limit the bounded writer gives the same text as the plain one.
  auto small = fm::write_bounded_yaml_mapping(Json{{"domain", "career"}, {"fields", {{"a", 1}}}});
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(*small, fm::write_yaml_mapping(Json{{"domain", "career"}, {"fields", {{"a", 1}}}}));
}

TEST(FactsFileFormat, BlockLayoutAndReadOnlyMarks) {
  Json fact = {{"id", "fact-1"},
               {"ref", "fact-1@v2"},
               {"domain", "work"},
               {"kind", "employment"},
               {"statement", "Worked at Acme"},
               {"fields", {{"title", "Analyst"}, {"employer", "Acme"}}},
               {"do_not_alter", {"title", "employer"}},
               {"tags", {"career"}},
               {"status", "user_confirmed"},
               {"version", 2},
               {"sources", {{{"file", "cv.pdf"}, {"note", "page 2"}}}},
               {"disputed", false}};
  // The fields keep the order they were given in, title first, while the rev is computed from
  // sorted keys and equals the one in the first test. It is quoted because a rev made only of
  // digits would otherwise read back as a number. ref, do_not_alter and disputed are not written
  // to the block.
  EXPECT_EQ(fm::block_for(fact),
            "id: fact-1  # read-only\n"
            "rev: '8c926ce0'  # read-only\n"
            "status: user_confirmed  # read-only\n"
            "version: 2  # read-only\n"
            "domain: work\n"
            "kind: employment\n"
            "statement: Worked at Acme\n"
            "fields:\n"
            "  title: Analyst\n"
            "  employer: Acme\n"
            "tags:\n"
            "- career\n"
            "sources:  # read-only\n"
            "- file: cv.pdf\n"
            "  note: page 2");
  // Empty collections go on the line of their key, and the read-only mark still follows them.
  fact["fields"] = Json::object();
  fact["tags"] = Json::array();
  fact["sources"] = Json::array();
  const std::string empty = fm::block_for(fact);
  EXPECT_NE(empty.find("\nfields: {}\ntags: []\nsources: []  # read-only"), std::string::npos) << empty;
  auto back = fm::read_yaml(empty);
  ASSERT_TRUE(back.ok());
  // The rev in the block is read back as a string and matches the one computed from the fact.
  EXPECT_EQ((*back)["rev"], fm::fact_rev(fact));
}

class RenderedFile : public FactsDb {};

TEST_F(RenderedFile, IntroductionHeadingsTitlesAndNoFacts) {
  auto empty = fm::render(db());
  ASSERT_TRUE(empty.ok());
  // 827 is the length of the introduction in bytes. A change to its wording that alters the length
  // must change this number here and in the two later uses.
  const std::string intro = empty->substr(0, 827);
  EXPECT_TRUE(intro.starts_with("# Rodazavur Adure facts\n\n")) << intro;
  EXPECT_EQ(intro.find("Vellumark"), std::string::npos) << intro;
  EXPECT_TRUE(intro.ends_with("  export again and redo the edit.\n"));
  EXPECT_EQ(empty->substr(827), "\n_No facts yet._ Add one by writing a block with `domain`, `kind` and `statement`.\n");

  // Titles are cut at 70 characters: this one stays whole, and with one more letter it becomes 70
  // and an ellipsis.
  const std::string seventy(70, 's');
  // 69 letters and one emoji are 70 characters but 73 bytes. The title must stay whole, so the
  // limit cannot be counting bytes.
  const std::string astral = std::string(69, 'a') + "\U0001F600";
  add_confirmed(seventy, "work", "note");
  add(seventy + "t", "work", "note");
  const std::string a = add_confirmed("Works at Acme", "career", "employment");
  Json p = proposal("Works at\nInitech", "career", "employment");
  // One conflict marks both facts as disputed in their headings.
  p["conflicts_with"] = a;
  add_proposal(p);
  add(astral, "health", "habit");
  const std::string gone = add("Rejected one", "health", "habit");
  ASSERT_TRUE(db::facts::set_status(db(), gone, "rejected", "t").ok());

  const std::string text = fm::render(db()).value();
  // The introduction is the same whether or not there are facts.
  EXPECT_EQ(text.substr(0, 827), intro);
  // The line break in the statement becomes a space in the heading. This fact was added second but
  // stands first in its domain.
  EXPECT_NE(text.find("\n## career  (2 facts)\n\n### Works at Initech (employment, pending review, disputed)\n\n```yaml\nid: "),
            std::string::npos);
  EXPECT_NE(text.find("\n### Works at Acme (employment, confirmed, disputed)\n"), std::string::npos);
  // The block itself keeps the line break; "|-" adds none at the end.
  EXPECT_NE(text.find("statement: |-\n  Works at\n  Initech\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n## health  (1 fact)\n\n### " + astral + " (habit, pending review)\n"), std::string::npos);
  EXPECT_NE(text.find("### " + seventy + " (note, confirmed)\n"), std::string::npos);
  EXPECT_NE(text.find("### " + seventy + "\u2026 (note, pending review)\n"), std::string::npos);
  EXPECT_EQ(text.find("Rejected one"), std::string::npos);
  // Domains come in alphabetical order, although the work facts were added first.
  EXPECT_LT(text.find("## career"), text.find("## health"));
  EXPECT_LT(text.find("## health"), text.find("## work"));
  EXPECT_TRUE(text.ends_with("\n```\n"));
}

}  // namespace
