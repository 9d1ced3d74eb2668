/*
 * Carries one JSON payload per stream as a four-byte length followed by the bytes. The puller
 * calls fetch, which opens a stream and finishes it empty as its request; the serving side takes
 * that stream with accept_request and replies on it through answer.
 */
#include "device_sync/pull/frame.hpp"

namespace device_sync::pull {

std::string cap_message(std::string_view what, std::uint64_t announced) {
  return std::string(what) + " payload exceeds the " + std::to_string(kFrameCap) + "-byte cap (announced " +
         std::to_string(announced) + " bytes)";
}

common::Result<transport::Stream, std::string> accept_request(transport::Connection& conn) {
  auto stream = conn.accept_bi();
  if (!stream) return common::Err(stream.error());
  (void)stream->read_to_end(0);  // the request carries nothing
  return stream;
}

namespace {

common::Result<void, std::string> send_frame(transport::Stream& stream, std::string_view json) {
  // Least significant byte first, whatever the machine's own order: 300 bytes is sent as 2c 01 00
  // 00, and fetch rebuilds 0x2c + (0x01 << 8) = 300.
  const auto n = static_cast<std::uint32_t>(json.size());
  const char length[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                          static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  if (auto w = stream.write(std::string_view(length, 4)); !w) return common::Err(w.error());
  if (auto w = stream.write(json); !w) return common::Err(w.error());
  if (auto f = stream.finish(); !f) return common::Err(f.error());
  if (auto a = stream.wait_acknowledged(); !a) return common::Err(a.error());
  return {};
}

}  // namespace

common::Result<void, std::string> answer(transport::Connection& conn, transport::Stream& stream,
                                         std::string_view json) {
  // Keeps the narrowing to 32 bits in send_frame from losing part of the length.
  if (json.size() > UINT32_MAX) return common::Err(std::string("payload does not fit one frame"));
  auto sent = send_frame(stream, json);
  if (!sent) {
    // A peer that has read the payload may close before its acknowledgement gets here. Its own
    // close with code 0 and "done" counts as delivery; any other ending keeps the send error.
    const auto end = conn.ended();
    if (end && end->by_peer && end->application && end->code == 0 && end->reason == "done") return {};
  }
  return sent;
}

common::Result<std::string, std::string> fetch(transport::Connection& conn, std::string_view what) {
  auto stream = conn.open_bi();
  if (!stream) return common::Err(stream.error());
  if (auto f = stream->finish(); !f) return common::Err(f.error());
  auto length = stream->read_exact(4);
  if (!length) return common::Err("reading " + std::string(what) + " length: " + length.error());
  const auto* b = reinterpret_cast<const unsigned char*>(length->data());
  const std::uint32_t n = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                          (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  // Checked before the payload is read, so the peer's announced length cannot make this side take
  // in more than kFrameCap bytes.
  if (n > kFrameCap) return common::Err(cap_message(what, n));
  auto payload = stream->read_exact(n);
  if (!payload) return common::Err("reading " + std::string(what) + " payload: " + payload.error());
  return std::move(*payload);
}

}  // namespace device_sync::pull
