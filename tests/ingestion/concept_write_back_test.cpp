// Writing concepts back into their files: the fixed layout, writing only on
// change, backups, and the refusals that keep files readable and inside the
// vault.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "ingestion/concepts/frontmatter_metadata.hpp"
#include "ingestion/concepts/frontmatter_yaml.hpp"
#include "ingestion/concepts/okf_parse.hpp"
#include "common/text.hpp"
#include "ingestion/okf_sync.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace okf = ingestion::okf_sync;
using common::Json;
using test_support::read_file;
using test_support::write_file;

// Calls update_okf_file directly on a temporary folder, with no database or hook involved. Helpers
// take a concept id and append .md to find its file.
class WriteBack : public ::testing::Test {
 protected:
  okf::OkfResult<void> update(const std::string& id, const std::string& type, const std::string& name,
                              const std::optional<Json>& metadata = std::nullopt) {
    return okf::update_okf_file(vault.str(), id, type, name, metadata);
  }
  std::string file(const std::string& id) const { return read_file(vault.path() / (id + ".md")); }
  // Counts the copies lying beside the concept file, recognised by the full file name followed by
  // ".before-overwrite-". The folder must exist, since directory_iterator throws otherwise.
  std::size_t backups(const std::string& id) const {
    std::size_t count = 0;
    const fs::path path = vault.path() / (id + ".md");
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
      if (entry.path().filename().string().starts_with(path.filename().string() + ".before-overwrite-")) ++count;
    return count;
  }
  test_support::TempDir vault;
};

// A missing file is created with its parent folder, every fixed key is written even when it has no
// value, and the body is made from the name.
TEST_F(WriteBack, NewConceptGetsTheFixedLayoutAndAHeadingBody) {
  ASSERT_TRUE(update("people/carol", "Person", "Carol").ok());
  EXPECT_EQ(file("people/carol"),
            "---\ntype: Person\ntitle: Carol\ndescription: null\ntags: []\nresource: []\n---\n\n"
            "# Carol\n\nThis concept was created via Rodazavur Adure MCP.");
  const auto first_write = fs::last_write_time(vault.path() / "people/carol.md");
  ASSERT_TRUE(update("people/carol", "Person", "Carol").ok());
  EXPECT_EQ(backups("people/carol"), 0u);
  // An unchanged modification time proves that the second call did not write at all; equal
  // contents alone would also fit a rewrite with the same bytes.
  EXPECT_EQ(fs::last_write_time(vault.path() / "people/carol.md"), first_write);
}

TEST_F(WriteBack, HandWrittenFileIsRewrittenOnceWithABackup) {
  write_file(vault.path() / "notes/idea.md", "---\ntype: Idea\ntitle: Spark\n---\n\nThe body.\n\n");
  // Although type and title already match, the file is rewritten, because the missing keys are
  // added and the blank lines at the end of the body are dropped.
  ASSERT_TRUE(update("notes/idea", "Idea", "Spark").ok());
  EXPECT_EQ(file("notes/idea"),
            "---\ntype: Idea\ntitle: Spark\ndescription: null\ntags: []\nresource: []\n---\n\nThe body.");
  EXPECT_EQ(backups("notes/idea"), 1u);
  ASSERT_TRUE(update("notes/idea", "Idea", "Spark").ok());
  EXPECT_EQ(backups("notes/idea"), 1u);

  // Its own earlier output is replaced without a copy (one per rewrite piled
  // up beside every file once); a version the user changed again gets one.
  ASSERT_TRUE(update("notes/idea", "Idea", "Spark", Json{{"tags", {"x", "y"}}}).ok());
  EXPECT_EQ(file("notes/idea"),
            "---\ntype: Idea\ntitle: Spark\ndescription: null\ntags:\n- x\n- y\nresource: []\n---\n\nThe body.");
  EXPECT_EQ(backups("notes/idea"), 1u);
  // Appending a line makes the file differ from what was last written, so it counts as the user's
  // text again.
  write_file(vault.path() / "notes/idea.md", file("notes/idea") + "\nMy own line.\n");
  // The tags shrink from x and y to x, which forces a write; the edited version is copied first,
  // bringing the total to two.
  ASSERT_TRUE(update("notes/idea", "Idea", "Spark", Json{{"tags", {"x"}}}).ok());
  EXPECT_EQ(backups("notes/idea"), 2u);
}

