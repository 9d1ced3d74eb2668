#include "device_sync/pull/dial_paired.hpp"

#include "db/paired_devices.hpp"
#include "device_sync/identity.hpp"
#include "device_sync/pairing_code.hpp"
#include "device_sync/service.hpp"

namespace device_sync::pull {

common::Result<PairedConnection, std::string> dial_paired(const std::shared_ptr<transport::Endpoint>& endpoint,
                                                          const std::string& db_path, const std::string& device_id,
                                                          const char* alpn, std::string_view failed_to_connect) {
  auto hints = db::get_paired_device_addr(db_path, device_id);
  if (!hints) return common::Err(hints.error().display());
  if (!*hints) return common::Err(device_id + " is not a currently-paired device");
  if (auto id = transport::parse_device_id(device_id); !id) return common::Err("invalid device id: " + id.error());
  auto peer = pairing::parse_address_hints(device_id, (*hints)->relay_url, (*hints)->direct_addresses);
  if (!peer) return common::Err(peer.error());
  auto conn = endpoint->dial(*peer, alpn);
  if (!conn)
    return common::Err(std::string(failed_to_connect) + ": " +
                       describe_connect_error(*endpoint, *peer, conn.error()));
  return PairedConnection{std::move(*conn), std::move(*peer)};
}

common::Result<RunningPull, std::string> start_running_pull(const char* phase, const std::string& device_id) {
  auto handles = running_handles();
  if (!handles) return common::Err(handles.error());
  auto activity = SyncActivity::start("pull", phase, device_id);
  auto key = identity::get_or_create_device_key();
  if (!key) return common::Err(key.error());
  return RunningPull{handles->endpoint, key->device_id(), std::move(activity)};
}

}  // namespace device_sync::pull
