/*
 * Looks up the dialling peer's key in the paired-device table on each accept and passes the
 * connection to inner_ if the row is there; an error returned here is for the caller, the peer
 * sees the close.
 */
#include "device_sync/paired_blobs_protocol.hpp"

#include "db/paired_devices.hpp"

namespace device_sync {

std::string PairedBlobsProtocol::debug() const {
  return "PairedBlobsProtocol { db_path: \"" + db_path_ + "\", inner: " + inner_->debug() + " }";
}

common::Result<void, std::string> PairedBlobsProtocol::accept(transport::Connection conn) {
  const std::string id = conn.remote_id();
  if (id.empty()) return common::Err(std::string("could not read remote device id: no peer key"));
  if (!db::is_device_paired(db_path_, id).value_or(false)) {
    conn.close(1, "not a paired device");
    return common::Err("rejected blob-transfer request from unpaired device " + id);
  }
  return inner_->accept(std::move(conn));
}

}  // namespace device_sync
