// A file's content hash as the manifest and the wire carry it: BLAKE3 of its
// bytes (the blob store's own hash, so a manifest hash names a blob), 64
// lowercase hex digits. The file is streamed in 64 KiB reads.
#pragma once

#include <string>

#include "common/result.hpp"
#include "device_sync/blobs/hash.hpp"

namespace device_sync::manifest {

// The error is the system's message.
common::Result<blobs::Hash, std::string> hash_file(const std::string& path);
common::Result<std::string, std::string> hash_file_hex(const std::string& path);

}  // namespace device_sync::manifest
