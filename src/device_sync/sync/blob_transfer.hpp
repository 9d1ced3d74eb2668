// Putting a peer's file content in place by its hash: fetch the blob from
// that one peer into the local store (verified before it counts), move it
// out of the store to the file's temporary sibling "<name>.vellumark-sync-tmp"
// (created new, never through a link; copied when the store is on another
// file system), move that onto the file in one rename, restore the
// peer's edit time and record the file in the manifest. A partly written
// file therefore never stands under the file's own name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "device_sync/blobs/store.hpp"
#include "device_sync/sync/wire_entry.hpp"
#include "device_sync/transport/endpoint.hpp"

namespace device_sync::sync {

inline constexpr const char* kSyncTmpSuffix = ".vellumark-sync-tmp";

// What one pass fetches with: its endpoint, the local store and the peer.
struct BlobPeer {
  std::shared_ptr<transport::Endpoint> endpoint;
  std::shared_ptr<blobs::Store> store;
  transport::PeerAddr peer;
};

common::Result<void, std::string> download_blob(const BlobPeer& from, const blobs::Hash& hash);
// Moves the blob out of the store (see Store::move_to); creates missing
// parent folders; the file must not exist yet.
common::Result<void, std::string> export_blob_to(blobs::Store& store, const blobs::Hash& hash,
                                                 const std::filesystem::path& path);
common::Result<void, std::string> export_replacing(blobs::Store& store, const blobs::Hash& hash,
                                                   const std::filesystem::path& target);
// On success the entry's path is appended to `downloaded`.
common::Result<void, std::string> download_and_export(const BlobPeer& from, const std::string& db_path,
                                                      const std::filesystem::path& target, const WireEntry& entry,
                                                      std::vector<std::string>& downloaded);

std::filesystem::path sync_tmp_path(const std::filesystem::path& target);
common::Result<void, std::string> replace_file(const std::filesystem::path& tmp, const std::filesystem::path& target);
// Sets only the modification time, to min(t, now); nothing for t <= 0.
common::Result<void, std::string> stamp_source_mtime(const std::filesystem::path& path, std::int64_t t);

}  // namespace device_sync::sync
