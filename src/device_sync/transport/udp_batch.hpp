// Batched UDP on Linux: datagrams of one size sent as one segmented send
// (UDP_SEGMENT, "GSO") and read back coalesced (UDP_GRO), so a burst costs
// one trip through the network stack instead of one per datagram. Where the
// kernel or the device has no segmentation, sends fall back to one datagram
// at a time and reads arrive one datagram each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "device_sync/transport/peer_addr.hpp"

namespace device_sync::transport {

// Socket buffers large enough for a burst at the congestion window, and
// coalesced reads where the kernel offers them.
void prepare_batched_socket(boost::asio::ip::udp::socket& socket);

class SegmentSender {
 public:
  // `len` bytes as datagrams of `seg` bytes each (the last may be shorter).
  // A datagram the kernel cannot take is dropped, as a network would.
  void send(boost::asio::ip::udp::socket& socket, const SocketAddr& to, const std::uint8_t* data, std::size_t len,
            std::size_t seg);

 private:
  bool gso_ = true;
};

struct Received {
  SocketAddr from;
  std::size_t size = 0;     // bytes in the buffer
  std::size_t segment = 0;  // each datagram's size; the last may be shorter
};

// One non-blocking read into `buf`; none when nothing is queued.
std::optional<Received> receive_segments(boost::asio::ip::udp::socket& socket, std::uint8_t* buf, std::size_t cap);

}  // namespace device_sync::transport
