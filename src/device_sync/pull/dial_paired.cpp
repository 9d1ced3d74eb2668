#include "device_sync/pull/dial_paired.hpp"

#include <algorithm>

#include "db/paired_devices.hpp"
#include "device_sync/identity.hpp"
#include "device_sync/pairing_code.hpp"
#include "device_sync/service.hpp"

namespace device_sync::pull {

common::Result<transport::PeerAddr, std::string> paired_peer_addr(const std::string& db_path,
                                                                  const std::string& device_id) {
  auto hints = db::get_paired_device_addr(db_path, device_id);
  if (!hints) return common::Err(hints.error().display());
  if (!*hints) return common::Err(device_id + " is not a currently-paired device");
  if (auto id = transport::parse_device_id(device_id); !id) return common::Err("invalid device id: " + id.error());
  auto peer = pairing::parse_address_hints(device_id, (*hints)->relay_url, (*hints)->direct_addresses);
  if (!peer) return common::Err(peer.error());
  // The address that last answered is tried whatever the stored list says,
  // unless the relay has answered since (within the day).
  if (auto last = db::last_direct_answer(db_path, device_id); last && *last)
    if (auto addr = transport::parse_socket_addr(**last);
        addr && std::find(peer->direct.begin(), peer->direct.end(), *addr) == peer->direct.end())
      peer->direct.push_back(*addr);
  return std::move(*peer);
}

common::Result<PairedConnection, std::string> dial_paired(const std::shared_ptr<transport::Endpoint>& endpoint,
                                                          const std::string& db_path, const std::string& device_id,
                                                          const char* alpn, std::string_view failed_to_connect) {
  auto peer = paired_peer_addr(db_path, device_id);
  if (!peer) return common::Err(peer.error());
  auto conn = endpoint->dial(*peer, alpn);
  if (!conn) {
    (void)remember_dial(db_path, *peer, std::nullopt);
    return common::Err(std::string(failed_to_connect) + ": " +
                       describe_connect_error(*endpoint, *peer, conn.error()));
  }
  std::optional<transport::SocketAddr> reached;
  if (auto used = transport::parse_socket_addr(conn->path_description()); used && !conn->relayed())
    reached = *used;
  else if (conn->relayed())
    (void)db::update_paired_device_hints(db_path, device_id, std::nullopt, std::nullopt);  // seen, by the relay
  auto kept = remember_dial(db_path, *peer, reached, conn->relayed());
  return PairedConnection{std::move(*conn), std::move(kept)};
}

transport::PeerAddr remember_dial(const std::string& db_path, const transport::PeerAddr& dialled,
                                  const std::optional<transport::SocketAddr>& reached, bool relayed) {
  std::vector<std::string> listed;
  for (const auto& addr : dialled.direct) listed.push_back(transport::format_socket_addr(addr));
  std::optional<std::string> reached_text;
  if (reached && std::find(dialled.direct.begin(), dialled.direct.end(), *reached) != dialled.direct.end())
    reached_text = transport::format_socket_addr(*reached);
  transport::PeerAddr kept = dialled;
  auto history = db::note_dialled_addresses(db_path, dialled.device_id, listed, reached_text, relayed);
  if (history && !history->stale.empty()) {
    // A relay that has not answered (within the day) since the device last
    // answered directly may be down or gone: then the last address that
    // answered is still the best hope (a laptop back on the home network),
    // and is kept.
    const bool keep_last = !history->relay_answered_since;
    kept.direct.clear();
    for (std::size_t idx = 0; idx < listed.size(); ++idx)
      if (std::find(history->stale.begin(), history->stale.end(), listed[idx]) == history->stale.end() ||
          (keep_last && listed[idx] == history->last_answered))
        kept.direct.push_back(dialled.direct[idx]);
    // A computer away for a while is still worth trying where it was last
    // seen when nothing else is known to reach it.
    if (kept.direct.empty() && (!kept.relay_url || !history->relay_answered_since)) kept.direct = dialled.direct;
  }
  if (reached_text)
    if (auto at = std::find(kept.direct.begin(), kept.direct.end(), *reached); at != kept.direct.end())
      std::rotate(kept.direct.begin(), at, at + 1);
  if (kept.direct != dialled.direct || reached_text) {
    const auto hints = pairing::format_address_hints(std::nullopt, kept.direct);
    (void)db::store_dialled_addresses(db_path, dialled.device_id, hints.address_part, reached_text.has_value());
  }
  return kept;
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
