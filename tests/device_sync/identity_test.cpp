/*
 * Checks how a device key is parsed from text and how it is loaded from, or created at, the path
 * in an environment variable. The file tests set that variable before calling
 * get_or_create_device_key, while the decode tests pass text directly and touch no file. Failures
 * are matched by the start of their message, so the detail after it may vary.
 */
#include "device_sync/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using device_sync::identity::decode;
using device_sync::identity::get_or_create_device_key;
using test_support::ScopedEnv;
using test_support::TempDir;

// The bytes 00 to 1f as 64 hex digits; the letters among them let the uppercase case differ from
// this one.
const std::string kDigits = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(DeviceIdentity, MissingKeyFileIsCreatedOwnerOnlyWithoutNewlineAndReadBackUnchanged) {
  TempDir dir;
  const std::string path = dir.str("nested/device.key");
  ScopedEnv env("VELLUMARK_DEVICE_KEY_FILE", path);
  auto first = get_or_create_device_key();
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string stored = test_support::read_file(path);
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, so a single group or other permission bit fails the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto second = get_or_create_device_key();
  ASSERT_TRUE(second.ok());
  // A second call that generated a new key instead of reading the stored one would give another
  // id.
  EXPECT_EQ(second->device_id(), first->device_id());
  EXPECT_TRUE(device_sync::identity::is_device_id(first->device_id()));
}

TEST(DeviceIdentity, DecodeAcceptsTrimmedLowercaseOnly) {
  // Hex is checked before length: 62 digits make 31 whole bytes and fail on length, while 63 leave
  // half a byte and fail as hex.
  struct Case {
    std::string text;
    std::string error_prefix;  // empty: decodes
  } cases[] = {
      {kDigits, ""},
      {"  " + kDigits + "\n", ""},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
       "device key is corrupt (not valid hex): "},
      {kDigits.substr(0, 62), "device key file has the wrong length"},
      {kDigits.substr(0, 63), "device key is corrupt (not valid hex): "},
      {kDigits + "00", "device key file has the wrong length"},
  };
  for (const auto& c : cases) {
    auto key = decode(c.text);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(key.ok()) << c.text;
    } else {
      ASSERT_FALSE(key.ok()) << c.text;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(key.error().rfind(c.error_prefix, 0), 0u) << key.error();
    }
  }
}

TEST(DeviceIdentity, KnownSeedGivesItsEd25519PublicKey) {
  // RFC 8032 test 1: the all-zero-ish seed 9d61... gives d75a...
  auto key = decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->device_id(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(DeviceIdentity, KeyFileRefusesToFollowAPlantedLink) {
  TempDir dir;
  const std::string target = dir.str("elsewhere");
  const std::string path = dir.str("device.key");
  fs::create_symlink(target, path);  // dangling: reading says "missing"
  ScopedEnv env("VELLUMARK_DEVICE_KEY_FILE", path);
  auto key = get_or_create_device_key();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().rfind("failed to write new device key file: ", 0), 0u) << key.error();
  // Creating the key through the link would have made this file.
  EXPECT_FALSE(fs::exists(target));
}

TEST(DeviceIdentity, EmptyKeyFileVariableTakesTheFileBranchAndFailsToWrite) {
  ScopedEnv env("VELLUMARK_DEVICE_KEY_FILE", std::string());
  auto key = get_or_create_device_key();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().rfind("failed to write new device key file: ", 0), 0u) << key.error();
}

}  // namespace
