// The device identity: a 32-byte Ed25519 seed that never changes once made.
// Its public key, as 64 lowercase hex digits, is the device id every peer
// sees. Stored in the file VELLUMARK_DEVICE_KEY_FILE names (set at all, even
// empty) or in the OS keyring. Safe to call from any thread; the keyring
// branch blocks on D-Bus.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace device_sync::identity {

struct DeviceKey {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};
  // The 64-digit text of the public key.
  std::string device_id() const;
};

// The key from a seed (derives the public half).
DeviceKey from_seed(const std::array<std::uint8_t, 32>& seed);
// A fresh key from the secure random source.
DeviceKey generate();

common::Result<DeviceKey, std::string> get_or_create_device_key();
// Trimmed, lowercase hex only, exactly 32 bytes.
common::Result<DeviceKey, std::string> decode(std::string_view text);

// True for 64 lowercase hex digits.
bool is_device_id(std::string_view text);

}  // namespace device_sync::identity
