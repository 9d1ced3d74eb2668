/*
 * Checks that a manifest counts as signed only if a listed key signed exactly that content, and
 * that the keys the program ships are well formed. SigningKey makes fresh key pairs and
 * signatures, whose text goes to signature_is_valid together with the content and a key list. The
 * Base64 decoder and the public key parser are also tested on their own.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/minisign.hpp"
#include "app/update_manifest.hpp"
#include "app/update_release.hpp"
#include "updates_test_support.hpp"

namespace {

using update_check::signature_is_valid;
using updates_test::SigningKey;

const std::string kManifest = R"({"version":"1.9.0","seq":3})";

TEST(UpdatesSignature, AcceptsOnlyASignatureOfThisContentByAListedKey) {
  const SigningKey primary, spare, stranger;
  const std::vector<std::string> keys = {primary.key_text(), spare.key_text()};
  std::string unpadded = primary.sign(kManifest);
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // The same-length swap changes only the trusted comment. The signature of the content still
  // holds, so this case can fail only through the second signature, which covers the comment.
  std::string tampered_global = primary.signature_file(kManifest);
  tampered_global.replace(tampered_global.find("timestamp"), 9, "timestamq");

  struct Case {
    const char* name;
    std::string content;
    std::string signature;
    bool valid;
  };
  const Case cases[] = {
      {"primary key", kManifest, primary.sign(kManifest), true},
      {"spare key", kManifest, spare.sign(kManifest), true},
      {"surrounding whitespace", kManifest, "  \t" + primary.sign(kManifest) + "\n", true},
      {"unlisted key", kManifest, stranger.sign(kManifest), false},
      {"legacy form over the raw content", kManifest, primary.sign(kManifest, /*prehashed=*/false), false},
      {"Base64 without its padding", kManifest, unpadded, false},
      {"signature of other content", kManifest, primary.sign(R"({"version":"1.9.1","seq":3})"), false},
      {"tampered content", kManifest + " ", primary.sign(kManifest), false},
      {"altered trusted comment", kManifest, minisign::encode_base64(tampered_global), false},
      {"empty document", kManifest, "", false},
      {"not Base64", kManifest, "not a signature!", false},
      {"Base64 of something else", kManifest, minisign::encode_base64("hello"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(signature_is_valid(c.content, c.signature, keys), c.valid) << c.name;
}

TEST(UpdatesSignature, SkipsKeysThatDoNotDecode) {
  const SigningKey key;
  // The first entry is not Base64; the second decodes, but its key line is no key. The good key
  // comes last, so both must be passed over to reach it.
  const std::vector<std::string> keys = {"not base64", minisign::encode_base64("untrusted comment: x\nshort\n"),
                                         key.key_text()};
  EXPECT_TRUE(signature_is_valid(kManifest, key.sign(kManifest), keys));
  EXPECT_FALSE(signature_is_valid(kManifest, key.sign(kManifest), {}));
}

TEST(UpdatesSignature, RefusesNonCanonicalBase64) {
  // "QQ==" is "A"; "QR==" has non-zero trailing bits, "QQ" lacks padding.
  EXPECT_EQ(minisign::decode_base64("QQ=="), "A");
  for (const char* text : {"QR==", "QQ", "QQ=", "Q Q==", "QQ==\n", "QQ==QQ=="}) {
    EXPECT_FALSE(minisign::decode_base64(text)) << text;
  }
}

TEST(UpdatesSignature, ShipsAPrimaryAndASpareMinisignKey) {
  const auto keys = update_check::trusted_keys();
  ASSERT_EQ(keys.size(), 2u);
  std::set<std::array<std::uint8_t, 8>> ids;
  for (const auto& key : keys) {
    // 152 Base64 characters without padding give 152 / 4 * 3 = 114 bytes. These are a 56-character
    // comment line and a 56-character key line, each with its newline, which puts the first
    // newline at index 56.
    EXPECT_EQ(key.size(), 152u);
    const auto text = minisign::decode_base64(key);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), 114u);
    EXPECT_EQ(text->find('\n'), 56u);
    EXPECT_EQ(text->back(), '\n');
    const auto parsed = minisign::parse_public_key(*text);
    ASSERT_TRUE(parsed);
    ids.insert(parsed->key_id);
  }
  // The set drops duplicates, so a size of 2 proves that the two keys have different ids.
  EXPECT_EQ(ids.size(), 2u);
  const std::string_view text = update_check::trusted_key_text();
  // Together the three comparisons fix the order: primary label, first key, spare label, second
  // key.
  EXPECT_LT(text.find("# primary"), text.find(keys[0]));
  EXPECT_LT(text.find("# spare"), text.find(keys[1]));
  EXPECT_LT(text.find(keys[0]), text.find("# spare"));
}

}  // namespace
