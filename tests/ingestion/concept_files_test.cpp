// Reading concept files: the split, the strict front-matter reader, concept
// ids, links and the mapping between front matter and entity metadata.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "ingestion/concepts/frontmatter_metadata.hpp"
#include "ingestion/concepts/frontmatter_yaml.hpp"
#include "ingestion/concepts/okf_parse.hpp"
#include "ingestion/okf_frontmatter.hpp"
#include "test_support.hpp"

namespace {

namespace okf = ingestion::okf_sync;
using common::Json;
using test_support::write_file;

TEST(ConceptSplit, DelimitersAndTrimming) {
  struct Case {
    const char* text;
    const char* front;  // null: the error text below
    const char* body_or_error;
  };
  // White space before the opening delimiter is skipped, but any other text there is an error. The
  // closing delimiter needs a line break after it, so a text that ends right at "---" counts as
  // unclosed. In the mixed case the search for the LF form finds the later "---" and the earlier
  // CRLF one stays inside the front matter. The body is trimmed at both ends.
  const Case cases[] = {
      {"---\ntype: person\n---\nbody line", "type: person", "body line"},
      {"---\r\ntype: person\r\n---\r\nbody line\r\n", "type: person", "body line"},
      {"\n\n  ---\ntype: x\n---\n\n\nbody\n\n", "type: x", "body"},
      {"---\n---\nbody", "", "body"},
      {"---\r\ntype: x\r\n---\r\nA\n---\nB", "type: x\r\n---\r\nA", "B"},  // the LF form is sought first
      {"---\ntype: x\n---", nullptr, "Invalid OKF structure: Missing closing frontmatter delimiter"},
      {"# Heading\n---\nx\n---\n", nullptr, "Invalid OKF structure: Missing YAML frontmatter delimiter"},
      {"--", nullptr, "Invalid OKF structure: Missing YAML frontmatter delimiter"},
  };
  for (const auto& c : cases) {
    auto r = okf::split_frontmatter(c.text);
    if (c.front) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r->first, c.front) << c.text;
      EXPECT_EQ(r->second, c.body_or_error) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().display(), c.body_or_error) << c.text;
    }
  }
}

// Returns "ok" for front matter that is accepted, so one table can list refused and accepted texts
// together. It uses text(), which lacks the "YAML parsing failed: " that display() puts in front,
// and also checks that each failure is of the YAML kind.
std::string read_error(const std::string& yaml) {
  auto r = okf::read_frontmatter_yaml(yaml);
  if (r.ok()) return "ok";
  EXPECT_EQ(r.error().kind(), okf::OkfError::Kind::YamlParse);
  return r.error().text();
}

TEST(ConceptFrontmatter, ErrorTexts) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value: the front matter is empty"},
      {"# only a comment", "EOF while parsing a value: the front matter is empty"},
      {"title: x", "missing field `type` at line 1 column 1"},
      {"type: x\ntitle: a\ntitle: b", "duplicate field `title` at line 3 column 1"},
      {"type: x\ntags: word", "invalid type: string \"word\", expected a sequence at line 2 column 7"},
      {"type: x\ntags: ~", "invalid type: unit value, expected a sequence at line 2 column 7"},
      {"- a\n- b", "invalid type: sequence, expected struct OkfFrontmatter at line 1 column 1"},
      {"word", "invalid type: string \"word\", expected struct OkfFrontmatter at line 1 column 1"},
      {"type: x\nresource:\n  - just text", "invalid type: string \"just text\", expected struct OkfResource at line 3 column 5"},
      {"type: x\nresource:\n  - type: t", "missing field `url` at line 3 column 5"},
      {"type: x\nresource:\n  - url: u\n    url: v", "duplicate field `url` at line 4 column 5"},
      {"type: [a]", "invalid type: sequence, expected a string at line 1 column 7"},
      {"type: x\nmeta: {a: 1, a: 2}", "duplicate field `a` at line 2 column 14"},
      {"type: x\n? [complex]\n: value", "invalid type: sequence, expected a string key at line 2 column 3"},
      {"type: x\nbad: [unclosed", "error at line 2, column 1: end of sequence flow not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.yaml), c.error) << c.yaml;
}

