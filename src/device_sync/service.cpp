/*
 * Builds, publishes and tears down the running sync service, and answers questions about it
 * through one mutex-guarded slot. A start assembles endpoint, blob store and router in local
 * variables and fills the slot only once the router runs, so other callers see either nothing or a
 * complete service. A stop empties the slot first and shuts down what it took out afterwards.
 * Relay settings, the remembered port and the search for a peer's address support that cycle.
 */
#include "device_sync/service.hpp"

#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/env.hpp"
#include "common/log.hpp"
#include "db/crypto.hpp"
#include "db/paired_devices.hpp"
#include "db/settings.hpp"
#include "device_sync/blobs/protocol.hpp"
#include "device_sync/identity.hpp"
#include "device_sync/paired_blobs_protocol.hpp"
#include "device_sync/pairing.hpp"
#include "device_sync/sync/manifest_exchange.hpp"
#include "device_sync/pairing_code.hpp"
#include "device_sync/records_sync/records_sync_protocol.hpp"
#include "device_sync/scheduler/change_notice.hpp"
#include "device_sync/scheduler/loop.hpp"
#include "device_sync/task_sync/task_sync_protocol.hpp"

namespace device_sync {

namespace {

// The mutex guards both other fields. A stop empties `state` but leaves `generation` alone, so a
// later start never gets a number already used in this process.
struct Slot {
  std::mutex mutex;
  std::optional<RunningState> state;
  std::uint64_t generation = 0;  // of the start that filled `state`
};

Slot& slot() {
  static Slot s;
  return s;
}

// Held for a whole start so two overlapping starts cannot both build a state.
std::mutex& start_mutex() {
  static std::mutex m;
  return m;
}

std::function<bool()>& retired_check() {
  static std::function<bool()> check;
  return check;
}

// Long enough for a relay on a working network to answer, so the usual
// start says nothing about it; never long enough to hold sync back.
constexpr auto kRelayGlance = std::chrono::milliseconds(500);

}  // namespace

void set_retired_check(std::function<bool()> check) { retired_check() = std::move(check); }

namespace {

// Runs of separators give no empty pieces: "a, b," yields "a" and "b". The clear() after the move
// puts `piece` back into a known empty state before it is appended to again.
std::vector<std::string> relay_pieces(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

// A variable holding only separators, such as " , ", counts as unset, so it can't hide the relays
// stored in the settings.
std::optional<std::string> relay_env_text() {
  auto text = common::env_text(kRelaysEnv);
  if (!text || relay_pieces(*text).empty()) return std::nullopt;
  return text;
}

}  // namespace

// All or nothing, unlike configured_relays: the first bad URL discards those already parsed, and
// its text is quoted in the error. A blank list succeeds with no URLs.
common::Result<std::vector<transport::RelayUrl>, std::string> parse_relay_list(std::string_view text) {
  std::vector<transport::RelayUrl> out;
  for (const auto& piece : relay_pieces(text)) {
    auto url = transport::parse_relay_url(piece);
    if (!url) return common::Err("invalid relay URL '" + piece + "': " + url.error());
    out.push_back(*url);
  }
  return out;
}

bool relays_from_environment() { return relay_env_text().has_value(); }

std::vector<transport::RelayUrl> configured_relays(const std::string& db_path) {
  std::optional<std::string> text = relay_env_text();
  if (!text) {
    // A failed read of the setting ends like an absent one, with an empty list, so sync can still
    // start on direct addresses.
    auto stored = db::get_app_setting(db_path, kRelaysSetting);
    if (stored && *stored) text = **stored;
  }
  std::vector<transport::RelayUrl> out;
  if (!text) return out;
  for (const auto& piece : relay_pieces(*text)) {
    if (auto url = transport::parse_relay_url(piece))
      out.push_back(*url);
    else
      common::log_error("device sync: ignoring relay '{}': {}", piece, url.error());
  }
  return out;
}

// Tested before it is called, because calling an empty std::function throws.
bool version_retired() { return retired_check() && retired_check()(); }

common::Result<std::string, std::string> primary_watch_root(const std::string& db_path) {
  auto root = db::sync_root(db_path);
  if (!root) return common::Err(root.error().display());
  if (!*root) return common::Err(std::string("no watch root configured yet"));
  return **root;
}

namespace {

// The port of the last start, kept so that the addresses paired devices
// hold for this one still reach it after a restart (without a relay they
// are all there is). Taken by another program meanwhile: any free port.
common::Result<std::shared_ptr<transport::Endpoint>, std::string> bind_on_last_port(const std::string& db_path,
                                                                                   transport::EndpointOptions options) {
  // Port 0 means the caller asked for no particular port; a caller that names one skips the
  // remembered port and goes straight to the bind below.
  if (options.port == 0)
    if (auto last = db::get_app_setting(db_path, kPortSetting); last && *last) {
      char* end = nullptr;
      const unsigned long port = std::strtoul((*last)->c_str(), &end, 10);
      // The whole text must be a number from 1 to 65535. Without the upper bound the cast would
      // wrap: 70000 would turn into port 4464.
      if (end && *end == '\0' && port > 0 && port <= 65535) {
        // Bind a copy, since the bind consumes its options and the fallback below still needs the
        // key and the relays.
        auto again = options;
        again.port = static_cast<std::uint16_t>(port);
        if (auto bound = transport::Endpoint::bind(std::move(again))) return bound;
      }
    }
  auto bound = transport::Endpoint::bind(std::move(options));
  // Saves the port really bound, which the system may have picked. A failed save is ignored: this
  // run works, and only the next start may miss the port.
  if (bound) (void)db::set_app_setting(db_path, kPortSetting, std::to_string((*bound)->local_addr().port()));
  return bound;
}

}  // namespace

common::Result<void, std::string> start(const std::string& db_path) {
  if (version_retired())
    return common::Err(std::string(
        "This version of Rodazavur Adure has been retired, so device sync is turned off. Update to the latest "
        "version to use it."));
  std::lock_guard serial(start_mutex());
  {
    // Checked after start_mutex is held, so a start that waited sees what the earlier one built.
    // The slot lock is then released for the slow steps below, which keeps is_running and the
    // other readers from waiting on them.
    std::lock_guard lock(slot().mutex);
    if (slot().state) return {};
  }
  auto key = identity::get_or_create_device_key();
  if (!key) return common::Err(key.error());
  transport::EndpointOptions options;
  options.key = *key;
  options.relays = configured_relays(db_path);
  // Read now, because `options` is moved into the bind on the next line.
  const bool with_relay = !options.relays.empty();
  auto endpoint = bind_on_last_port(db_path, std::move(options));
  if (!endpoint) return common::Err("failed to bind device-sync endpoint: " + endpoint.error());
  // The relay is only a fallback: sync starts on the direct path at once and
  // the endpoint keeps registering with the relay, however long it is away.
  if (!with_relay)
    common::log_info("device sync: no relay configured, reaching paired devices by their direct addresses only");
  else if (!(*endpoint)->wait_home_relay(kRelayGlance))
    common::log_info("device sync: the relay has not answered yet; registering in the background, reaching paired "
                     "devices by their direct addresses meanwhile");
  const std::filesystem::path folder = blob_store_folder(db_path);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // From here to the filled slot, each failure closes the endpoint itself: it is not in the slot
  // yet, so stop() could not reach it.
  if (ec) {
    (*endpoint)->close();
    return common::Err("failed to create blob store directory " + folder.string() + ": " + ec.message());
  }
  auto db_key = db::crypto::get_or_create_db_key(db_path);
  if (!db_key) {
    (*endpoint)->close();
    return common::Err("failed to read the database key for the blob store: " + db_key.error().message);
  }
  auto store = blobs::Store::open(folder, *db_key);
  if (!store) {
    (*endpoint)->close();
    return common::Err("failed to open blob store at " + folder.string() + ": " + store.error());
  }
  auto router = std::make_shared<transport::Router>(*endpoint);
  router->add(kPairingAlpn, std::make_shared<PairingProtocol>(db_path, *endpoint));
  router->add(blobs::kBlobsAlpn,
              std::make_shared<PairedBlobsProtocol>(
                  db_path, std::make_shared<blobs::BlobsProtocol>(*store, sync::vault_blob_finder(db_path, *store))));
  // An unresolved root does not fail the start, so a first pairing works before any folder is
  // chosen. The handlers are added only here, and start returns early while sync runs, so a root
  // configured later takes effect after a stop and a new start.
  if (auto root = primary_watch_root(db_path); !root) {
    common::log_error(
        "device sync: could not resolve a primary watch root, manifest sync, task sync, and records sync protocols "
        "not registered this run (pairing is unaffected): {}",
        root.error());
  } else {
    router->add(sync::kManifestAlpn, std::make_shared<sync::SyncProtocol>(db_path, *root, *store));
    router->add(task_sync::kTaskSyncAlpn, std::make_shared<task_sync::TaskSyncProtocol>(db_path));
    router->add(records_sync::kRecordsSyncAlpn,
                std::make_shared<records_sync::RecordsSyncProtocol>(db_path, *root));
    router->add(scheduler::kChangeNoticeAlpn, std::make_shared<scheduler::ChangeNoticeProtocol>(db_path));
  }
  router->spawn();
  std::uint64_t run_id = 0;
  {
    // State and number change under one lock, so running_generation never pairs the new state with
    // the old number.
    std::lock_guard lock(slot().mutex);
    slot().state = RunningState{router, *store};
    run_id = ++slot().generation;
  }
  // Comes after the slot is filled: unless a stop came in between, running_generation() already
  // equals `run_id` when the loop begins.
  scheduler::spawn(db_path, run_id);
  return {};
}

void stop() {
  std::optional<RunningState> taken;
  {
    std::lock_guard lock(slot().mutex);
    // Swapped out under the lock but shut down outside it. The threads joined below may be calling
    // running_handles, which needs the same mutex; holding it during the join could leave both
    // sides waiting forever.
    taken.swap(slot().state);
  }
  if (taken && !taken->router->is_shutdown()) taken->router->shutdown();
  // Also the threads of an earlier run that are still ending.
  scheduler::end_sync_threads();
  if (taken) common::log_info("device sync stopped");
}

std::uint64_t running_generation() {
  std::lock_guard lock(slot().mutex);
  return slot().state ? slot().generation : 0;
}

bool is_running() {
  std::lock_guard lock(slot().mutex);
  return slot().state.has_value();
}

void with_running_slot_held(const std::function<void(bool running)>& body) {
  std::lock_guard lock(slot().mutex);
  body(slot().state.has_value());
}

common::Result<std::shared_ptr<transport::Endpoint>, std::string> running_endpoint() {
  std::lock_guard lock(slot().mutex);
  if (!slot().state) return common::Err(std::string("device sync is not enabled — call enable_device_sync first"));
  return slot().state->router->endpoint();
}

common::Result<RunningHandles, std::string> running_handles() {
  std::lock_guard lock(slot().mutex);
  if (!slot().state) return common::Err(std::string("device sync is not enabled — call enable_device_sync first"));
  return RunningHandles{slot().state->router->endpoint(), slot().state->blobs_client};
}

std::filesystem::path blob_store_folder(const std::string& db_path) {
  return std::filesystem::path(db_path).parent_path() / "device-sync-blobs";
}

void learn_peer_address_in_background(const std::string& db_path, const std::string& device_id) {
  // The strings are captured by value because the thread outlives this call. `handles` shares
  // ownership of the endpoint, so the pointer stays valid even if the slot is emptied while the
  // thread is looking.
  scheduler::sync_threads().start([db_path, device_id](std::stop_token stop) {
    auto handles = running_handles();
    if (!handles) return;
    // The stop request is seen between looks, so a stop may wait out one 500 ms sleep.
    for (int attempt = 0; attempt < 10 && !stop.stop_requested(); ++attempt) {
      if (const auto info = handles->endpoint->peer_info(device_id)) {
        const auto hints = pairing::format_address_hints(
            info->relay_url ? std::optional<std::string>(info->relay_url->text) : std::nullopt, info->direct);
        // A peer can be known before any way to reach it is; such a look stores nothing and the
        // search goes on.
        if (hints.relay_part || hints.address_part) {
          (void)db::update_paired_device_hints(db_path, device_id, hints.relay_part, hints.address_part);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
}

// Puts what was dialed beside what the endpoint knows now, since the two can differ. With nothing
// known, error "E" becomes "E [dialed relay=none direct=[]; endpoint's view of peer: none]".
std::string describe_connect_error(const transport::Endpoint& endpoint, const transport::PeerAddr& peer,
                                   const std::string& error) {
  std::string direct;
  for (const auto& addr : peer.direct) direct += (direct.empty() ? "" : ", ") + transport::format_socket_addr(addr);
  const auto view = endpoint.peer_info(peer.device_id);
  return error + " [dialed relay=" + (peer.relay_url ? peer.relay_url->text : std::string("none")) + " direct=[" +
         direct + "]; endpoint's view of peer: " + (view ? view->debug : std::string("none")) + "]";
}

}  // namespace device_sync
