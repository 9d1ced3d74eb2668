#include "device_sync/blobs/protocol.hpp"

#include <fcntl.h>

#include <cstring>
#include <vector>

#include "device_sync/blobs/file_io.hpp"

namespace device_sync::blobs {

namespace {

void put_u64_le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t get_u64_le(std::string_view in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(in[static_cast<std::size_t>(i)]);
  return v;
}

constexpr std::size_t kPiece = 1 << 20;

}  // namespace

std::string encode_request(const Hash& hash, std::uint64_t offset) {
  std::string out(reinterpret_cast<const char*>(hash.bytes.data()), hash.bytes.size());
  put_u64_le(out, offset);
  return out;
}

std::string encode_reply_header(ReplyStatus status, std::uint64_t size) {
  std::string out(1, static_cast<char>(status));
  if (status == ReplyStatus::Held) put_u64_le(out, size);
  return out;
}

std::uint64_t decode_u64_le(std::string_view bytes) { return get_u64_le(bytes); }

std::string BlobsProtocol::debug() const { return "BlobsProtocol { store: \"" + store_->folder().string() + "\" }"; }

common::Result<void, std::string> BlobsProtocol::accept(transport::Connection conn) {
  for (;;) {
    auto stream = conn.accept_bi();
    if (!stream) return {};  // the peer is done (or gone)
    if (auto r = serve_stream(*stream); !r) {
      conn.close(1, "blob request failed");
      return common::Err("serving a blob to " + conn.remote_id().substr(0, 10) + ": " + r.error());
    }
  }
}

common::Result<void, std::string> BlobsProtocol::serve_stream(transport::Stream& stream) {
  auto request = stream.read_to_end(kRequestSize);
  if (!request) return common::Err("reading the request: " + request.error());
  if (request->size() != kRequestSize)
    return common::Err("malformed request of " + std::to_string(request->size()) + " bytes");
  Hash hash;
  std::memcpy(hash.bytes.data(), request->data(), hash.bytes.size());
  const std::uint64_t offset = get_u64_le(std::string_view(*request).substr(32));

  auto reply = [&](ReplyStatus status, std::uint64_t size) -> common::Result<void, std::string> {
    TRY(stream.write(encode_reply_header(status, size)));
    return {};
  };
  auto src = store_->source(hash);
  if (!src && find_missing_) {
    find_missing_(hash);
    src = store_->source(hash);
  }
  UniqueFd fd;
  if (src) fd = UniqueFd(::open(src->path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src || !fd) {
    TRY(reply(ReplyStatus::NotHeld, 0));
  } else if (offset > src->size) {
    TRY(reply(ReplyStatus::BadOffset, 0));
  } else {
    TRY(reply(ReplyStatus::Held, src->size));
    std::vector<char> buf(kPiece);
    std::uint64_t pos = offset;
    while (pos < src->size) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), src->size - pos));
      auto n = pread_some(fd.get(), buf.data(), want, pos);
      if (!n) return common::Err("reading " + src->path.string() + ": " + n.error());
      if (*n == 0) break;  // the file shrank: the peer sees a short blob
      TRY(stream.write(std::string_view(buf.data(), *n)));
      pos += *n;
    }
  }
  TRY(stream.finish());
  TRY(stream.wait_acknowledged());
  return {};
}

}  // namespace device_sync::blobs
