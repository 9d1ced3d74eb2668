/*
 * Sends a buffer as datagrams of one size through a single sendmsg, and reads coalesced datagrams
 * back together with the size at which to split them. The gso_ flag of a SegmentSender starts true
 * and is cleared when the kernel refuses segmentation; from then on that sender uses the plain
 * loop. prepare_batched_socket asks for coalescing, and receive_segments copes equally with a
 * socket that did not get it.
 */
#include "device_sync/transport/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace device_sync::transport {

namespace {
constexpr int kSocketBuffer = 4 * 1024 * 1024;  // the kernel caps it at its own maximum
}

void prepare_batched_socket(boost::asio::ip::udp::socket& socket) {
  // Failures are ignored here: the socket still works with smaller buffers, and without UDP_GRO
  // each read carries one datagram.
  boost::system::error_code ec;
  socket.set_option(boost::asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  socket.set_option(boost::asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  const int one = 1;
  (void)::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &one, sizeof(one));
}

void SegmentSender::send(boost::asio::ip::udp::socket& socket, const SocketAddr& to, const std::uint8_t* data,
                         std::size_t len, std::size_t seg) {
  if (len == 0 || seg == 0) return;
  if (len > seg && gso_) {
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // CMSG_SPACE counts the trailing padding and sizes the buffer, while CMSG_LEN below does not
    // and sizes the message. The alignment is needed because the buffer is accessed as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &size, sizeof(size));
    if (::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT) >= 0) return;
    // No segmentation here: one datagram at a time from now on. Any other
    // failure is a loss that QUIC repairs.
    if (errno != EIO && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOPROTOOPT) return;
    // Control falls through to the loop, so the buffer that met the refusal is still sent.
    gso_ = false;
  }
  // With len 3000 and seg 1200 this sends 1200, 1200 and 600 bytes. Errors in ec are dropped, and
  // the next datagram is still tried.
  for (std::size_t off = 0; off < len; off += seg) {
    boost::system::error_code ec;
    socket.send_to(boost::asio::buffer(data + off, std::min(seg, len - off)), to, 0, ec);
  }
}

std::optional<Received> receive_segments(boost::asio::ip::udp::socket& socket, std::uint8_t* buf, std::size_t cap) {
  for (;;) {
    sockaddr_storage from{};
    iovec iov{buf, cap};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // drained, or an error report of an earlier send
    }
    Received r;
    r.size = static_cast<std::size_t>(n);
    // Without a UDP_GRO message the whole read is one datagram, so its size is the segment.
    r.segment = r.size;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
        if (size > 0) r.segment = static_cast<std::size_t>(size);
      }
    // An address too large for r.from would overrun it in the copy below; that read is discarded
    // and the next one tried.
    if (msg.msg_namelen > r.from.capacity()) continue;
    std::memcpy(r.from.data(), &from, msg.msg_namelen);
    r.from.resize(msg.msg_namelen);
    if (r.segment == 0) r.segment = 1;  // an empty datagram: nothing to split
    return r;
  }
}

}  // namespace device_sync::transport
