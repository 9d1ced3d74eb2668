/*
 * Loads this device's signing key, or makes and stores one on first use. An environment variable
 * selects a key file; otherwise the system keyring is used. Both hold the same text, the seed in
 * hex, and whatever is read passes through decode() and from_seed(), which derives the public key
 * anew. A new key is made only when the place is known to be empty; an unreadable or corrupt one
 * is an error, because a replacement would change the device's id.
 */
#include "device_sync/identity.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/env.hpp"
#include "common/hex.hpp"
#include "common/text.hpp"
#include "platform/keyring.hpp"

namespace device_sync::identity {

namespace {

constexpr const char* kKeyringService = "rodazavur-adure";
constexpr const char* kKeyringEntry = "device-sync-identity";

// Only the seed is stored, 32 bytes as 64 digits, since the public key follows from it.
std::string seed_text(const DeviceKey& key) { return common::hex_encode(key.seed.data(), key.seed.size()); }

// Missing is kept apart from Failed because only Missing may lead to a new key; a permission error
// must not.
enum class ReadOutcome { Ok, Missing, Failed };

ReadOutcome read_whole(const std::string& path, std::string& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    if (err == ENOENT) return ReadOutcome::Missing;
    error = std::strerror(err);
    return ReadOutcome::Failed;
  }
  std::ostringstream buffer;
  // An empty file sets the fail bit on `buffer`, not on `in`, so it still counts as Ok with empty
  // text; decode() then refuses it for its length.
  buffer << in.rdbuf();
  if (in.bad()) {
    error = "read error";
    return ReadOutcome::Failed;
  }
  out = buffer.str();
  return ReadOutcome::Ok;
}

common::Result<DeviceKey, std::string> key_from_file(const std::string& path) {
  std::string text, error;
  switch (read_whole(path, text, error)) {
    case ReadOutcome::Ok:
      // Corrupt text is returned as an error and the file is left as it is.
      return decode(text);
    case ReadOutcome::Failed:
      return common::Err("device key file read failed: " + error);
    case ReadOutcome::Missing:
      break;
  }
  const DeviceKey key = generate();
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return common::Err("failed to create device key file's directory: " + ec.message());
  }
  // O_EXCL: two processes creating the key at once must not end with two
  // identities, the loser reads the winner's key. O_NOFOLLOW: a planted link
  // must not redirect the secret into another file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST && read_whole(path, text, error) == ReadOutcome::Ok) return decode(text);
    return common::Err(std::string("failed to write new device key file: ") + std::strerror(err));
  }
  const std::string body = seed_text(key);
  const ssize_t written = ::write(fd, body.data(), body.size());
  const int write_err = errno;
  const bool closed = ::close(fd) == 0;
  if (written != static_cast<ssize_t>(body.size()) || !closed) {
    ::unlink(path.c_str());  // a half-written key would be read back as corrupt forever
    return common::Err(std::string("failed to write new device key file: ") + std::strerror(write_err));
  }
  return key;
}

// Here too a failed read returns before anything is generated, so a keyring that cannot be read
// never gets its entry overwritten.
common::Result<DeviceKey, std::string> key_from_keyring() {
  namespace kr = platform::keyring;
  auto entry = kr::entry(kKeyringService, kKeyringEntry);
  if (!entry) return common::Err("keyring entry init failed: " + entry.error().message);
  auto stored = kr::get_secret(*entry);
  if (!stored) return common::Err("keyring read failed: " + stored.error().message);
  // The inner optional is empty when the keyring answered but has no such entry yet.
  if (*stored) return decode(**stored);
  const DeviceKey key = generate();
  // The key is handed out only once it is stored; otherwise the device would show a different id
  // at the next start.
  if (auto r = kr::set_secret(*entry, seed_text(key)); !r)
    return common::Err("failed to store new device identity key: " + r.error().message);
  return key;
}

}  // namespace

std::string DeviceKey::device_id() const { return common::hex_encode(public_key.data(), public_key.size()); }

DeviceKey from_seed(const std::array<std::uint8_t, 32>& seed) {
  if (sodium_init() < 0) std::abort();  // no usable random source or CPU support: nothing can be signed
  DeviceKey key;
  key.seed = seed;
  // libsodium insists on writing the expanded secret key as well. It can be derived from the seed
  // again, so this copy is wiped at once, with a call the compiler may not optimise away.
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_seed_keypair(key.public_key.data(), secret.data(), seed.data());
  sodium_memzero(secret.data(), secret.size());
  return key;
}

DeviceKey generate() {
  std::array<std::uint8_t, 32> seed{};
  const auto bytes = common::random_bytes(seed.size());
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return from_seed(seed);
}

common::Result<DeviceKey, std::string> get_or_create_device_key() {
  if (auto path = common::env_text("VELLUMARK_DEVICE_KEY_FILE")) return key_from_file(*path);
  return key_from_keyring();
}

// Surrounding whitespace is allowed, so a key file may end in a newline; capitals are not.
// Positions in the error count from 0 in the trimmed text: "0x12" fails on 'x' at position 1.
common::Result<DeviceKey, std::string> decode(std::string_view text) {
  const std::string_view trimmed = common::trim(text);
  for (std::size_t pos = 0; pos < trimmed.size(); ++pos) {
    const char c = trimmed[pos];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return common::Err("device key is corrupt (not valid hex): invalid character '" + std::string(1, c) +
                         "' at position " + std::to_string(pos));
  }
  // Checked before the length, so 63 digits are reported as an odd number and 62 as the wrong
  // length.
  if (trimmed.size() % 2 != 0) return common::Err(std::string("device key is corrupt (not valid hex): odd number of digits"));
  if (trimmed.size() != 64) return common::Err(std::string("device key file has the wrong length"));
  const auto bytes = common::hex_decode(trimmed);
  std::array<std::uint8_t, 32> seed{};
  // The result is used without a check because the tests above leave exactly 64 valid digits,
  // which fill the 32 bytes.
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return from_seed(seed);
}

// Checks the form only, not whether the bytes are a usable public key. Nothing is trimmed, so an
// id with a trailing newline is refused.
bool is_device_id(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace device_sync::identity
