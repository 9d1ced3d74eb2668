// BLAKE3 of a file's bytes, streamed through one 64 KiB buffer so memory does
// not grow with the file. The manifest and the wire carry it as 64 lowercase
// hex digits.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <system_error>

#include "common/result.hpp"

namespace device_sync::manifest {

using Digest = std::array<std::uint8_t, 32>;

common::Result<Digest, std::error_code> hash_file(const std::string& path);
// The same as hex text; the error as the system's message.
common::Result<std::string, std::string> hash_file_hex(const std::string& path);
std::string digest_hex(const Digest& digest);

}  // namespace device_sync::manifest
