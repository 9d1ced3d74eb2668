// The OS keyring (Secret Service over D-Bus, through libsecret): one secret
// per (service, user) entry. Calls block on D-Bus; any thread may call.
#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"

namespace platform::keyring {

struct KeyringError {
  std::string message;
  const std::string& display() const { return message; }
};

// An entry's address. Making one fails only for an empty service or user.
struct Entry {
  std::string service;
  std::string user;
};
common::Result<Entry, KeyringError> entry(const std::string& service, const std::string& user);

// The stored secret, or no value when the entry does not exist.
common::Result<std::optional<std::string>, KeyringError> get_secret(const Entry& entry);
common::Result<void, KeyringError> set_secret(const Entry& entry, const std::string& secret);
common::Result<void, KeyringError> delete_secret(const Entry& entry);

}  // namespace platform::keyring
