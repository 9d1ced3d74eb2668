// Reaching a paired device for one exchange: its stored hints, checked and
// dialled under the exchange's protocol, and the start of a pull through
// the running service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "device_sync/trace.hpp"
#include "device_sync/transport/endpoint.hpp"

namespace device_sync::pull {

struct PairedConnection {
  transport::Connection conn;
  transport::PeerAddr peer;  // the address dialled
};

// Where a paired, unrevoked device may be reached: its stored hints and the
// last address that answered (db::last_direct_answer).
common::Result<transport::PeerAddr, std::string> paired_peer_addr(const std::string& db_path,
                                                                  const std::string& device_id);

// Dials a paired, unrevoked device under `alpn` from its stored hints (and
// the last address that answered, db::last_direct_answer), then stores what
// the dial taught (remember_dial). A failed dial reads
// "{failed_to_connect}: {description}".
common::Result<PairedConnection, std::string> dial_paired(const std::shared_ptr<transport::Endpoint>& endpoint,
                                                          const std::string& db_path, const std::string& device_id,
                                                          const char* alpn, std::string_view failed_to_connect);

// After a dial of `dialled`: the address that answered (`reached`, none
// when relayed or failed) goes first, so the next dial tries it first, and
// an address that has not answered for a day is dropped, except the last
// one that ever answered while no relay has answered since within the last
// day (`relayed`: this dial did), and never so as to leave a device nothing
// that is known to reach it. Stores the result as the device's addresses and returns it.
transport::PeerAddr remember_dial(const std::string& db_path, const transport::PeerAddr& dialled,
                                  const std::optional<transport::SocketAddr>& reached, bool relayed = false);

// What a pull through the running service needs: its endpoint and this
// device's id, with the phase's guard open.
struct RunningPull {
  std::shared_ptr<transport::Endpoint> endpoint;
  std::string own_device_id;
  SyncActivity activity;
};

// Fails before any progress when device sync is not running; the guard
// ("pull", `phase`) opens once it is, so a device key that cannot be read
// ends the phase as failed.
common::Result<RunningPull, std::string> start_running_pull(const char* phase, const std::string& device_id);

}  // namespace device_sync::pull
