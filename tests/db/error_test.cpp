#include "db/error.hpp"

#include <gtest/gtest.h>

namespace {

struct RedactCase {
  const char* input;
  const char* expected;
};

class Redaction : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redaction, DisplayFormHidesPaths) {
  EXPECT_EQ(db::redact_paths(GetParam().input), GetParam().expected);
}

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
        RedactCase{"rel notes/a.md", "rel notes/a.md"},
        RedactCase{"rel notes/sub/a.md", "rel notes<path>"},
        RedactCase{"ab//cd", "ab<path>"},
        RedactCase{"(/tmp/x/y), next", "(<path>), next"},
        RedactCase{"/a/b@host", "<path>@host"},
        RedactCase{"url https://example.org/x", "url http<path>"},
        RedactCase{"see Users/ann", "see Users/ann"},
        RedactCase{"see Users/ann:x/more", "see <path>/more"},
        RedactCase{"home/bob Users/ann", "home/bob Users/ann"},
        RedactCase{"in home/bob:x/y", "in <path>/y"},
        RedactCase{"plain text, no paths at all: ok", "plain text, no paths at all: ok"},
        RedactCase{"tab\tsep=/x/y{z}", "tab\tsep=<path>"},
        RedactCase{"naïve /é/ü", "naïve <path>"}),
    [](const ::testing::TestParamInfo<RedactCase>& info) { return "case" + std::to_string(info.index); });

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
  EXPECT_EQ(fmt::format("{}", DbError::query("at /a/b")), "Query execution failed: at <path>");
}

}  // namespace
