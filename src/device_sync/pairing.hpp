// Pairing over the pairing protocol. The initiator dials the code's device
// (the handshake proves its key), opens one stream and sends its proof:
//   {"secret": "<32 hex>", "relay_url": "<its home relay>" | null,
//    "addresses": ["ip:port", ...]}
// then waits for the acceptor's close. The acceptor records the initiator
// and closes 0 "paired" when it is already paired, or when the window is
// open and the secret is the window's (which uses the window up); else it
// closes 1. The initiator keeps the acceptor's row only on close code 0.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "device_sync/transport/endpoint.hpp"
#include "device_sync/transport/router.hpp"

namespace device_sync {

inline constexpr std::size_t kPairingProofLimit = 4096;

class PairingProtocol : public transport::ProtocolHandler {
 public:
  PairingProtocol(std::string db_path, std::shared_ptr<transport::Endpoint> endpoint)
      : db_path_(std::move(db_path)), endpoint_(std::move(endpoint)) {}
  std::string debug() const override;
  common::Result<void, std::string> accept(transport::Connection conn) override;

 private:
  std::string db_path_;
  std::shared_ptr<transport::Endpoint> endpoint_;
};

namespace pairing {

// Opens the window on the running endpoint and returns the code to show.
common::Result<std::string, std::string> start_device_pairing();
// The initiator on the running endpoint; the acceptor's device id.
common::Result<std::string, std::string> pair_with_code(const std::string& db_path, const std::string& code,
                                                        const std::optional<std::string>& label);
// The same on a given endpoint.
common::Result<std::string, std::string> pair_with_code_on(transport::Endpoint& endpoint, const std::string& db_path,
                                                           const std::string& code,
                                                           const std::optional<std::string>& label);

}  // namespace pairing

}  // namespace device_sync
