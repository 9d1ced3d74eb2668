// The running half of device sync: one endpoint bound with the device key,
// reaching peers directly or through the configured relays, and a router
// with the protocol handlers, held in one process-wide slot while sync runs.
//
// start: retired check first (even when running) -> already running: ok ->
// key -> bind (the endpoint registers with the configured relay in the
// background and again whenever it stops answering; none: direct addresses
// only) -> blob store "device-sync-blobs"
// beside the database -> router with the pairing and blob handlers (and the
// folder handlers when a primary watch root resolves) -> slot -> the sync
// scheduler's loop, tied to this start.
// Starts are serialised: an overlapping second start waits and then finds
// sync running, so no state is built twice and none is dropped unstopped.
// All functions block; call them off any event loop that must stay live.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "device_sync/blobs/store.hpp"
#include "device_sync/transport/endpoint.hpp"
#include "device_sync/transport/router.hpp"

namespace device_sync {

inline constexpr const char* kPairingAlpn = "rodazavur-adure/device-sync/1";
inline constexpr const char* kRelaysEnv = "VELLUMARK_DEVICE_SYNC_RELAYS";

struct RunningState {
  std::shared_ptr<transport::Router> router;
  std::shared_ptr<blobs::Store> blobs_client;
};

// Copies of what a sync borrows from the running service; they stay usable
// (failing cleanly) after a stop.
struct RunningHandles {
  std::shared_ptr<transport::Endpoint> endpoint;
  std::shared_ptr<blobs::Store> blobs_client;
};

// Installed by start-up: whether this version is retired.
void set_retired_check(std::function<bool()> check);

common::Result<void, std::string> start(const std::string& db_path);
void stop();
bool is_running();
// The number of the start whose running state is in the slot; 0 while
// stopped. Every successful start takes a new number, so a stop and a
// start in between are seen even when the slot is full again.
std::uint64_t running_generation();
// Runs `body` with the running slot locked, telling it whether sync runs;
// start and stop wait meanwhile. `body` must not call into this slot.
void with_running_slot_held(const std::function<void(bool running)>& body);
// What the installed retired check says; false while none is installed.
bool version_retired();
// A copy of the running endpoint, or the "not enabled" error.
common::Result<std::shared_ptr<transport::Endpoint>, std::string> running_endpoint();
// The endpoint and the blob store client, or the "not enabled" error.
common::Result<RunningHandles, std::string> running_handles();
// "device-sync-blobs" in the database file's folder.
std::filesystem::path blob_store_folder(const std::string& db_path);
// On a thread of device sync's own (joined by stop): up to 10 looks, 500 ms
// apart, at what the running endpoint knows of the peer; the first that
// finds a relay URL or an address stores them as the peer's hints. Silent;
// ends by itself within about 5 s.
void learn_peer_address_in_background(const std::string& db_path, const std::string& device_id);
common::Result<std::string, std::string> primary_watch_root(const std::string& db_path);

// The relay URLs the user keeps in the settings (text as entered).
inline constexpr const char* kRelaysSetting = "device_sync_relays";
// The UDP port device sync last bound, bound again at the next start.
inline constexpr const char* kPortSetting = "device_sync_port";

// The relays in use: VELLUMARK_DEVICE_SYNC_RELAYS when it is set and not
// blank, else the settings' list (URLs separated by commas or whitespace);
// invalid entries are skipped with a console line. None: direct addresses
// only, which serves computers on one network.
std::vector<transport::RelayUrl> configured_relays(const std::string& db_path);
// Every URL of the list, or the first invalid one's error.
common::Result<std::vector<transport::RelayUrl>, std::string> parse_relay_list(std::string_view text);
// Whether the variable decides the relays (the settings' list then waits).
bool relays_from_environment();

std::string describe_connect_error(const transport::Endpoint& endpoint, const transport::PeerAddr& peer,
                                   const std::string& error);

}  // namespace device_sync
