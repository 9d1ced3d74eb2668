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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "db/sync_manifest.hpp"
#include "device_sync/blobs/store.hpp"
#include "device_sync/sync/wire_entry.hpp"
#include "device_sync/transport/endpoint.hpp"

namespace device_sync::sync {

inline constexpr const char* kSyncTmpSuffix = ".vellumark-sync-tmp";

// One connection to a peer's blob protocol for a whole pass: dialled at
// first need, again once it has ended, closed with the link; once a dial
// has failed, every later ask fails at once with its error. Downloads that
// share it run side by side, each on a stream of its own.
class BlobLink {
 public:
  BlobLink(std::shared_ptr<transport::Endpoint> endpoint, transport::PeerAddr peer)
      : endpoint_(std::move(endpoint)), peer_(std::move(peer)) {}
  ~BlobLink();
  BlobLink(const BlobLink&) = delete;
  BlobLink& operator=(const BlobLink&) = delete;
  common::Result<transport::Connection, std::string> connection();
  // Forgets the connection (closing it) so that the next use dials again.
  void drop();

 private:
  std::shared_ptr<transport::Endpoint> endpoint_;
  transport::PeerAddr peer_;
  std::mutex mutex_;
  std::optional<transport::Connection> conn_;
  std::optional<std::string> unanswered_;  // the failed dial's error
};

// What one pass fetches with: its endpoint, the local store and the peer,
// the pass's connection for blobs (none: a dial per blob) and the other
// devices that may hold the same blobs (none: only the peer is asked).
struct BlobPeer {
  std::shared_ptr<transport::Endpoint> endpoint;
  std::shared_ptr<blobs::Store> store;
  transport::PeerAddr peer;
  std::shared_ptr<BlobLink> link = nullptr;
  std::function<std::vector<transport::PeerAddr>()> other_sources = nullptr;
};

// A blob whose download was cut earlier is resumed from whichever of the
// peer and the other sources sends it first (Store::download_fastest);
// any other comes from the peer.
common::Result<void, std::string> download_blob(const BlobPeer& from, const blobs::Hash& hash);
// Fetches these blobs ahead of their files, `parallel` at a time over the
// pass's one connection; failures are left for the file-by-file step to
// meet and report.
void prefetch_blobs(const BlobPeer& from, const std::vector<blobs::Hash>& hashes, std::size_t parallel);
// Moves the blob out of the store (see Store::move_to); creates missing
// parent folders; the file must not exist yet.
common::Result<void, std::string> export_blob_to(blobs::Store& store, const blobs::Hash& hash,
                                                 const std::filesystem::path& path);
// Moves the blob onto `target` through a temporary name, with the edit
// time `source_mtime` (stamp_source_mtime) before the rename, so the file
// is final when its name appears.
common::Result<void, std::string> export_replacing(blobs::Store& store, const blobs::Hash& hash,
                                                   const std::filesystem::path& target, std::int64_t source_mtime);
// Fetches the entry's content and puts it at `target` (restoring the
// peer's edit time); the manifest row it calls for, not yet written.
common::Result<db::ReceivedFile, std::string> receive_file(const BlobPeer& from, const std::filesystem::path& target,
                                                           const WireEntry& entry);
// receive_file, then the row written; the entry's path is appended to
// `downloaded`.
common::Result<void, std::string> download_and_export(const BlobPeer& from, const std::string& db_path,
                                                      const std::filesystem::path& target, const WireEntry& entry,
                                                      std::vector<std::string>& downloaded);

std::filesystem::path sync_tmp_path(const std::filesystem::path& target);
common::Result<void, std::string> replace_file(const std::filesystem::path& tmp, const std::filesystem::path& target);
// Sets only the modification time, to min(t, now); nothing for t <= 0.
common::Result<void, std::string> stamp_source_mtime(const std::filesystem::path& path, std::int64_t t);

}  // namespace device_sync::sync
