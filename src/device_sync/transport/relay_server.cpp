#include "device_sync/transport/relay_server.hpp"

#include <sodium.h>

#include <cstring>
#include <map>
#include <thread>

#include "common/descriptors.hpp"
#include "device_sync/transport/relay_registry.hpp"
#include "device_sync/transport/relay_wire.hpp"
#include "device_sync/transport/udp_batch.hpp"

namespace device_sync::transport {

namespace rw = relay_wire;

struct RelayServer::Impl {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket{io};
  std::thread thread;
  std::array<std::uint8_t, 65536> buf{};
  SocketAddr from;
  SocketAddr local;
  SegmentSender sender;
  struct Pending {
    std::array<std::uint8_t, 32> nonce{};
    std::string id;
  };
  std::map<SocketAddr, Pending> challenges;  // by the address that said hello
  RelayRegistry registry;  // by raw 32-byte id
  boost::asio::steady_timer reclaim_timer{io};

  void send(const std::string& msg, const SocketAddr& to) {
    boost::system::error_code ec;
    socket.send_to(boost::asio::buffer(msg), to, 0, ec);
  }

  // Where a forward from `from` goes, rewritten in place into the delivery
  // (same length: the kind byte and the sender's id replace the kind byte
  // and the destination id); none when it is not to be forwarded.
  const SocketAddr* forward_in_place(std::uint8_t* data, std::chrono::steady_clock::time_point now) {
    const std::string* src = registry.id_at(from, now);
    if (!src) return nullptr;  // only registered devices may send
    const SocketAddr* dst = registry.find(std::string(reinterpret_cast<const char*>(data + 1), 32), now);
    if (!dst) return nullptr;
    // A handshake packet (long header) goes with where its sender registered
    // from, so the receiver caps unfinished handshakes per host, not only
    // per id (one host may register many ids).
    if ((data[33] & 0x80) != 0) {
      const auto block = sender_block(from.address());
      const auto v6 = block.is_v6() ? block.to_v6()
                                    : boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, block.to_v4());
      const auto bytes = v6.to_bytes();
      std::string origin(1, rw::kOrigin);
      origin += *src;
      origin.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      send(origin, *dst);
    }
    data[0] = static_cast<std::uint8_t>(rw::kDelivery);
    std::memcpy(data + 1, src->data(), 32);
    return dst;
  }

  // A coalesced read of forwards to one destination goes on as one
  // segmented send; anything else one datagram at a time.
  void handle_segments(std::size_t size, std::size_t segment) {
    const auto now = std::chrono::steady_clock::now();
    if (size > segment && buf[0] == rw::kForward) {
      bool same = true;
      for (std::size_t off = 0; off < size && same; off += segment)
        same = std::min(segment, size - off) > 33 && buf[off] == rw::kForward &&
               std::memcmp(buf.data() + off + 1, buf.data() + 1, 32) == 0;
      if (same) {
        const SocketAddr* to = nullptr;
        for (std::size_t off = 0; off < size; off += segment)
          to = forward_in_place(buf.data() + off, now);
        if (to) sender.send(socket, *to, buf.data(), size, segment);
        return;
      }
    }
    for (std::size_t off = 0; off < size; off += segment) handle(buf.data() + off, std::min(segment, size - off));
  }

  void handle(std::uint8_t* data, std::size_t n) {
    const auto now = std::chrono::steady_clock::now();
    if (n == 33 && data[0] == rw::kHello) {
      Pending p;
      randombytes_buf(p.nonce.data(), p.nonce.size());
      p.id.assign(reinterpret_cast<const char*>(data + 1), 32);
      if (challenges.size() > 10000) challenges.clear();  // bounded under a flood of hellos
      challenges[from] = p;
      std::string msg(1, rw::kChallenge);
      msg.append(reinterpret_cast<const char*>(p.nonce.data()), p.nonce.size());
      send(msg, from);
    } else if (n == 97 && data[0] == rw::kAnswer) {
      auto it = challenges.find(from);
      if (it == challenges.end()) return;
      const std::string id(reinterpret_cast<const char*>(data + 1), 32);
      std::string signed_text(rw::kRelayContext);
      signed_text.append(reinterpret_cast<const char*>(it->second.nonce.data()), 32);
      const bool valid = id == it->second.id &&
                         crypto_sign_verify_detached(data + 33, reinterpret_cast<const std::uint8_t*>(signed_text.data()),
                                                     signed_text.size(),
                                                     reinterpret_cast<const std::uint8_t*>(id.data())) == 0;
      challenges.erase(it);
      if (!valid) return;
      if (auto added = registry.add(id, from, now); !added) {
        send(std::string(1, rw::kRefused) + added.error(), from);
        return;
      }
      send(std::string(1, rw::kRegistered), from);
    } else if (n > 33 && data[0] == rw::kForward) {
      if (const SocketAddr* to = forward_in_place(data, now)) sender.send(socket, *to, data, n, n);
    }
  }

  // Devices that went away without a word are forgotten once their lease
  // has run out, whether or not anyone registers meanwhile.
  void reclaim_now_and_then() {
    reclaim_timer.expires_after(rw::kRenewEvery);
    reclaim_timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      registry.reclaim(std::chrono::steady_clock::now());
      reclaim_now_and_then();
    });
  }

  void receive() {
    socket.async_wait(boost::asio::ip::udp::socket::wait_read, [this](const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      for (int reads = 0; reads < 64; ++reads) {
        const auto got = receive_segments(socket, buf.data(), buf.size());
        if (!got) break;
        from = got->from;
        handle_segments(got->size, got->segment);
      }
      receive();
    });
  }
};

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

common::Result<std::unique_ptr<RelayServer>, std::string> RelayServer::start(const std::string& address,
                                                                             std::uint16_t port, RelayLimits limits) {
  if (sodium_init() < 0) return common::Err(std::string("libsodium unavailable"));
  auto impl = std::make_unique<Impl>();
  impl->registry = RelayRegistry(limits, rw::kRelayLease);
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(address, ec);
  if (ec) return common::Err("invalid relay address " + address + ": " + ec.message());
  impl->socket.open(ip.is_v6() ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), ec);
  if (!ec) common::set_close_on_exec(impl->socket.native_handle());  // Asio opens without the flag
  if (!ec) impl->socket.bind(SocketAddr(ip, port), ec);
  if (ec) return common::Err("relay bind " + address + ":" + std::to_string(port) + ": " + ec.message());
  impl->local = impl->socket.local_endpoint();
  impl->socket.non_blocking(true, ec);
  prepare_batched_socket(impl->socket);
  impl->receive();
  impl->reclaim_now_and_then();
  impl->thread = std::thread([raw = impl.get()] { raw->io.run(); });
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

RelayServer::~RelayServer() { stop(); }

void RelayServer::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->io.stop();
  impl_->thread.join();
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

SocketAddr RelayServer::local_addr() const { return impl_->local; }

std::string RelayServer::url() const {
  const SocketAddr addr = local_addr();
  return "http://" + format_socket_addr(addr) + "/";
}

}  // namespace device_sync::transport
