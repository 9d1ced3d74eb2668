// The running half of device sync: one endpoint bound with the device key,
// reaching peers directly or through the configured relays, and a router
// with the protocol handlers, held in one process-wide slot while sync runs.
//
// start: retired check first (even when running) -> already running: ok ->
// key -> bind -> home relay within 10 s -> router with the pairing handler
// (and the folder handlers when a primary watch root resolves) -> slot.
// Starts are serialised: an overlapping second start waits and then finds
// sync running, so no state is built twice and none is dropped unstopped.
// All functions block; call them off any event loop that must stay live.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "device_sync/transport/endpoint.hpp"
#include "device_sync/transport/router.hpp"

namespace device_sync {

inline constexpr const char* kPairingAlpn = "rodazavur-adure/device-sync/1";
inline constexpr const char* kRelaysEnv = "VELLUMARK_DEVICE_SYNC_RELAYS";

struct RunningState {
  std::shared_ptr<transport::Router> router;
};

// Installed by start-up: whether this version is retired.
void set_retired_check(std::function<bool()> check);

common::Result<void, std::string> start(const std::string& db_path);
void stop();
bool is_running();
// A copy of the running endpoint, or the "not enabled" error.
common::Result<std::shared_ptr<transport::Endpoint>, std::string> running_endpoint();
common::Result<std::string, std::string> primary_watch_root(const std::string& db_path);

// The relays from VELLUMARK_DEVICE_SYNC_RELAYS (URLs separated by commas or
// whitespace); invalid entries are skipped with a console line.
std::vector<transport::RelayUrl> configured_relays();

std::string describe_connect_error(const transport::Endpoint& endpoint, const transport::PeerAddr& peer,
                                   const std::string& error);

}  // namespace device_sync
