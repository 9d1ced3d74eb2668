// The manifest exchange, one request per connection under its own ALPN:
// the pulling device opens one stream, finishes its sending half without
// writing, and reads one frame:
//   u32 little-endian N, then N bytes of the manifest message (JSON)
// N above 16 MiB is refused before anything of the payload is read. The
// serving device answers only paired, unrevoked devices (others are closed
// with code 1 "not a paired device"), and makes sure every live file it
// lists is held in its blob store first, so the client can fetch it by hash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "device_sync/blobs/store.hpp"
#include "device_sync/blobs/protocol.hpp"
#include "device_sync/sync/wire_entry.hpp"
#include "device_sync/transport/router.hpp"

namespace device_sync::sync {

inline constexpr const char* kManifestAlpn = "rodazavur-adure/manifest-sync/1";
inline constexpr std::uint32_t kManifestCap = 16'777'216;

// The hash to serve for a live entry instead of the recorded one, when the
// file's content changed since its row was written (the row is rewritten);
// none to serve the recorded hash. Never fails the request. With the row's
// size and modification second (`recorded`), a file that still has both is
// offered under the row's hash without being read again.
struct RecordedStamp {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};
std::optional<std::string> ensure_blob_registered(const std::string& db_path, const std::filesystem::path& watch_root,
                                                  const std::string& relative_path, const std::string& content_hash,
                                                  blobs::Store& store,
                                                  const std::optional<RecordedStamp>& recorded = std::nullopt);

// For the blob server: a blob asked for that the store does not hold is
// looked for among the vault's live files by the manifest (a download
// resumed from here by a device whose pass is with another one, before it
// fetched this side's manifest), and offered from there.
blobs::BlobsProtocol::FindMissing vault_blob_finder(const std::string& db_path, std::shared_ptr<blobs::Store> store);

common::Result<void, std::string> handle_manifest_request(transport::Connection conn,
                                                          const std::shared_ptr<blobs::Store>& store,
                                                          const std::filesystem::path& watch_root,
                                                          const std::string& db_path);

// Client side on a connection dialled under kManifestAlpn; closes it with
// code 0 "done" after a complete read.
common::Result<std::vector<WireEntry>, std::string> fetch_manifest(transport::Connection& conn);

class SyncProtocol : public transport::ProtocolHandler {
 public:
  SyncProtocol(std::string db_path, std::filesystem::path watch_root, std::shared_ptr<blobs::Store> blobs_client)
      : db_path_(std::move(db_path)), watch_root_(std::move(watch_root)), blobs_client_(std::move(blobs_client)) {}
  std::string debug() const override;
  common::Result<void, std::string> accept(transport::Connection conn) override;

 private:
  std::string db_path_;
  std::filesystem::path watch_root_;
  std::shared_ptr<blobs::Store> blobs_client_;
};

}  // namespace device_sync::sync
