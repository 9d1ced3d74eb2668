#include "device_sync/transport/relay_server.hpp"

#include <sodium.h>

#include <map>
#include <thread>

#include "device_sync/transport/relay_wire.hpp"

namespace device_sync::transport {

namespace rw = relay_wire;

struct RelayServer::Impl {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket{io};
  std::thread thread;
  std::array<std::uint8_t, 65536> buf{};
  SocketAddr from;
  SocketAddr local;
  struct Pending {
    std::array<std::uint8_t, 32> nonce{};
    std::string id;
  };
  struct Registration {
    SocketAddr addr;
    std::chrono::steady_clock::time_point until;
  };
  std::map<SocketAddr, Pending> challenges;       // by the address that said hello
  std::map<std::string, Registration> by_id;      // raw 32-byte id -> where it is
  std::map<SocketAddr, std::string> id_by_addr;   // authenticated senders only

  void send(const std::string& msg, const SocketAddr& to) {
    boost::system::error_code ec;
    socket.send_to(boost::asio::buffer(msg), to, 0, ec);
  }

  void handle(std::size_t n) {
    const auto* data = buf.data();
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
      if (auto old = by_id.find(id); old != by_id.end()) id_by_addr.erase(old->second.addr);
      by_id[id] = {from, now + rw::kRelayLease};
      id_by_addr[from] = id;
      send(std::string(1, rw::kRegistered), from);
    } else if (n > 33 && data[0] == rw::kForward) {
      auto src = id_by_addr.find(from);
      if (src == id_by_addr.end()) return;  // only registered devices may send
      auto dst = by_id.find(std::string(reinterpret_cast<const char*>(data + 1), 32));
      if (dst == by_id.end()) return;
      if (dst->second.until < now) {
        id_by_addr.erase(dst->second.addr);
        by_id.erase(dst);
        return;
      }
      std::string msg(1, rw::kDelivery);
      msg += src->second;
      msg.append(reinterpret_cast<const char*>(data + 33), n - 33);
      send(msg, dst->second.addr);
    }
  }

  void receive() {
    socket.async_receive_from(boost::asio::buffer(buf), from, [this](const boost::system::error_code& ec, std::size_t n) {
      if (ec == boost::asio::error::operation_aborted) return;
      if (!ec) handle(n);
      receive();
    });
  }
};

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

common::Result<std::unique_ptr<RelayServer>, std::string> RelayServer::start(const std::string& address,
                                                                             std::uint16_t port) {
  if (sodium_init() < 0) return common::Err(std::string("libsodium unavailable"));
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(address, ec);
  if (ec) return common::Err("invalid relay address " + address + ": " + ec.message());
  impl->socket.open(ip.is_v6() ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), ec);
  if (!ec) impl->socket.bind(SocketAddr(ip, port), ec);
  if (ec) return common::Err("relay bind " + address + ":" + std::to_string(port) + ": " + ec.message());
  impl->local = impl->socket.local_endpoint();
  impl->receive();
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
