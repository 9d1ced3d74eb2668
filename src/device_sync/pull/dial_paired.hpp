// Reaching a paired device for one exchange: its stored hints, checked and
// dialled under the exchange's protocol, and the start of a pull through
// the running service.
#pragma once

#include <memory>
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

// Dials a paired, unrevoked device under `alpn` from its stored hints. A
// failed dial reads "{failed_to_connect}: {description}".
common::Result<PairedConnection, std::string> dial_paired(const std::shared_ptr<transport::Endpoint>& endpoint,
                                                          const std::string& db_path, const std::string& device_id,
                                                          const char* alpn, std::string_view failed_to_connect);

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
