// Concept ids, their validation and the concept-bundle test.
#include "ingestion/okf_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.hpp"

namespace {

namespace okf = ingestion::okf_sync;
using test_support::write_file;

// An id counts as a concept only with a folder part and no extension on its last component. A dot
// in a folder name ("a.b/c") or at the start of the last component ("notes/.hidden") is no
// extension, but a trailing dot ("people/alice.") is enough to refuse the id.
TEST(OkfSync, ConceptIds) {
  struct Case {
    const char* id;
    bool is_concept;
  };
  const Case cases[] = {
      {"people/alice", true}, {"notes/.hidden", true}, {"a.b/c", true},  {"alice", false},
      {"people/alice.md", false}, {"people/cv.pdf", false}, {"people/alice.", false},
      {"file:/home/u/cv.pdf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(okf::is_okf_concept_id(c.id), c.is_concept) << c.id;
}

TEST(OkfSync, ConceptIdValidationKeepsFilesInsideTheVault) {
  struct Case {
    std::string id;
    std::string expected;  // the normalised id, or the error's display text
  };
  // The neighbouring cases mark where each rule stops: "ab:/x" passes because two letters before
  // the colon are no drive prefix, a tab passes where a newline fails, and "..x/y" falls to the
  // leading-dot rule although it has no '..' component. Path errors quote the id as given, with
  // its backslashes.
  const Case cases[] = {
      {"people\\carol", "people/carol"},
      {"a/./b", "a/./b"},
      {"ab:/x", "ab:/x"},
      {"tab\there/x", "tab\there/x"},
      {"", "Invalid OKF structure: concept_id cannot be empty"},
      {std::string(256, 'a'), "Invalid OKF structure: concept_id too long (256 chars, max 255)"},
      {"..x/y", "Invalid OKF structure: concept_id cannot start with '.'"},
      {"/etc/passwd", "Invalid OKF structure: concept_id is not a relative path: /etc/passwd"},
      {"\\etc\\x", "Invalid OKF structure: concept_id is not a relative path: \\etc\\x"},
      {"a/../../b", "Invalid OKF structure: concept_id contains a '..' component: a/../../b"},
      {"a\\..\\b", "Invalid OKF structure: concept_id contains a '..' component: a\\..\\b"},
      {"c:/x", "Invalid OKF structure: concept_id contains a drive-letter prefix: c:/x"},
      {"C:", "Invalid OKF structure: concept_id contains a drive-letter prefix: C:"},
      {"a/b\nc", "Invalid OKF structure: concept_id contains control characters"},
  };
  for (const auto& c : cases) {
    auto r = okf::validate_concept_id(c.id);
    // Only the side that exists is read: the value after success, the error text otherwise. One
    // string column can therefore hold both outcomes.
    EXPECT_EQ(r.ok() ? r.value() : r.error().display(), c.expected) << c.id;
  }
}

// A missing folder is simply not a bundle. The five files written first each fail for a different
// reason, among them an ignored folder spelt in capitals and front matter followed by bytes that
// are not UTF-8.
TEST(OkfSync, BundleNeedsAConceptFileOutsideIgnoredFolders) {
  test_support::TempDir dir;
  EXPECT_FALSE(okf::is_okf_bundle(dir.str("absent")));
  write_file(dir.path() / "plain.md", "# no front matter\n");
  write_file(dir.path() / "notes.txt", "---\nnot markdown\n");
  write_file(dir.path() / "node_modules" / "pkg" / "x.md", "---\ntitle: x\n---\n");
  write_file(dir.path() / ".GIT" / "y.md", "---\ntitle: y\n---\n");
  write_file(dir.path() / "bad.md", "---\n\xff\xfe");
  EXPECT_FALSE(okf::is_okf_bundle(dir.str()));

  // The five refused files stay in place, so a single good one is enough. Its CRLF line ends must
  // not hide the front matter.
  write_file(dir.path() / "people" / "carol.md", "---\r\ntype: Person\r\n---\r\n");
  EXPECT_TRUE(okf::is_okf_bundle(dir.str()));
  // The vault folder itself may not be an ignored folder.
  write_file(dir.path() / "build" / "c.md", "---\ntitle: c\n---\n");
  EXPECT_FALSE(okf::is_okf_bundle(dir.str("build")));
}

TEST(OkfSync, WriteBackValidatesTheIdBeforeWriting) {
  test_support::TempDir dir;
  EXPECT_TRUE(okf::update_okf_file(dir.str(), "people/carol", "Person", "Carol", std::nullopt).ok());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "people" / "carol.md"));
  // From the vault this id would climb to the vault's parent, which is why the last check looks
  // for escape.md there.
  auto r = okf::update_okf_file(dir.str(), "x/../../escape", "Person", "Carol", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), okf::OkfError::Kind::InvalidStructure);
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape.md"));
}

}  // namespace
