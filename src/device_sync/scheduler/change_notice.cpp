/*
 * Sends and receives change notices. announce_change starts one thread per paired device, and each
 * dials its device and pulls an empty answer. On the receiving end, accept checks the pairing,
 * notes the change for the scheduler and then answers.
 */
#include "device_sync/scheduler/change_notice.hpp"

#include <thread>

#include "common/log.hpp"
#include "db/paired_devices.hpp"
#include "device_sync/pull/dial_paired.hpp"
#include "device_sync/pull/frame.hpp"
#include "device_sync/scheduler/loop.hpp"
#include "device_sync/scheduler/wake.hpp"
#include "device_sync/service.hpp"

namespace device_sync::scheduler {

common::Result<void, std::string> send_change_notice(const std::shared_ptr<transport::Endpoint>& endpoint,
                                                     const std::string& db_path, const std::string& device_id) {
  TRY_ASSIGN(pull::PairedConnection dialled,
             pull::dial_paired(endpoint, db_path, device_id, kChangeNoticeAlpn, "failed to connect to " + device_id));
  // The payload is dropped; a complete frame is itself the confirmation.
  TRY(pull::fetch(dialled.conn, "change notice"));
  dialled.conn.close(0, "done");
  return {};
}

void announce_change(const std::string& db_path) {
  auto endpoint = running_endpoint();
  // Without a running endpoint there is nothing to dial with, so the change goes unannounced.
  if (!endpoint) return;
  auto devices = db::list_paired_device_ids(db_path);
  if (!devices) return;
  for (const auto& id : *devices) {
    // The thread outlives this call, so it captures its own copies and a share of the endpoint.
    sync_threads().start([endpoint = *endpoint, db_path, device_id = id] {
      // An unreachable device pulls at its own next pass; nothing to report.
      (void)send_change_notice(endpoint, db_path, device_id);
    });
  }
}

std::string ChangeNoticeProtocol::debug() const { return "ChangeNoticeProtocol { db_path: \"" + db_path_ + "\" }"; }

common::Result<void, std::string> ChangeNoticeProtocol::accept(transport::Connection conn) {
  const std::string peer = conn.remote_id();
  auto paired = db::is_device_paired(db_path_, peer);
  if (!paired || !*paired) {
    conn.close(1, "not a paired device");
    return common::Err("rejected change notice from unpaired device " + peer);
  }
  TRY_ASSIGN(transport::Stream stream, pull::accept_request(conn));
  // Noted before answering, so a connection lost during the answer still leads to a pass.
  note_peer_change();
  return pull::answer(conn, stream, "{}");
}

}  // namespace device_sync::scheduler
