// The relay: a small UDP service that both devices can reach and that
// forwards their QUIC packets when no direct path works. It sees only
// encrypted packets and authenticated ids (wire format in relay_wire.hpp);
// registrations are capped by RelayLimits and forgotten once they expire.
// Runs its own I/O thread; stop() or destruction ends it.
#pragma once

#include <memory>
#include <string>

#include "common/result.hpp"
#include "device_sync/transport/peer_addr.hpp"
#include "device_sync/transport/relay_registry.hpp"

namespace device_sync::transport {

class RelayServer {
 public:
  static common::Result<std::unique_ptr<RelayServer>, std::string> start(const std::string& address,
                                                                         std::uint16_t port,
                                                                         RelayLimits limits = {});
  ~RelayServer();
  // "http://<address>:<port>/", the form endpoints are configured with.
  std::string url() const;
  SocketAddr local_addr() const;
  void stop();

  struct Impl;

 private:
  explicit RelayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace device_sync::transport