TEST(ConceptFrontmatter, StrayCommasAndHugeTextsAreRefusedNotParsedForEver) {
  // Each of these once sent the parser into endless allocation.
  struct Case {
    std::string yaml;
    std::string error;
  };
  // The comma check comes before the count of documents, so a stray comma in a second document is
  // reported as a comma and not as a second document. In the last case "type: x\npad: " takes 13
  // bytes, and 13 + 262144 gives the 262157 in the message.
  const Case cases[] = {
      {",", "unexpected ',' outside a flow collection at line 1 column 1"},
      {" ,", "unexpected ',' outside a flow collection at line 1 column 2"},
      {",\n", "unexpected ',' outside a flow collection at line 1 column 1"},
      {", a", "unexpected ',' outside a flow collection at line 1 column 1"},
      {"- a\n,", "unexpected ',' outside a flow collection at line 2 column 1"},
      {"[],", "unexpected ',' outside a flow collection at line 1 column 3"},
      {"type: x\n---\n,", "unexpected ',' outside a flow collection at line 3 column 1"},
      // Commas the parser reads as text or inside flow collections are fine.
      {"type: a, b", "ok"},
      {"type: x\nlist: [1, 2]", "ok"},
      {"type: x\n---\ntype: y", "deserializing from YAML containing more than one document is not supported"},
      {"type: x\npad: " + std::string(256 * 1024, 'a'),
       "the front matter is 262157 bytes, more than the 262144 bytes it may have"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.yaml), c.error) << c.yaml.substr(0, 40);
}

TEST(ConceptFrontmatter, DepthAndAliasesAreBounded) {
  // A depth of 130 must fail and one of 100 must pass; the exact limit between them is not fixed
  // by this test.
  std::string deep = "type: x\ndeep: " + std::string(130, '[') + std::string(130, ']');
  EXPECT_NE(read_error(deep).find("recursion limit exceeded"), std::string::npos);
  std::string shallow = "type: x\ndeep: " + std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(read_error(shallow), "ok");
  // An alias inside its own anchor would otherwise be followed for ever.
  EXPECT_NE(read_error("type: x\nloop: &a [1, *a]").find("recursion limit exceeded"), std::string::npos);
  // Each level refers ten times to the one below, so a8 stands for 10^9 words in a text of a few
  // hundred bytes. The size limit can't catch that, so the bound has to count nodes as aliases are
  // expanded.
  std::string laughs = "type: x\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level < 9; ++level)
    laughs += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n",
                          level, level - 1);
  EXPECT_NE(read_error(laughs).find("too many nodes"), std::string::npos);
  auto aliased = okf::read_frontmatter_yaml("type: x\nbase: &b {k: 1}\ncopy: *b");
  ASSERT_TRUE(aliased.ok());
  EXPECT_EQ(aliased->extra["copy"], (Json{{"k", 1}}));
}

// A few hundred bytes of aliases read within the bounds were written back
// expanded, megabytes the reader then refused: what would pass the
// reader's bounds is not written, and what is written reads back.
TEST(ConceptFrontmatter, AliasesExpandedPastTheReadersBoundsAreNotWritten) {
  // Four words of 16 letters are multiplied by four on each of six levels, so a6 holds 4^7 = 16384
  // words. Their letters alone come to 262144 bytes, the whole allowance, and any punctuation goes
  // over it. The reader's node bound still lets this text in, so the refusal has to come from the
  // writer.
  std::string laughs = "type: x\na0: &a0 [xxxxxxxxxxxxxxxx, xxxxxxxxxxxxxxxx, xxxxxxxxxxxxxxxx, xxxxxxxxxxxxxxxx]\n";
  for (int level = 1; level < 7; ++level)
    laughs += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}]\n", level, level - 1);
  auto read = okf::read_frontmatter_yaml(laughs);
  ASSERT_TRUE(read.ok()) << read.error().text();
  auto written = okf::write_frontmatter_yaml(*read);
  ASSERT_FALSE(written.ok()) << written->size();
  EXPECT_NE(written.error().text().find("more than the 262144 bytes"), std::string::npos) << written.error().text();

  auto small = okf::read_frontmatter_yaml("type: x\nbase: &b {k: [1, 2]}\ncopy: *b\n");
  ASSERT_TRUE(small.ok());
  auto again = okf::write_frontmatter_yaml(*small);
  ASSERT_TRUE(again.ok()) << again.error().text();
  auto back = okf::read_frontmatter_yaml(*again);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->extra, small->extra);
}

