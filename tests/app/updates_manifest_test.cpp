/*
 * Follows an update manifest from JSON text to the result the program shows. read_manifest turns
 * the text into a manifest or refuses it, build_checked weighs that manifest against a running
 * version, and trusted_url decides which addresses are accepted. checked_from chains the first two
 * for documents that must pass, while tests of refused input call the functions directly. The last
 * test covers the address parser and the resolving of relative locations.
 */
#include <gtest/gtest.h>

#include "app/update_manifest.hpp"
#include "app/update_release.hpp"
#include "app/update_url.hpp"

namespace {

using update_check::build_checked;
using update_check::read_manifest;

// These constants pick entries of trusted_hosts() by position, so the list needs at least three,
// and reordering it swaps their roles in the cases below.
const std::string kDomain = update_check::trusted_hosts()[0];
const std::string kDl = update_check::trusted_hosts()[1];
const std::string kWww = update_check::trusted_hosts()[2];

// nested(3) gives "[[[]]]". The object around it is itself a level, so nested(127) as a member
// value makes 128 levels, the deepest accepted.
std::string nested(int depth) {
  std::string open, close;
  for (int level = 0; level < depth; ++level) {
    open += "[";
    close += "]";
  }
  return open + close;
}

TEST(UpdatesManifest, ReadingRules) {
  struct Case {
    const char* name;
    std::string doc;
    bool readable;
  };
  // Null and absent differ: seq, downloads and blocked may be left out but refuse null, while the
  // optional texts accept it. A repeated key is refused inside nested objects too, even below a
  // key that is otherwise ignored. 18446744073709551615 is 2^64 - 1, the largest seq that fits;
  // one more is refused, not wrapped.
  const Case cases[] = {
      {"minimal", R"({"version":"1.9.0"})", true},
      {"every key", R"({"version":"v1.9.0","seq":18446744073709551615,"notes":"n","download_page":"p",
                        "downloads":{"linux":"l","mac":"m"},"minimum":"1.0.0","blocked":["1.0.0"],
                        "severity":"info","message":"m"})",
       true},
      {"nulls for the optional texts",
       R"({"version":"1.9.0","notes":null,"download_page":null,"minimum":null,"severity":null,"message":null})", true},
      {"unknown key ignored", R"({"version":"1.9.0","extra":{"a":[1,2,{"b":null}]}})", true},
      {"trailing whitespace", "{\"version\":\"1.9.0\"}\n\t ", true},
      {"128 levels deep", R"({"version":"1.9.0","x":)" + nested(127) + "}", true},
      {"129 levels deep", R"({"version":"1.9.0","x":)" + nested(128) + "}", false},
      {"version missing", R"({"seq":1})", false},
      {"version null", R"({"version":null})", false},
      {"version a number", R"({"version":1})", false},
      {"second version key", R"({"version":"1.9.0","version":"9.9.9"})", false},
      {"repeated key inside downloads", R"({"version":"1.9.0","downloads":{"linux":"a","linux":"b"}})", false},
      {"repeated key inside an unknown key", R"({"version":"1.9.0","x":{"a":1,"a":2}})", false},
      {"negative seq", R"({"version":"1.9.0","seq":-1})", false},
      {"fractional seq", R"({"version":"1.9.0","seq":2.5})", false},
      {"seq beyond 64 bits", R"({"version":"1.9.0","seq":18446744073709551616})", false},
      {"seq null", R"({"version":"1.9.0","seq":null})", false},
      {"downloads null", R"({"version":"1.9.0","downloads":null})", false},
      {"non-string download", R"({"version":"1.9.0","downloads":{"linux":1}})", false},
      {"blocked null", R"({"version":"1.9.0","blocked":null})", false},
      {"non-string blocked entry", R"({"version":"1.9.0","blocked":["1.0.0",null]})", false},
      {"notes a number", R"({"version":"1.9.0","notes":5})", false},
      {"text after the object", R"({"version":"1.9.0"} x)", false},
      {"second object", R"({"version":"1.9.0"}{})", false},
      {"array at the top", R"([{"version":"1.9.0"}])", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":\"1.9.0\"}", false},
      {"invalid UTF-8", "{\"version\":\"1.9.0\",\"notes\":\"\xFF\"}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(read_manifest(c.doc)), c.readable) << c.name;

  // An absent seq reads as 0, whereas a null one makes the whole document unreadable.
  const auto missing_seq = read_manifest(R"({"version":"1.9.0"})");
  ASSERT_TRUE(missing_seq);
  EXPECT_EQ(missing_seq->seq, 0u);
}

// The document has to be readable and its version valid: EXPECT_TRUE only records a failure, and
// the value() call after it still runs.
update_check::Checked checked_from(const std::string& doc, const char* running = "1.8.1") {
  auto manifest = read_manifest(doc);
  EXPECT_TRUE(manifest) << doc;
  auto checked = build_checked(manifest.value(), running);
  EXPECT_TRUE(checked) << doc;
  return std::move(checked).value();
}

// Shows what is cleaned and what passes through: the version loses its leading v and the severity
// is trimmed and lower-cased, but the message keeps its outer spaces.
TEST(UpdatesManifest, NewerReleaseFillsTheResult) {
  const auto c = checked_from(R"({"version":"v1.9.0","seq":7,"notes":"Faster search",
      "download_page":"https://)" + kWww + R"(/notes","downloads":{"linux":"https://)" + kDl + R"(/app.deb"},
      "severity":"  Critical ","message":"  Please update  "})");
  EXPECT_TRUE(c.result.available);
  EXPECT_EQ(c.result.current_version, "1.8.1");
  EXPECT_EQ(c.result.latest_version, "1.9.0");
  EXPECT_EQ(c.result.release_notes, "Faster search");
  EXPECT_EQ(c.result.release_url, "https://" + kWww + "/notes");
  EXPECT_EQ(c.result.download_url, "https://" + kDl + "/app.deb");
  EXPECT_EQ(c.result.severity, "critical");
  EXPECT_EQ(c.result.message, "  Please update  ");
  EXPECT_EQ(c.seq, 7u);
  EXPECT_FALSE(c.block_reason);
  // Comparing the dumped text pins the order of the keys as well as their values, and shows that
  // seq stays out of the JSON.
  EXPECT_EQ(c.result.to_json().dump(),
            R"({"available":true,"current_version":"1.8.1","latest_version":"1.9.0","release_notes":"Faster search",)"
            R"("release_url":"https://)" + kWww + R"(/notes","download_url":"https://)" + kDl +
                R"(/app.deb","severity":"critical","message":"  Please update  "})");
}