// Covers how metadata is laid out as YAML. Extra keys follow the fixed ones in the order they were
// given, not sorted.
TEST_F(WriteBack, ExtraKeysResourcesAndQuoting) {
  // Of the three resources only the last survives: the first has no url and the second is not an
  // object. Its type is the number 3, not a text, so it is written as null.
  Json metadata = Json::parse(R"({"description": "About her", "tags": ["a"],
      "resources": [{"type": "x"}, "s", {"url": "https://x.org/a", "type": 3}],
      "status": "true", "done": true, "priority": 2, "ratio": 0.5, "note": "line one\nline two",
      "nested": {"k": [1, {"deep": null}], "empty": {}}, "none": [], "id": "42"})");
  ASSERT_TRUE(update("people/dana", "Person", "Dana", metadata).ok());
  // Quotes keep the value's kind: the text "true" becomes 'true' while the boolean stays bare, and
  // likewise '42' for the text under id. The two-line note becomes a literal block, with |- so
  // that no newline is added at its end.
  EXPECT_EQ(file("people/dana"),
            "---\n"
            "type: Person\n"
            "title: Dana\n"
            "description: About her\n"
            "tags:\n"
            "- a\n"
            "resource:\n"
            "- url: https://x.org/a\n"
            "  type: null\n"
            "  description: null\n"
            "status: 'true'\n"
            "done: true\n"
            "priority: 2\n"
            "ratio: 0.5\n"
            "note: |-\n"
            "  line one\n"
            "  line two\n"
            "nested:\n"
            "  k:\n"
            "  - 1\n"
            "  - deep: null\n"
            "  empty: {}\n"
            "none: []\n"
            "id: '42'\n"
            "---\n\n"
            "# Dana\n\nThis concept was created via Rodazavur Adure MCP.");
  // Reading the file back checks that the layout loses nothing, down to the null inside a nested
  // list.
  auto doc = okf::parse_okf_file((vault.path() / "people/dana.md").string(), vault.str());
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  EXPECT_EQ(doc->frontmatter.extra["note"], "line one\nline two");
  EXPECT_EQ(doc->frontmatter.extra["status"], "true");
  EXPECT_EQ(doc->frontmatter.extra["nested"], metadata["nested"]);
}

// type and resource are keys of the fixed layout, so metadata entries with these names must not be
// written as extras. The type passed as an argument wins over "Imposter", and status is the one
// extra that remains.
TEST_F(WriteBack, MetadataTypeAndResourceKeysDoNotBreakTheFile) {
  Json metadata = Json::parse(R"({"type": "Imposter", "resource": "x", "status": "open"})");
  ASSERT_TRUE(update("people/erin", "Person", "Erin", metadata).ok());
  auto doc = okf::parse_okf_file((vault.path() / "people/erin.md").string(), vault.str());
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  EXPECT_EQ(doc->frontmatter.type, "Person");
  EXPECT_EQ(doc->frontmatter.extra, (Json{{"status", "open"}}));
  // The file can be rewritten again, which a duplicated key would prevent.
  ASSERT_TRUE(update("people/erin", "Person", "Erin", metadata).ok());
  EXPECT_EQ(backups("people/erin"), 0u);
}

