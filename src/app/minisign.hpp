// Minisign public keys and detached signatures, and their verification
// (Ed25519 through libsodium).
//
// A public key is two lines: an untrusted comment and the Base64 of 42 bytes
// (the algorithm tag "Ed", an eight-byte key id, the 32-byte Ed25519 key).
// A signature file is four lines: an untrusted comment; the Base64 of 74
// bytes (algorithm tag, key id, 64-byte signature); "trusted comment: " and
// its text; the Base64 of the 64-byte global signature over the signature
// and the trusted comment's text. Only the pre-hashed form (tag "ED": the
// signature covers the BLAKE2b-512 digest of the content) is accepted; the
// legacy form (tag "Ed", the raw content) is refused. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace minisign {

// Standard Base64 (RFC 4648 alphabet) with the canonical "=" padding
// required; no whitespace or line breaks inside. No value otherwise.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

std::optional<PublicKey> parse_public_key(std::string_view text);
std::optional<Signature> parse_signature(std::string_view text);

// True when the key ids match, the signature is pre-hashed and both it and
// the global signature verify under the key.
bool verify(const PublicKey& key, const Signature& signature, std::string_view content);

}  // namespace minisign