TEST(UpdatesManifest, SameVersionOffersNothingAndNeverBlocks) {
  // The "*" entry matches 1.8.1, so only the lack of a newer release prevents a block; the minimum
  // would not count anyway, as 2.0.0 is above the latest version. The download is withheld
  // although its host is listed, and a message of blanks becomes no message.
  const auto c = checked_from(R"({"version":"1.8.1","downloads":{"linux":"https://)" + kDl +
                              R"(/app.deb"},"minimum":"2.0.0","blocked":["*"],"message":"   "})");
  EXPECT_FALSE(c.result.available);
  EXPECT_FALSE(c.result.download_url);
  EXPECT_EQ(c.result.release_url, update_check::download_page_url());
  EXPECT_FALSE(c.block_reason);
  EXPECT_FALSE(c.result.message);
  EXPECT_EQ(c.result.release_notes, "");
  EXPECT_EQ(c.result.severity, "info");
  const auto json = c.result.to_json();
  EXPECT_TRUE(json["download_url"].is_null());
  EXPECT_TRUE(json["message"].is_null());
  // Build metadata alone makes a release newer.
  EXPECT_TRUE(checked_from(R"({"version":"1.8.1+2"})").result.available);
}

// Reading does not judge the form of the version; build_checked does. Only a lower-case v is
// stripped, so "V1.9.0" fails where "v1.9.0" passes. error() may be read only once ASSERT_FALSE
// has shown that there is no value.
TEST(UpdatesManifest, UnreadableVersionFailsTheCheck) {
  for (const char* version : {"1.9", " 1.9.0", "V1.9.0", "1.9.0-"}) {
    const auto manifest = read_manifest(std::string(R"({"version":")") + version + R"("})");
    ASSERT_TRUE(manifest) << version;
    const auto checked = build_checked(*manifest, "1.8.1");
    ASSERT_FALSE(checked) << version;
    EXPECT_EQ(checked.error(), update_check::kBadVersion);
  }
}

TEST(UpdatesManifest, BlockRule) {
  struct Case {
    const char* name;
    const char* fields;
    const char* reason;  // nullptr: none
  };
  const char* kMinimum = "version 1.8.1 is older than the minimum supported version 1.8.2";
  const char* kBlocked = "version 1.8.1 is on the list of blocked versions";
  // The minimum is tried before the list, and one above the latest version is ignored. With 1.8.1
  // running and 1.9.0 latest, 1.8.2 blocks, while 2.0.0 is passed over and the list decides. A
  // bare "1.8.0" means >=1.8.0 and <2.0.0, so it catches 1.8.1. Entries that do not parse are
  // skipped without spoiling the rest.
  const Case cases[] = {
      {"minimum above the running version", R"("minimum":"v1.8.2")", kMinimum},
      {"minimum above latest is ignored", R"("minimum":"2.0.0")", nullptr},
      {"minimum above latest falls through to the list", R"("minimum":"2.0.0","blocked":["=1.8.1"])", kBlocked},
      {"unreadable minimum is ignored", R"("minimum":"1.8","blocked":["<1.9.0"])", kBlocked},
      {"minimum at the running version", R"("minimum":"1.8.1")", nullptr},
      {"bare entry is a caret range", R"("blocked":["1.8.0"])", kBlocked},
      {"exact entry of another version", R"("blocked":["=1.8.0"])", nullptr},
      {"unreadable entry skipped", R"("blocked":["garbage","<1.9.0"])", kBlocked},
      {"minimum wins over the list", R"("minimum":"1.8.2","blocked":["1.8.0"])", kMinimum},
      {"entries are not stripped of v", R"("blocked":["v1.8.1"])", nullptr},
  };
  for (const auto& c : cases) {
    const auto checked = checked_from(std::string(R"({"version":"1.9.0",)") + c.fields + "}");
    // A null reason stands for no block and must not reach the comparison, which would read it as
    // a C string.
    if (c.reason)
      EXPECT_EQ(checked.block_reason, c.reason) << c.name;
    else
      EXPECT_FALSE(checked.block_reason) << c.name << ": " << checked.block_reason.value_or("");
  }
  // An unreadable running version is never blocked.
  EXPECT_FALSE(checked_from(R"({"version":"1.9.0","blocked":["*"]})", "dev").block_reason);
}

// The text is trimmed and lower-cased before it is matched; an unknown, empty or absent level
// falls back to "info".
TEST(UpdatesManifest, SeverityNormalisation) {
  using update_check::normalize_severity;
  EXPECT_EQ(normalize_severity(std::string(" Critical ")), "critical");
  EXPECT_EQ(normalize_severity(std::string("RECOMMENDED")), "recommended");
  EXPECT_EQ(normalize_severity(std::string("high")), "info");
  EXPECT_EQ(normalize_severity(std::string("")), "info");
  EXPECT_EQ(normalize_severity(std::nullopt), "info");
}

TEST(UpdatesManifest, AddressRule) {
  struct Case {
    std::string address;
    bool trusted;
  };
  // An address passes when it is https and its decoded host equals a listed one. User info and a
  // valid port make no difference, but a subdomain, a longer name or a trailing dot does; 99999
  // exceeds the port limit of 65535. Rows that spell out "dl." expect trust only if the second
  // listed host is "dl." plus the first.
  const Case cases[] = {
      {"https://" + kDl + "/app.deb", true},
      {"https://" + kWww + "/x?y#z", true},
      {"https://" + kDomain + "/", true},
      {"HTTPS://" + std::string(1, static_cast<char>(std::toupper(kDl[0]))) + kDl.substr(1) + "/A.deb", true},
      {"https://" + kDl + ":8443/app.deb", true},
      {"https://user:pw@" + kDl + "/app.deb", true},
      {"https:" + kDl + "/app.deb", true},                     // slashes are optional after a special scheme
      {"https:\\\\" + kDl + "\\app.deb", true},                // backslashes read as slashes
      {"  https://" + kDl + "/app.deb\n", true},               // surrounding spaces and controls dropped
      {"https://d\tl." + kDomain + "/", kDl == "dl." + kDomain},  // tabs dropped anywhere
      {"https://%64l." + kDomain + "/", kDl == "dl." + kDomain},  // percent-decoded host
      {"https://\xEF\xBD\x84l." + kDomain + "/", kDl == "dl." + kDomain},  // full-width d folds to d
      {"https://dl\xE3\x80\x82" + kDomain + "/", kDl == "dl." + kDomain},  // ideographic full stop
      {"http://" + kDl + "/app.deb", false},
      {"ftp://" + kDl + "/app.deb", false},
      {"https://evil.example/" + kDl, false},
      {"https://" + kDl + ".evil.example/", false},
      {"https://" + kDl + "@evil.example/", false},
      {"https://evil.example\\@" + kDl + "/", false},  // the backslash ends the authority
      {"https://" + kDl + "./app.deb", false},
      {"https://cdn." + kDl + "/app.deb", false},
      {"https://" + kDl + ":99999/app.deb", false},
      {"https://" + kDl + ":80a/app.deb", false},
      {"https://d\xE2\x80\x8Dl." + kDomain + "/", false},  // a zero-width joiner is no dot-free d-l
      {"https://127.0.0.1/", false},
      {"//" + kDl + "/app.deb", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto result = update_check::trusted_url(c.address);
    EXPECT_EQ(static_cast<bool>(result), c.trusted) << c.address;
    if (result) {
      // The address comes back as written, outer blanks and capitals included, not in its parsed
      // form.
      EXPECT_EQ(*result, c.address);
    }
  }
}

// A refused page is replaced by the default one, while a refused download is left out. The first
// download address is acceptable in itself and fails only on its key; the second has the right key
// but the wrong scheme.
TEST(UpdatesManifest, AddressRuleAppliesToDownloadsAndTheReleasePage) {
  const auto c = checked_from(R"({"version":"1.9.0","download_page":"https://evil.example/",
      "downloads":{"Linux":"https://)" + kDl + R"(/app.deb"}})");
  EXPECT_FALSE(c.result.download_url);  // the key is "linux", exactly
  EXPECT_EQ(c.result.release_url, update_check::download_page_url());
  const auto http = checked_from(R"({"version":"1.9.0","downloads":{"linux":"http://)" + kDl + R"(/app.deb"}})");
  EXPECT_FALSE(http.result.download_url);
}

TEST(UpdatesManifest, ReadsHostsAsABrowserDoes) {
  struct Case {
    const char* address;
    const char* host;  // nullptr: not an address
  };
  // IPv4 parts may be hexadecimal or octal, and the last part fills the bytes that remain: 0x7f is
  // 127, and the 1 after it becomes 0.0.1. As a single number, 2130706433 is 127 * 2^24 + 1. A %2f
  // decodes to a slash, which a host may not contain.
  const Case cases[] = {
      {"https://EXAMPLE.com/", "example.com"},
      {"https://0x7f.1/", "127.0.0.1"},
      {"https://2130706433/", "127.0.0.1"},
      {"https://0177.0.0.1/", "127.0.0.1"},
      {"https://[::1]:8443/", "[::1]"},
      {"https://256.0.0.1/", nullptr},
      {"https://1.2.3.4.5/", nullptr},
      {"https://exa mple.com/", nullptr},
      {"https://a%2fb.com/", nullptr},
      {"https://@/", nullptr},
      {"https:///", nullptr},
      {"https://[::1/", nullptr},
  };
  for (const auto& c : cases) {
    const auto url = update_check::parse_url(c.address);
    if (!c.host) {
      EXPECT_FALSE(url) << c.address;
      continue;
    }
    ASSERT_TRUE(url) << c.address;
    EXPECT_EQ(url->host, c.host) << c.address;
  }
  // Port 443 is the https default and is dropped. In the path "." vanishes and "b/.." cancels out,
  // spaces become %20, and the fragment is not part of the target.
  const auto url = update_check::parse_url("https://h.test:443/a/./b/../c d?q=1 2#frag");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->port);
  EXPECT_EQ(url->target, "/a/c%20d?q=1%202");
  // A relative name replaces the last segment, c%20d, and drops the old query; a leading slash
  // replaces the whole path, and a double slash the host as well.
  const auto moved = update_check::resolve_location(*url, "other.json");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->target, "/a/other.json");
  EXPECT_EQ(update_check::resolve_location(*url, "/root")->target, "/root");
  EXPECT_EQ(update_check::resolve_location(*url, "//x.test/y")->host, "x.test");
}

}  // namespace