// Each id must be refused with its exact message and without any effect on disk. Some are refused
// by their spelling, others only after links have been resolved, and the last because of what the
// file contains.
TEST_F(WriteBack, RefusesIdsAndFilesItMustNotTouch) {
  test_support::TempDir outside;
  fs::create_symlink(outside.path(), vault.path() / "linked");
  // This target has valid front matter, so when people/frank is refused it is because of where the
  // link leads and not because of the content.
  write_file(outside.path() / "secret.md", "---\ntype: T\n---\nkeep");
  fs::create_directories(vault.path() / "people");
  fs::create_symlink(outside.path() / "secret.md", vault.path() / "people" / "frank.md");
  write_file(vault.path() / "plain/notes.md", "# no front matter\n");
  struct Case {
    const char* id;
    const char* error;
  };
  // The order of checks shows in the messages: ../escape already fails on its leading dot, so
  // a/../../escape is needed to reach the check for '..' components. linked/escape and
  // people/frank look harmless as text; one passes through a linked folder, the other is itself a
  // link. plain/notes lies inside the vault but has no front matter that could be updated.
  const Case cases[] = {
      {"../escape", "Invalid OKF structure: concept_id cannot start with '.'"},
      {"a/../../escape", "Invalid OKF structure: concept_id contains a '..' component: a/../../escape"},
      {"/etc/escape", "Invalid OKF structure: concept_id is not a relative path: /etc/escape"},
      {"linked/escape", "Invalid OKF structure: concept_id resolves outside the concept folder: linked/escape"},
      {"people/frank", "Invalid OKF structure: concept_id resolves outside the concept folder: people/frank"},
      {"plain/notes", "Invalid OKF structure: Missing YAML frontmatter delimiter"},
  };
  for (const auto& c : cases) {
    auto r = update(c.id, "T", "Name");
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.error().display(), c.error);
  }
  EXPECT_FALSE(fs::exists(outside.path() / "escape.md"));
  EXPECT_EQ(read_file(outside.path() / "secret.md"), "---\ntype: T\n---\nkeep");
  EXPECT_EQ(file("plain/notes"), "# no front matter\n");
  // Both ids with '..' would have landed here, one level above the vault.
  EXPECT_FALSE(fs::exists(vault.path().parent_path() / "escape.md"));
}

// Makes a write fail halfway through a real system limit. The old file must survive intact, so new
// text may not be written straight over it.
TEST_F(WriteBack, FailedWriteLeavesThePreviousFileInPlace) {
  const std::string old_text = "---\ntype: T\ntitle: Old\n---\nold body";
  write_file(vault.path() / "a/b.md", old_text);
  // Writes past 4 KiB fail in this process while the limit holds.
  auto previous_handler = signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored first because its default action ends the process; when it is ignored, a
  // write beyond the limit returns an error that the code under test can report.
  struct rlimit previous {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  struct rlimit small = previous;
  // Lowers just the soft limit. The hard limit stays as it was, so the process may raise the soft
  // one again without special rights.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The description alone has 20000 characters, well past 4096, so the new text cannot fit.
  auto r = update("a/b", "T", "New", Json{{"description", std::string(20000, 'x')}});
  // Limit and handler are restored before any assertion, since a failing ASSERT would return early
  // and leave the rest of the process under the limit.
  setrlimit(RLIMIT_FSIZE, &previous);
  signal(SIGXFSZ, previous_handler);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), okf::OkfError::Kind::Io);
  EXPECT_EQ(file("a/b"), old_text);
}