TEST(ConceptFrontmatter, ScalarsTextsListsAndExtraKeys) {
  // Known text fields take the scalar as written: 42 becomes "42", and a bare null in "tags"
  // becomes the word "null". A "~" title counts as absent, while an empty description in quotes is
  // kept as an empty string. Unknown keys keep their YAML types in extra, so 0x1F is the number 31
  // and 'true' in quotes stays a string. An unknown key inside a resource is dropped.
  auto r = okf::read_frontmatter_yaml(
      "type: 42\ntitle: ~\ndescription: 'null'\ntags:\n  - a\n  - 7\n  - null\nresource:\n  - url: https://x.org\n"
      "    type: page\n    ignored: 1\n  - url: u2\n    description: \"\"\nstatus: open\npriority: 2\nratio: 0.5\n"
      "flag: true\nquoted: 'true'\nnothing: ~\nhex: 0x1F\nlist: [1, a, {k: v}]\nempty:\n");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->type, "42");
  EXPECT_FALSE(r->title);
  EXPECT_EQ(r->description, "null");
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "7", "null"}));
  ASSERT_EQ(r->resources.size(), 2u);
  EXPECT_EQ(r->resources[0], (okf::OkfResource{"https://x.org", "page", std::nullopt}));
  EXPECT_EQ(r->resources[1], (okf::OkfResource{"u2", std::nullopt, ""}));
  EXPECT_EQ(r->extra, Json::parse(R"({"status": "open", "priority": 2, "ratio": 0.5, "flag": true,
      "quoted": "true", "nothing": null, "hex": 31, "list": [1, "a", {"k": "v"}], "empty": null})"));

  // A key with nothing after it is present but empty. For "type" that gives an empty string and
  // not the "missing field" error.
  auto empty = okf::read_frontmatter_yaml("type:\ntags:\nresource:");
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(empty->type, "");
  EXPECT_TRUE(empty->tags.empty() && empty->resources.empty());
}

class ConceptFiles : public ::testing::Test {
 protected:
  // Writes the text below the fixture's folder and returns the full path, so a case table can
  // create its file right where the path is needed.
  std::string put(const std::string& relative, const std::string& text) {
    write_file(dir.path() / relative, text);
    return dir.str(relative);
  }
  test_support::TempDir dir;
};

TEST_F(ConceptFiles, ConceptIdIsThePathBelowTheFolderWithoutTheLastExtension) {
  const std::string text = "---\ntype: Person\n---\nHi";
  struct Case {
    const char* relative;
    const char* id;
  };
  // Only the last extension goes, which leaves "report.final". The dot that starts ".hidden" does
  // not begin an extension, so that name stays whole.
  const Case cases[] = {
      {"people/alice.md", "people/alice"}, {"notes/report.final.md", "notes/report.final"},
      {"alice.md", "alice"},               {"deep/er/.hidden", "deep/er/.hidden"},
  };
  for (const auto& c : cases) {
    auto doc = okf::parse_okf_file(put(c.relative, text), dir.str());
    ASSERT_TRUE(doc.ok()) << c.relative << ": " << doc.error().display();
    EXPECT_EQ(doc->concept_id, c.id);
    EXPECT_EQ(doc->body, "Hi");
  }
  // A root folder given with a closing slash must lead to the same id, with no slash left over at
  // its front.
  auto trailing = okf::parse_okf_file(put("people/bob.md", text), dir.str() + "/");
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(trailing->concept_id, "people/bob");
}

