/*
 * Parses minisign public keys and signature files from text and checks a signature against content
 * with libsodium. Both parsers cut the text into lines, check the comment prefixes, decode the
 * Base64 lines and copy fixed byte ranges into the structs; a mismatch gives no value instead of a
 * partial result. The verification then takes the parsed structs and needs two Ed25519 checks to
 * pass, one over the content's digest and one over the signature joined with its trusted comment.
 */
#include "app/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// sodium_init returns 0 the first time and 1 when the library was set up before, so only a
// negative value is a failure; the static keeps the answer for later calls.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines split at line feeds, a carriage return before a line feed dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    auto line = text.substr(0, lf);
    // A last line without a line feed keeps its carriage return; trim_ascii removes it from the
    // Base64 lines.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// Reads exactly N bytes whatever the length of `bytes`, so callers check the decoded size first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // Four characters give at most three bytes: 56 characters reserve 45 bytes, enough for a public
  // key's 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t out_len = 0;
  // No ignored characters and no end pointer: libsodium then refuses any
  // stray character, missing padding and non-zero trailing bits.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &out_len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(out_len);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating NUL, which is cut off here.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<PublicKey> parse_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) return std::nullopt;
  const auto bin = decode_base64(trim_ascii(lines[1]));
  if (!bin || bin->size() != 42 || (*bin)[0] != 'E' || (*bin)[1] != 'd') return std::nullopt;
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(*bin).substr(2, 8));
  copy_bytes(key.key, std::string_view(*bin).substr(10, 32));
  return key;
}

std::optional<Signature> parse_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return std::nullopt;
  }
  const auto bin = decode_base64(trim_ascii(lines[1]));
  const auto global = decode_base64(trim_ascii(lines[3]));
  if (!bin || bin->size() != 74 || !global || global->size() != 64) return std::nullopt;
  Signature sig;
  if ((*bin)[0] != 'E') return std::nullopt;
  // Tag "Ed" still parses, with `prehashed` left false; verify is what turns it down.
  if ((*bin)[1] == 'D')
    sig.prehashed = true;
  else if ((*bin)[1] != 'd')
    return std::nullopt;
  copy_bytes(sig.key_id, std::string_view(*bin).substr(2, 8));
  copy_bytes(sig.signature, std::string_view(*bin).substr(10, 64));
  // Kept untrimmed, because the global signature covers these exact bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_bytes(sig.global_signature, *global);
  return sig;
}

bool verify(const PublicKey& key, const Signature& signature, std::string_view content) {
  if (!sodium_ready() || !signature.prehashed || key.key_id != signature.key_id) return false;
  // 64 bytes, the BLAKE2b-512 size; a shorter digest would not match what the signer signed.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                     nullptr, 0);
  if (crypto_sign_verify_detached(signature.signature.data(), digest, sizeof digest, key.key.data()) != 0) {
    return false;
  }
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  return crypto_sign_verify_detached(signature.global_signature.data(),
                                     reinterpret_cast<const unsigned char*>(global_message.data()),
                                     global_message.size(), key.key.data()) == 0;
}

}  // namespace minisign
