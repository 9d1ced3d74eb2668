// The connector's pairing code: 16 lowercase hex characters from 8 secure
// random bytes, asked of every agent that is not on this computer under a
// local host name. Stored in the file named by VELLUMARK_PAIRING_CODE_FILE
// (the code alone, mode 0600) or else in the OS keyring ("rodazavur-adure",
// "mcp-pairing-code"); cached in memory for the life of the process. Store
// errors are swallowed: the code then lives in memory only. Any thread may
// call; the first load is serialised so concurrent callers agree on one code.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/keyring.hpp"

namespace mcp_server::pairing {

inline constexpr std::string_view kKeyringService = "rodazavur-adure";
inline constexpr std::string_view kKeyringEntry = "mcp-pairing-code";
inline constexpr std::string_view kPairingCodeFileEnv = "VELLUMARK_PAIRING_CODE_FILE";

std::string generate_code();

// The current code, loaded from its store or made (and stored) on first use.
std::string get_or_create_pairing_code();

// Replaces the code in its store and in memory; the old one is refused at once.
std::string regenerate_pairing_code();

// Whether `candidate` is the current code: ASCII case ignored, not trimmed,
// compared in time that depends only on the longer length (at most 256).
bool is_valid(std::string_view candidate);

// The code when one is in memory, without loading it.
std::optional<std::string> cached_code();

// Where the code goes when no file is named. The default is the OS keyring;
// tests put an in-memory one in its place.
struct KeyringStore {
  std::function<common::Result<std::optional<std::string>, platform::keyring::KeyringError>()> read;
  std::function<common::Result<void, platform::keyring::KeyringError>(const std::string&)> write;
};
void set_keyring_store(KeyringStore store);
KeyringStore os_keyring_store();

// Forgets the cached code (the next use loads it again). For tests.
void forget_cached_code();

}  // namespace mcp_server::pairing
