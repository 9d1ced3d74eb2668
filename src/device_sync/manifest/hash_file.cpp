/*
 * Passes file hashing on to the blob store, giving the hash either as its own type or as hex text.
 */
#include "device_sync/manifest/hash_file.hpp"

namespace device_sync::manifest {

common::Result<blobs::Hash, std::string> hash_file(const std::string& path) { return blobs::hash_file(path); }

common::Result<std::string, std::string> hash_file_hex(const std::string& path) {
  auto hash = blobs::hash_file(path);
  if (!hash) return common::Err(hash.error());
  return hash->to_hex();
}

}  // namespace device_sync::manifest