// Reading a file and writing its own values back must be a no-op, otherwise merely syncing an
// untouched concept would alter it. The text mixes cases that are easy to lose: a description
// quoted for its colon, the tag '2024' as text beside the number 2020, a null resource
// description, and no final newline.
TEST_F(WriteBack, AFileInTheWrittenFormIsReproducedByteForByte) {
  const std::string text =
      "---\ntype: Topic\ntitle: Graph Theory\ndescription: 'Trees: and more'\ntags:\n- math\n- '2024'\n"
      "resource:\n- url: https://example.org/graphs\n  type: article\n  description: null\n"
      "status: open\nlevels:\n- 1\n- 2.5\nowner:\n  name: Ann\n  since: 2020\n---\n\n"
      "# Graphs\n\nSee [trees](../topics/trees.md).";
  write_file(vault.path() / "topics/graphs.md", text);
  auto doc = okf::parse_okf_file((vault.path() / "topics/graphs.md").string(), vault.str());
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  // Type and title go in as arguments, the remaining fields as metadata, which is how the update
  // call expects them.
  ASSERT_TRUE(update("topics/graphs", doc->frontmatter.type, *doc->frontmatter.title,
                     ingestion::frontmatter_to_metadata(doc->frontmatter))
                  .ok());
  EXPECT_EQ(file("topics/graphs"), text);
  EXPECT_EQ(backups("topics/graphs"), 0u);
}

TEST(FrontmatterWriter, TextsReadBackAsWritten) {
  // Texts that plain YAML would misread: words for null and booleans, number forms, values opening
  // with an indicator character, outer spaces, line breaks and control characters. The entry with
  // an embedded NUL passes its length, 5, because the plain constructor would stop after "nul".
  const std::vector<std::string> texts = {
      "plain words", "null", "Null", "~", "true", "FALSE", "42", "-7", "0x1F", "0o17", "1e5", "3.", ".5", ".inf",
      "-.Inf", ".nan", "", " leading", "trailing ", "- dash", "-dash", "a: b", "a:b", "ends:", "#hash", "a #b",
      "a#b", "quote's", "\"dq\"", "[bracket", "{brace", "&anchor", "*alias", "!tag", "|pipe", ">fold", "%pct",
      "@at", "`tick", "?q", "tab\there", "multi\nline", "trailing\n", "two trailing\n\n", "\n", "\nlead",
      " indented\nsecond", "line1\n---\nline3", "cr\r\nlf", "bell\x07", std::string("nul\0x", 5), "é ünïcode ✓", "...dots",
      "---", "yes", "on", "1_000", "2024-01-01", "a,b", "x\u2028y"};
  for (const std::string& text : texts) {
    okf::OkfFrontmatter fm;
    // The same text is placed in every position, as a fixed field, list item, resource field,
    // extra key and nested value, since the quoting it needs can differ between them.
    fm.type = text;
    fm.title = text;
    fm.tags = {text};
    fm.resources = {{text, text, std::nullopt}};
    // The empty text is stored under the key "empty", so an empty key is not part of this test.
    fm.extra[text.empty() ? "empty" : text] = text;
    fm.extra["nested"] = Json{{"k", Json::array({text})}};
    auto yaml = okf::write_frontmatter_yaml(fm);
    ASSERT_TRUE(yaml.ok());
    auto back = okf::read_frontmatter_yaml(*yaml);
    ASSERT_TRUE(back.ok()) << common::debug_quoted(text) << "\n" << *yaml << "\n" << back.error().text();
    EXPECT_EQ(*back, fm) << common::debug_quoted(text) << "\n" << *yaml;
    // Writing what was read must give the same bytes. Writing only on change depends on this, as
    // any drift would look like a change.
    auto again = okf::write_frontmatter_yaml(*back);
    EXPECT_EQ(*again, *yaml);
    // A line of three dashes would end the front matter early when the file is read, so a text
    // such as "line1\n---\nline3" must not put one at the start of a line.
    EXPECT_EQ(yaml->find("\n---\n"), std::string::npos) << *yaml;
  }
}

