// The blob protocol behind the pairing gate: a connection from a device
// that is not paired (or revoked, or whose check fails) is closed with code
// 1 "not a paired device"; a paired device's connection goes whole to the
// store's blob handler, which serves any complete blob.
#pragma once

#include <memory>
#include <string>

#include "device_sync/blobs/protocol.hpp"
#include "device_sync/transport/router.hpp"

namespace device_sync {

class PairedBlobsProtocol : public transport::ProtocolHandler {
 public:
  PairedBlobsProtocol(std::string db_path, std::shared_ptr<blobs::BlobsProtocol> inner)
      : db_path_(std::move(db_path)), inner_(std::move(inner)) {}
  std::string debug() const override;
  common::Result<void, std::string> accept(transport::Connection conn) override;

 private:
  std::string db_path_;
  std::shared_ptr<blobs::BlobsProtocol> inner_;
};

}  // namespace device_sync
