/*
 * Checks that different spellings of a file path are brought to one text form, and that two roots
 * count as the same when those forms agree, with case still telling them apart.
 */
#include "db/canonical_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// ".." is kept, not resolved. Two leading slashes stay but three become one, and "/ab/" loses its
// last slash while "/a/" keeps it.
TEST(CanonicalPath, Cases) {
  // Relative inputs, "C:\\Users\\x" among them, are expected under the working directory.
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"", ""},
      {"notes/a.md", cwd + "/notes/a.md"},
      {"./notes/a.md", cwd + "/notes/a.md"},
      {"/a/./b//c/", "/a/b/c"},
      {"/a/../b", "/a/../b"},
      {"/", "/"},
      {"//srv/share/", "//srv/share"},
      {"///srv", "/srv"},
      {"/ab/", "/ab"},
      {"/a/", "/a/"},
      {"/tmp/x\\y", "/tmp/x/y"},
      {"/docs///", "/docs"},
      {"C:\\Users\\x", cwd + "/C:/Users/x"},
      {"/bad\xff/x", "/bad\xEF\xBF\xBD/x"},
      {"/v/notes/plan.md", "/v/notes/plan.md"},
      {"/v/.hidden/a..md", "/v/.hidden/a..md"},
      {"/v/.", "/v"},
      {"/.", "/"},
      {"/v/./a", "/v/a"},
      {"/.x/", "/.x"},
      {"/v/\xc3\xa9t\xc3\xa9.md", "/v/\xc3\xa9t\xc3\xa9.md"},
      {"/v/a\\", "/v/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::canonical_file_path(c.input), c.expected) << c.input;
}

TEST(CanonicalPath, SameRoot) {
  EXPECT_TRUE(db::is_same_root_path("/home/u/Vault/", "/home/u/Vault"));
  EXPECT_TRUE(db::is_same_root_path("/home/u/./Vault", "/home/u//Vault"));
  EXPECT_FALSE(db::is_same_root_path("/home/u/vault", "/home/u/Vault"));
}

}  // namespace