TEST_F(ConceptFiles, ParseFailures) {
  test_support::TempDir other;
  write_file(other.path() / "x.md", "---\ntype: T\n---\n");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {other.str("x.md"), "Invalid OKF structure: File not in bundle: prefix not found"},
      {dir.str("missing.md"), "File I/O error: No such file or directory"},
      {put("bad.md", "---\ntype: T\n---\n\xff"), "File I/O error: stream did not contain valid UTF-8"},
      {put("plain.md", "# just notes"), "Invalid OKF structure: Missing YAML frontmatter delimiter"},
      {put("untyped.md", "---\ntitle: x\n---\n"), "YAML parsing failed: missing field `type` at line 1 column 1"},
      {put("empty.md", "---\n---\nbody"), "YAML parsing failed: EOF while parsing a value: the front matter is empty"},
  };
  for (const auto& c : cases) {
    auto doc = okf::parse_okf_file(c.path, dir.str());
    ASSERT_FALSE(doc.ok()) << c.path;
    EXPECT_EQ(doc.error().display(), c.error);
  }
}

TEST_F(ConceptFiles, CrlfFileReadsLikeItsLfTwin) {
  auto lf = okf::parse_okf_file(put("a/lf.md", "---\ntype: Topic\ntags:\n  - x\n---\nBody [B](b.md)\n"), dir.str());
  auto crlf = okf::parse_okf_file(put("a/crlf.md", "---\r\ntype: Topic\r\ntags:\r\n  - x\r\n---\r\nBody [B](b.md)\r\n"),
                                  dir.str());
  ASSERT_TRUE(lf.ok() && crlf.ok()) << crlf.error().display();
  // The split takes off only the line breaks next to the delimiters, so the YAML reader itself has
  // to accept "\r\n" between keys. Concept ids are not compared, since the two files have
  // different names.
  EXPECT_EQ(lf->frontmatter, crlf->frontmatter);
  EXPECT_EQ(lf->body, crlf->body);
  EXPECT_EQ(lf->links, crlf->links);
}

TEST(ConceptLinks, LinkGrammar) {
  using L = okf::OkfLink;
  struct Case {
    const char* body;
    std::vector<L> links;
  };
  // A label must be followed directly by "(", so "[a] (b)" is no link. When an outer bracket leads
  // nowhere, the search goes on with the inner one, which is how "inner" and "b" are found. Label
  // and target may both be empty. An image counts as a link, without its "!". "{predicate=}" gives
  // an empty predicate, which differs from none, and spaces around the value are trimmed. A brace
  // that is left open or holds another key doesn't spoil the link before it.
  const Case cases[] = {
      {"Works with [Bob](people/bob.md){predicate=WORKS_FOR} and [site](https://example.org/x).",
       {L{"Bob", "people/bob.md", "WORKS_FOR"}, L{"site", "https://example.org/x", std::nullopt}}},
      {"![pic](img.png)", {L{"pic", "img.png", std::nullopt}}},
      {"[a] (b)", {}},
      {"[outer [inner](t)]", {L{"inner", "t", std::nullopt}}},
      {"[x](y", {}},
      {"[](t) [x]()", {L{"", "t", std::nullopt}, L{"x", "", std::nullopt}}},
      {"[x](t){ predicate=A} [y](u){predicate=} [z](v){predicate= B }",
       {L{"x", "t", std::nullopt}, L{"y", "u", ""}, L{"z", "v", "B"}}},
      {"[x](a [b](c)", {L{"b", "c", std::nullopt}}},
      {"[x](t){other=1}", {L{"x", "t", std::nullopt}}},
      {"[x](t){predicate=A", {L{"x", "t", std::nullopt}}},
      {"[x](my target#frag)", {L{"x", "my target#frag", std::nullopt}}},
  };
  for (const auto& c : cases) EXPECT_EQ(okf::find_okf_links(c.body), c.links) << c.body;

  // Many brackets with no link must not cost a rescan each.
  EXPECT_TRUE(okf::find_okf_links(std::string(200000, '[') + "](").empty());
}