TEST(FrontmatterReader, TextThatIsNotUtf8IsRefused) {
  // The second pair of keys differs only in bytes that are not UTF-8; read
  // as they were, they were written back as one key twice.
  const std::vector<std::string> texts = {"type: caf\xe9\n", "type: T\n\x0b\xff\xff: 1\n\x0b\xce\xff: 2\n",
                                          "type: T\n\xed\xa0\x80: surrogate\n",
                                          // valid UTF-8 that the parser reads as a lone byte 0x85
                                          std::string("type: No\n rl#tps:x//te\ntu:\0N\n", 29)};
  for (const std::string& text : texts) {
    // Refusing at the reader keeps such bytes out of the metadata, so the writer never has to find
    // a form for them.
    auto read = okf::read_frontmatter_yaml(text);
    ASSERT_FALSE(read.ok()) << common::debug_quoted(text);
    // The kind is the general one for YAML errors; what tells this case apart is the message.
    EXPECT_EQ(read.error().kind(), okf::OkfError::Kind::YamlParse);
    EXPECT_NE(read.error().text().find("stream did not contain valid UTF-8"), std::string::npos) << read.error().text();
  }
}

TEST(FrontmatterWriter, WhatWasReadIsWrittenSoThatItReadsBack) {
  // Found by fuzzing: a line of control characters that the parser takes
  // into a plain text.
  const std::vector<std::string> texts = {
      "type: 'q'\nn\x02\x01" + std::string(107, '\x16') + "\x12" + std::string(59, '\x16') + "\x12" +
      std::string(16, '\x16') + "2 |\"%\"\"\n  x\n"};
  for (const std::string& text : texts) {
    auto read = okf::read_frontmatter_yaml(text);
    if (!read.ok()) continue;  // refused is fine; read and not written back is not
    auto yaml = okf::write_frontmatter_yaml(*read);
    ASSERT_TRUE(yaml.ok()) << common::debug_quoted(text);
    auto back = okf::read_frontmatter_yaml(*yaml);
    ASSERT_TRUE(back.ok()) << common::debug_quoted(text) << "\n" << common::debug_quoted(*yaml) << "\n"
                           << back.error().text();
    // Compared with what the reader made of the text, not with the text itself, whose layout may
    // change when it is written.
    EXPECT_EQ(*back, *read) << common::debug_quoted(*yaml);
  }
  // Keys too long to stand on their line, with every kind of value.
  for (const std::string& key : {std::string(1100, 'k'), std::string(300, '\x16'), std::string(1024, 'k')}) {
    // YAML allows a key on the same line as its value only up to 1024 characters; a longer one
    // needs the explicit "? key" form. 1100 letters exceed that, 300 control characters do once
    // escaped (at four characters each, 1200), and 1024 sits on the limit, with the suffixed keys
    // at 1025.
    okf::OkfFrontmatter fm;
    fm.type = "T";
    // The long key appears with a mapping, a list, a text and a null as its value, and again
    // inside the mapping as both key and list item, so that indentation is tested below the top
    // level too.
    fm.extra = Json{{key, Json{{"k", Json::array({key, 1})}, {key, "v"}}}, {key + "a", Json::array({Json::array({1}), "x"})},
                    {key + "b", "text"}, {key + "c", nullptr}};
    auto yaml = okf::write_frontmatter_yaml(fm);
    ASSERT_TRUE(yaml.ok());
    auto back = okf::read_frontmatter_yaml(*yaml);
    ASSERT_TRUE(back.ok()) << *yaml << "\n" << back.error().text();
    EXPECT_EQ(*back, fm) << *yaml;
    EXPECT_EQ(*okf::write_frontmatter_yaml(*back), *yaml);
  }
}

// Nesting beyond what the writer accepts has to come back as an error, with the same kind the
// reader uses, and not as a file that could not be read again.
TEST(FrontmatterWriter, DeepMetadataIsRefused) {
  okf::OkfFrontmatter fm;
  fm.type = "T";
  Json deep = Json::array();
  // Each pass wraps the value so far in a list of one, which ends in 201 nested lists including
  // the empty innermost one.
  for (int i = 0; i < 200; ++i) deep = Json::array({deep});
  fm.extra["deep"] = deep;
  auto yaml = okf::write_frontmatter_yaml(fm);
  ASSERT_FALSE(yaml.ok());
  EXPECT_EQ(yaml.error().kind(), okf::OkfError::Kind::YamlParse);
}

}  // namespace
