/*
 * Checks how paths are hidden in error text, with and without a known vault folder, and that an
 * error's display form applies this while its unredacted form keeps the full message.
 */
#include "db/error.hpp"

#include <gtest/gtest.h>

namespace {

// One message and the text that should be left of it.
struct RedactCase {
  const char* input;
  const char* expected;
};

class Redaction : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redaction, DisplayFormHidesPaths) {
  EXPECT_EQ(db::redact_paths(GetParam().input), GetParam().expected);
}

// A Unix path needs two parts to be hidden, so /var/lib goes and /single stays. A drive needs a
// slash after its colon, and a slash in the middle of a word, as in notes/sub/a.md, does not start
// a path. Spaces are the hard part: "/home/alice/My Documents/secret plan.md is locked" is hidden
// up to the file name's extension, but "/a/b to /c/d" gives two separate paths. The generated
// names follow position, so a case inserted in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Redaction,
    ::testing::Values(
        RedactCase{"unable to open /var/lib/app/memory.db", "unable to open <path>"},
        RedactCase{"C:\\Users\\ann\\db.sqlite and more words", "<path> and more words"},
        RedactCase{"ends with c:/", "ends with <path>"},
        RedactCase{"ends with c:", "ends with c:"},
        RedactCase{"share \\\\srv\\x here", "share <path> here"},
        RedactCase{"short \\\\ab here", "short \\\\ab here"},
        RedactCase{"a / b", "a / b"},
        RedactCase{"only /single", "only /single"},
        RedactCase{"(/tmp/x/y), next", "(<path>), next"},
        RedactCase{"/a/b@host", "<path>@host"},
        RedactCase{"plain text, no paths at all: ok", "plain text, no paths at all: ok"},
        RedactCase{"tab\tsep=/x/y{z}", "tab\tsep=<path>"},
        RedactCase{"naïve /é/ü", "naïve <path>"},
        RedactCase{"quoted `/home/ann/x.md`", "quoted `<path>`"},
        // What only looks like a path inside a word stays readable.
        RedactCase{"'url' must start with http:// or https://", "'url' must start with http:// or https://"},
        RedactCase{"url https://example.org/x", "url https://example.org/x"},
        RedactCase{"a previous post_message/read_messages/whats_new response",
                   "a previous post_message/read_messages/whats_new response"},
        RedactCase{"use `post_message`/`whats_new`", "use `post_message`/`whats_new`"},
        RedactCase{"several match: notes/sub/a.md, notes/sub/b.md", "several match: notes/sub/a.md, notes/sub/b.md"},
        RedactCase{"ab//cd", "ab//cd"},
        RedactCase{"see home/bob:x/y", "see home/bob:x/y"},
        // Paths opened by a bracket or a pipe, in a file URL, or with spaces in them.
        RedactCase{"Permission denied [/home/alice/vault2/taxes 2026.md]", "Permission denied [<path>]"},
        RedactCase{"open {/home/alice/private/notes.md}", "open {<path>}"},
        RedactCase{"at file:///home/alice/private/notes.md", "at file:<path>"},
        RedactCase{"failed: |/etc/shadow|", "failed: |<path>|"},
        RedactCase{"/home/alice/My Documents/secret plan.md is locked", "<path> is locked"},
        RedactCase{"copied /a/b to /c/d", "copied <path> to <path>"}),
    [](const ::testing::TestParamInfo<RedactCase>& info) { return "case" + std::to_string(info.index); });

// Inside the vault a file is named as the agent and the user name it; the
// vault folder itself, and what lies beside it, stay hidden.
TEST(Redaction, VaultFilesAreShownRelativeToTheVault) {
  // The vault is given with a closing slash here and without one below; both forms work.
  EXPECT_EQ(db::redact_paths("ambiguous: /srv/ann/vault/notes/a.md, /srv/ann/vault/b.md", "/srv/ann/vault/"),
            "ambiguous: notes/a.md, b.md");
  // The folder vault2 begins with the same letters but is not inside the vault, so its file is
  // hidden in full and not shown as a leftover such as 2/x.
  EXPECT_EQ(db::redact_paths("at /srv/ann/vault and /srv/ann/vault2/x and /srv/ann/memory.db", "/srv/ann/vault"),
            "at <path> and <path> and <path>");
}

// Each factory puts its own fixed text in front of the detail. The unredacted form keeps /a/b
// readable, so it is the one to keep away from output that must not reveal paths.
TEST(DbError, TemplatesAndRedactedDisplay) {
  using db::DbError;
  EXPECT_EQ(DbError::connection("x /a/b").to_string_unredacted(), "Database connection failed: x /a/b");
  EXPECT_EQ(DbError::query("x /a/b").to_string_unredacted(), "Query execution failed: x /a/b");
  EXPECT_EQ(DbError::schema("y").to_string_unredacted(), "Schema initialization failed: y");
  EXPECT_EQ(DbError::reserved_entity("profile-default").to_string_unredacted(),
            "Refusing to write reserved entity id 'profile-default': only the dedicated profile "
            "sync path may update the user profile entity");
  EXPECT_EQ(DbError::query("no such file /home/ann/v/x.md").display(),
            "Query execution failed: no such file <path>");
  // Formatting an error with fmt gives the redacted form, the same as display().
  EXPECT_EQ(fmt::format("{}", DbError::query("at /a/b")), "Query execution failed: at <path>");
}

}  // namespace
