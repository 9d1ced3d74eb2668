// The name rules of the agents' file writers, one table per rule set.
#include <gtest/gtest.h>

#include <string>

#include "ingestion/writers/file_names.hpp"

namespace {

// Checks the file name rules as tables that pair a name with the exact message it must draw, or
// with an empty message when it must pass. One helper runs a table against whichever rule function
// it is given, so the general name rules and the text extension rule share the same checks on
// message and reported file. A last test covers how an accepted name is joined to the vault
// folder.
struct NameCase {
  std::string name;
  std::string message;  // empty: accepted
};

// Both rule functions fit this plain function pointer, so a new rule with the same signature can
// reuse the helper.
void expect_cases(const std::vector<NameCase>& cases, ingestion::WriterResult (*check)(std::string_view)) {
  for (const auto& c : cases) {
    auto r = check(c.name);
    if (c.message.empty()) {
      // The streamed text is evaluated only if the expectation fails, so error() is not read on an
      // accepted name.
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    } else {
      // ASSERT returns from this helper, so a name that is wrongly accepted ends the rest of its
      // table.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().display(), "Document extraction failed for " + c.name + ": " + c.message) << c.name;
      EXPECT_EQ(r.error().file(), c.name);
    }
  }
}

TEST(WriterNames, EachRuleRefusesWithItsOwnMessageInOrder) {
  const std::string invalid_tail = " in filename (only alphanumeric, -, _, /, \\, ., space allowed)";
  std::string three_byte_name;
  // Each character takes 3 bytes, giving 300. The limit of 255 is therefore on bytes, although the
  // message says chars.
  for (int i = 0; i < 100; ++i) three_byte_name += "\xE2\x82\xAC";  // 100 x U+20AC
  // The first rule that applies decides the message: "../x.md" is reported for its leading dot,
  // not for traversal. "1:notes.md" has no drive letter and falls through to the character rule.
  // "a/.." contains no "../" and needs the check by component, while "a..b.md" is fine because its
  // dots are not a whole component.
  expect_cases(
      {
          {"", "Filename cannot be empty or whitespace"},
          {" \t\u3000", "Filename cannot be empty or whitespace"},
          {std::string(255, 'a'), ""},
          {std::string(256, 'a'), "Filename too long (256 chars, max 255)"},
          {three_byte_name, "Filename too long (300 chars, max 255)"},
          {".plan.md", "Filename cannot start with '.' (hidden files not allowed)"},
          {"../x.md", "Filename cannot start with '.' (hidden files not allowed)"},
          {"/etc/x.md", "Absolute paths not allowed (must be relative)"},
          {"\\x.md", "Absolute paths not allowed (must be relative)"},
          {"c:notes.md", "Absolute paths with drive letters not allowed"},
          {"Z:notes.md", "Absolute paths with drive letters not allowed"},
          {"a/../x.md", "Path traversal not allowed (contains '../' or '..\\')"},
          {"a\\..\\x.md", "Path traversal not allowed (contains '../' or '..\\')"},
          {"a/..", "Path traversal not allowed (path contains a '..' component)"},
          {"1:notes.md", "Invalid character ':'" + invalid_tail},
          {"notes/plan?.md", "Invalid character '?'" + invalid_tail},
          {"a\u2014b.md", "Invalid character '\u2014'" + invalid_tail},
          {"a..b.md", ""},
          {"notes/.plan.md", ""},
          {" padded name .md", ""},
          {"r\u00e9sum\u00e9 \u0663/\u65e5\u8a18_v2-final.md", ""},
      },
      ingestion::validate_filename);
}

TEST(WriterNames, TextExtensionsAreTheEightKindsInAnyCase) {
  const std::string list = "md, txt, html, htm, rtf, yaml, yml, xml";
  // The extension appears in lower case and without its dot, so "report.PDF" is reported as
  // '.pdf'.
  auto unsupported = [&](const std::string& ext) {
    return "Unsupported extension '." + ext + "' for a text document. Supported: " + list +
           ". For csv/xlsx/json data files, use create_data_file instead.";
  };
  // A trailing space belongs to the extension, so "plan.md " is refused. "notes." has an empty
  // extension, which differs from having none, and the leading dot of ".plan" does not start one.
  expect_cases(
      {
          {"Plan.MD", ""},
          {"notes\\plan.md", ""},
          {"a.txt", ""}, {"a.html", ""}, {"a.htm", ""}, {"a.rtf", ""},
          {"a.yaml", ""}, {"a.yml", ""}, {"a.xml", ""},
          {"plan.md ", unsupported("md ")},
          {"report.PDF", unsupported("pdf")},
          {"data.csv", unsupported("csv")},
          {"notes.", unsupported("")},
          {"docs/", "Filename must have an extension. Supported: " + list},
          {"README", "Filename must have an extension. Supported: " + list},
          {"notes/.plan", "Filename must have an extension. Supported: " + list},
      },
      ingestion::validate_text_document_extension);
}

TEST(WriterNames, JoinSplitsAtBothSeparators) {
  // Mixed separators in one name must give the same folders; on POSIX a path would keep the
  // backslash as part of a name.
  EXPECT_EQ(ingestion::join_vault_path("/v", "notes\\2024/plan.md"), std::filesystem::path("/v/notes/2024/plan.md"));
  EXPECT_EQ(ingestion::join_vault_path("/v", "plan.md"), std::filesystem::path("/v/plan.md"));
}

}  // namespace
