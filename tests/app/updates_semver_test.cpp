/*
 * Checks strict version parsing, the ordering of versions and the matching of requirement ranges.
 * The ordering also ranks build metadata, which Semantic Versioning itself leaves out of
 * precedence, so 1.8.1+2 counts as newer than 1.8.1. The tables are run through v(), which parses
 * a version that is expected to be well formed.
 */
#include <gtest/gtest.h>

#include "app/semver.hpp"

namespace {

// A text that does not parse is recorded as a failure and replaced by a default Version, so the
// calling loop can carry on.
semver::Version v(const char* text) {
  auto parsed = semver::parse_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(semver::Version{});
}

TEST(UpdatesSemver, OrdersVersionsIncludingPreReleaseAndBuild) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  const Case cases[] = {
      {"1.8.1", "1.9.0"},
      {"1.8.1", "1.8.2"},
      {"1.9.0", "1.10.0"},  // numeric, not textual
      {"1.9.9", "2.0.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},  // numeric below alphanumeric
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.8.1", "1.8.1+2"},  // empty build below any build
      {"1.8.1+2", "1.8.1+10"},
      {"1.8.1+1", "1.8.1+01"},  // equal value, longer ranks higher
      {"1.8.1+9", "1.8.1+a"},
      {"1.8.1+a", "1.8.1+a.1"},
      {"1.8.1+A", "1.8.1+a"},  // ASCII order
      {"1.8.1-rc.1+zzz", "1.8.1"},  // pre-release decides before build
      {"18446744073709551614.0.0", "18446744073709551615.0.0"},
  };
  // Each pair is compared in both directions, so a compare that ignored a difference or favoured
  // one argument would fail.
  for (const auto& c : cases) {
    EXPECT_LT(semver::compare(v(c.lower), v(c.higher)), 0) << c.lower << " < " << c.higher;
    EXPECT_GT(semver::compare(v(c.higher), v(c.lower)), 0) << c.higher << " > " << c.lower;
  }
  EXPECT_EQ(semver::compare(v("1.8.1-rc.1+b.2"), v("1.8.1-rc.1+b.2")), 0);
}

TEST(UpdatesSemver, ReadsOnlyStrictSemanticVersions) {
  const char* good[] = {"0.0.0", "1.8.1", "1.0.0-alpha-1.0", "1.0.0+001", "1.0.0-0.3.7", "1.0.0-x.7.z.92+exp.sha.5114f85"};
  for (const char* text : good) EXPECT_TRUE(semver::parse_version(text)) << text;
  // The last entry is 2^64, one more than a version number can hold; it is refused, not wrapped to
  // 0.
  const char* bad[] = {"1.9",   "1.9.0.1", " 1.9.0",  "1.9.0 ",    "v1.9.0",  "V1.9.0", "01.9.0", "1.09.0",
                       "1.9.0-", "1.9.0+", "1.9.0-01", "1.9.0-a..b", "1.9.0-a_b", "",      "1..0",
                       "18446744073709551616.0.0"};
  for (const char* text : bad) EXPECT_FALSE(semver::parse_version(text)) << text;
  EXPECT_EQ(v("1.0.0-rc.1+build.5").to_string(), "1.0.0-rc.1+build.5");
}

TEST(UpdatesSemver, RequirementsMatchTheirRanges) {
  struct Case {
    const char* req;
    const char* version;
    bool matches;
  };
  // A caret lets everything right of the first non-zero number grow: ^0.2.3 ends before 0.3.0, and
  // ^0.0.3 admits only 0.0.3. A partial version stands for its whole range, so >1.2 starts at
  // 1.3.0 and <=1.2 still includes 1.2.9. A pre-release matches only if a comparator with the same
  // three numbers names one: >=1.8.1-alpha admits 1.8.1-beta but not 1.8.2-beta.
  const Case cases[] = {
      {"1.7.0", "1.7.0", true},  // a bare version is a caret range
      {"1.7.0", "1.9.5", true},
      {"1.7.0", "2.0.0", false},
      {"1.7.0", "1.6.9", false},
      {"=1.7.0", "1.7.0", true},
      {"=1.7.0", "1.7.1", false},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.3", true},
      {"^0.0.3", "0.0.4", false},
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.3.0", false},
      {"~1.2.3", "1.2.2", false},
      {"=1.2", "1.2.7", true},
      {"=1.2", "1.3.0", false},
      {">1.2", "1.2.9", false},
      {">1.2", "1.3.0", true},
      {"<=1.2", "1.2.9", true},
      {"<=1.2", "1.3.0", false},
      {"<1.9.0", "1.8.1", true},
      {">=1.8.0, <1.8.2", "1.8.1", true},
      {">=1.8.0, <1.8.1", "1.8.1", false},
      {"1.*", "1.99.0", true},
      {"1.x", "2.0.0", false},
      {"1.2.X", "1.2.5", true},
      {"*", "1.8.1", true},
      {"*", "1.8.1-beta", false},  // pre-releases need an explicit comparator
      {"<1.9.0", "1.8.1-beta", false},
      {">=1.8.1-alpha", "1.8.1-beta", true},
      {">=1.8.1-alpha", "1.8.2-beta", false},
      {"=1.8.1-beta", "1.8.1-beta", true},
      {" >= 1.8.0 ,  < 2 ", "1.8.1", true},
      {"^1.8.1", "1.8.1+build", true},
  };
  for (const auto& c : cases) {
    auto req = semver::parse_req(c.req);
    ASSERT_TRUE(req) << c.req;
    EXPECT_EQ(req->matches(v(c.version)), c.matches) << c.req << " vs " << c.version;
  }
}

TEST(UpdatesSemver, RefusesMalformedRequirements) {
  // Comparators are joined by commas, with none left trailing. A lone "*" is valid, but not beside
  // another comparator or after an operator.
  const char* bad[] = {"", "not-a-version", ">=", "1.2.3,", "1.*.3", "*, <2", ">=1.2 <2", "1.2-beta", "01.2", "v1.2.3",
                       "1.2.3.4", "=*"};
  for (const char* text : bad) EXPECT_FALSE(semver::parse_req(text)) << text;
}

}  // namespace