TEST(ConceptLinks, TargetsNameConceptIds) {
  struct Case {
    const char* target;
    const char* id;
  };
  // Leading "../" and "./" parts are dropped, not resolved against the folder of the linking file,
  // and a "." inside the path goes too. The ending ".md" is taken off as often as it occurs, so
  // "a.md.md" becomes "a", and this holds for web addresses as well. Other extensions stay.
  const Case cases[] = {
      {"../people/bob.md", "people/bob"},  {"./a.md.md", "a"},
      {"https://x.org/readme.md", "https://x.org/readme"}, {"img.png", "img.png"},
      {"../../topics/./trees.md", "topics/trees"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(okf::link_target_concept_id(c.target), c.id) << c.target;
}

TEST(ConceptMetadata, FrontmatterToMetadataKeepsOrder) {
  auto fm = okf::read_frontmatter_yaml(
      "type: Topic\ntitle: Graphs\ndescription: d\ntags: [a, b]\nresource:\n  - url: u\n    type: t\n"
      "status: open\npriority: 2\n");
  ASSERT_TRUE(fm.ok());
  // The dump is compared as text because the order of keys is what counts here. The type is not
  // part of the metadata; metadata_to_frontmatter gets it back as an argument of its own.
  EXPECT_EQ(ingestion::frontmatter_to_metadata(*fm).dump(),
            R"({"title":"Graphs","description":"d","tags":["a","b"],"resources":[{"url":"u","type":"t"}],)"
            R"("status":"open","priority":2})");

  // A plural "resources" key replaces the list made from "resource", in its place.
  auto plural = okf::read_frontmatter_yaml("type: T\nresource:\n  - url: u\nx: 1\nresources:\n  - url: w\n  - 5\n");
  ASSERT_TRUE(plural.ok());
  EXPECT_EQ(ingestion::frontmatter_to_metadata(*plural).dump(), R"({"resources":[{"url":"w"},5],"x":1})");
  // The bare 5 survives in the metadata but not on the way back: a resource has to be an object
  // with a url, so only "w" remains.
  auto back = okf::metadata_to_frontmatter("T", "n", ingestion::frontmatter_to_metadata(*plural));
  EXPECT_EQ(back.resources, (std::vector<okf::OkfResource>{{"w", std::nullopt, std::nullopt}}));
}

TEST(ConceptMetadata, MetadataToFrontmatter) {
  // Values of the wrong type are left out without an error: the numeric description, the 1 among
  // the tags, and the resources that lack a url. A resource with a url stays even if its type is
  // not text; only that field is lost. Type and title come from the arguments and win over the
  // metadata. "type" and "resource" are kept out of extra, where they would clash with the front
  // matter's own keys when written.
  auto fm = okf::metadata_to_frontmatter("Person", "Carol", Json::parse(R"({
      "description": 5, "tags": ["a", 1, "b"], "title": "ignored",
      "resources": [{"type": "x"}, "s", {"url": "u", "type": 3, "description": "d"}],
      "status": "open", "type": "Other", "resource": [], "priority": 1})"));
  EXPECT_EQ(fm.type, "Person");
  EXPECT_EQ(fm.title, "Carol");
  EXPECT_FALSE(fm.description);
  EXPECT_EQ(fm.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fm.resources, (std::vector<okf::OkfResource>{{"u", std::nullopt, "d"}}));
  EXPECT_EQ(fm.extra, Json::parse(R"({"status": "open", "priority": 1})"));

  // Metadata that is not an object, here an array, is treated as if it were empty and does not
  // fail.
  auto none = okf::metadata_to_frontmatter("T", "N", Json::array({1}));
  EXPECT_TRUE(none.extra.empty() && none.tags.empty() && !none.description);
}

}  // namespace
