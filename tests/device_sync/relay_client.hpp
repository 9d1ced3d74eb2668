// A device registered with a relay by hand over UDP: hello, the relay's
// challenge, the signed answer, from a socket of its own on loopback. For
// the tests of what the relay and the endpoints behind it allow.
#pragma once

#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <memory>
#include <string>

#include "common/asio.hpp"
#include "device_sync/transport/peer_addr.hpp"
#include "device_sync/transport/relay_wire.hpp"

namespace relay_client {

namespace transport = device_sync::transport;

struct RawDevice {
  std::unique_ptr<boost::asio::ip::udp::socket> socket;
  std::string id;     // the raw 32 bytes of its public key
  std::string reply;  // the relay's last reply
};

inline RawDevice register_raw(const transport::SocketAddr& relay, boost::asio::io_context& io) {
  namespace rw = transport::relay_wire;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  RawDevice device;
  device.id.assign(reinterpret_cast<const char*>(pk.data()), pk.size());
  device.socket = std::make_unique<boost::asio::ip::udp::socket>(
      io, transport::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0));
  timeval limit{5, 0};
  ::setsockopt(device.socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::array<char, 2048> reply{};
  auto exchange = [&](const std::string& msg) -> std::string {
    device.socket->send_to(boost::asio::buffer(msg), relay);
    transport::SocketAddr from;
    boost::system::error_code ec;
    const std::size_t n = device.socket->receive_from(boost::asio::buffer(reply), from, 0, ec);
    return ec ? "no reply: " + ec.message() : std::string(reply.data(), n);
  };
  const std::string challenge = exchange(rw::kHello + device.id);
  if (challenge.size() != 33 || challenge[0] != rw::kChallenge) {
    device.reply = "no challenge: " + challenge;
    return device;
  }
  std::string signed_text(rw::kRelayContext);
  signed_text += challenge.substr(1);
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(signed_text.data()),
                       signed_text.size(), sk.data());
  device.reply =
      exchange(rw::kAnswer + device.id + std::string(reinterpret_cast<const char*>(sig.data()), sig.size()));
  return device;
}

}  // namespace relay_client
