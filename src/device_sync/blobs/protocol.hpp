// The blob protocol, served under its own ALPN. A connection carries any
// number of requests, one per bidirectional stream:
//   request: 32 bytes of hash, u64 little-endian offset; then finish
//   reply:   u8 status: 0 held, 1 not held, 2 offset past the end;
//            when 0: u64 little-endian blob size, then the bytes from the
//            offset to the end; then finish
// The fetching side verifies the whole blob against its hash before it
// counts as complete (Store::download), so a server that sends wrong bytes
// only makes the download fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "device_sync/blobs/store.hpp"
#include "device_sync/transport/router.hpp"

namespace device_sync::blobs {

inline constexpr const char* kBlobsAlpn = "rodazavur-adure/blobs/1";

enum class ReplyStatus : std::uint8_t { Held = 0, NotHeld = 1, BadOffset = 2 };

inline constexpr std::size_t kRequestSize = 40;
std::string encode_request(const Hash& hash, std::uint64_t offset);
std::string encode_reply_header(ReplyStatus status, std::uint64_t size);
std::uint64_t decode_u64_le(std::string_view bytes);  // the first 8 bytes

// Serves the store's complete blobs to whoever the router hands it: a gate
// (pairing) belongs in front of it.
class BlobsProtocol : public transport::ProtocolHandler {
 public:
  // `find_missing`, when given, is asked to put a blob the store does not
  // hold into it (a file of the vault not offered to anyone yet) before the
  // request is answered "not held".
  using FindMissing = std::function<void(const Hash& hash)>;
  explicit BlobsProtocol(std::shared_ptr<Store> store, FindMissing find_missing = nullptr)
      : store_(std::move(store)), find_missing_(std::move(find_missing)) {}
  std::string debug() const override;
  // Answers each stream the peer opens until it closes the connection.
  common::Result<void, std::string> accept(transport::Connection conn) override;
  // One request on one accepted stream.
  common::Result<void, std::string> serve_stream(transport::Stream& stream);

 private:
  std::shared_ptr<Store> store_;
  FindMissing find_missing_;
};

}  // namespace device_sync::blobs
