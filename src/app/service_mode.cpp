#include "app/service_mode.hpp"

#include <chrono>
#include <filesystem>

#include <system_error>
#include <thread>

#include "app/async_runtime.hpp"
#include "app/backend_stop.hpp"
#include "app/last_config.hpp"
#include "app/service_device_sync.hpp"
#include "common/app_info.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/owned_threads.hpp"
#include "common/port.hpp"
#include "common/runtime_paths.hpp"
#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/watch_roots.hpp"
#include "ingestion/watcher/indexing_progress.hpp"
#include "ingestion/watcher/status_event.hpp"
#include "ingestion/watcher/watcher.hpp"
#include "mcp_server/lifecycle.hpp"
#include "mcp_server/debug_log.hpp"

namespace app {

namespace {

// How long the stop waits for a start that does not return before it goes
// on without it.
constexpr auto kStartsEndWithin = std::chrono::seconds(5);

// The short-lived threads that start the watcher and the connector, joined
// at the service's stop.
common::OwnedThreads& starting_threads() {
  static auto* threads = new common::OwnedThreads();  // never destroyed: a start may run during exit
  return *threads;
}

// A thread that cannot be created ends the process: the back end would be
// silently incomplete otherwise.
template <class F>
void spawn_starting_thread(F&& body) {
  try {
    starting_threads().start(std::forward<F>(body));
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

void set_context(Application& app, const std::string& db_path, const std::string& watch_path,
                 std::optional<std::uint16_t> port) {
  auto ctx = app.context->lock();
  if (!ctx) return;  // nothing can have failed inside yet; keep the old values
  (*ctx)->db_path = db_path;
  (*ctx)->watch_path = watch_path;
  if (port) (*ctx)->mcp_port = *port;
}

// Without a window, the events meant for the user interface are logged.
// Their payloads carry vault text and agents' arguments, and neither
// standard output (a service manager's journal) nor the debug log is
// encrypted: the one gets the event's name and size, the other its shape.
common::AppHandle service_event_log() {
  return common::AppHandle([](std::string_view event, const common::Json& payload) {
    const std::string text = common::dump_compact(payload);
    // Indexing is told by its own lines: a count per batch and the files
    // that failed, not a line per file or per progress event.
    const bool progress_step =
        event == ingestion::kIngestionStatusEventName || event == ingestion::kIndexingProgressEventName;
    // What an agent's call sets off is told by the call's own console line.
    const bool of_a_call = event == mcp_server::kAgentLogEvent || event == "vault-data-changed" ||
                           event == "chat-receipts-changed" || event == "agent-chat-message" ||
                           event == "access-request";
    if (!progress_step && !of_a_call) common::log_info("Event {}: ({} bytes)", event, text.size());
    // Which file reached which indexing step is no text of the user's and is
    // what one follows the service by: those two are kept whole.
    common::Json progress = common::Json::object();
    for (const char* key : {"file_path", "status"})
      if (payload.is_object() && payload.contains(key) && payload[key].is_string()) progress[key] = payload[key];
    mcp_server::write_to_debug_log(fmt::format("Event {}: {}{}", event,
                                               progress.empty() ? "" : common::dump_compact(progress) + " ",
                                               mcp_server::debug_value_shape(payload)));
  });
}

bool device_sync_requested(const std::string& db_path, const std::optional<std::string>& code_file) {
  if (common::env_text("VELLUMARK_SERVICE_ENABLE_SYNC") == "1") return true;
  if (code_file) return true;
  auto enabled = db::get_device_sync_enabled(db_path);
  return enabled && *enabled;
}

// A database without watch roots gets `root` as its first, made if missing
// (what the watcher would do on its own thread).
void seed_primary_watch_root(const std::string& db_path, const std::string& root) {
  auto roots = db::list_watch_roots(db_path);
  if (!roots || !roots->empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  (void)db::add_watch_root(db_path, root);  // on failure the watcher tries again and reports it
}

}  // namespace

common::Result<void, std::string> bootstrap_database(const std::string& db_path, const BackendHooks& hooks) {
  // A database named in a folder that does not exist yet (a first start
  // with VELLUMARK_DB_PATH=~/vault/memory.db) gets its folder.
  if (const std::filesystem::path folder = std::filesystem::path(db_path).parent_path(); !folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return common::Err(fmt::format("Failed to create the database folder {}: {}", folder.string(), ec.message()));
  }
  if (auto schema = db::initialize_schema(db_path); !schema)
    return common::Err("Failed to initialize database: " + schema.error().display());
  common::log_info("Database initialized successfully");
  if (auto backfill = hooks.backfill_attended_triples(db_path); !backfill)
    common::log_error("Graph backfill on init failed: {}", backfill.error().display());
  return {};
}

namespace {

common::Result<void, std::string> start_connector(const BackendHooks::StartMcpServer& start, const std::string& db_path,
                                                  const std::string& watch_path, const std::string& bind_address,
                                                  const common::AppHandle& handle) {
  auto started = start(db_path, watch_path, bind_address, handle);
  if (started)
    common::log_info("MCP server started successfully on {}", bind_address);
  else
    common::log_error("Failed to start MCP server: {}", started.error());
  return started;
}

}  // namespace

void bootstrap_mcp_server(const std::string& db_path, const std::string& watch_path, std::uint16_t port,
                          Application& app) {
  const std::string bind_address = "0.0.0.0:" + std::to_string(port);
  app.hooks.store_lan_access_allowed(app.hooks.mcp_lan_access_enabled());
  spawn_starting_thread([start = app.hooks.start_mcp_server, db_path, watch_path, bind_address, handle = app.handle] {
    (void)start_connector(start, db_path, watch_path, bind_address, handle);
  });
}

namespace {

constexpr auto kConnectorRetryPause = std::chrono::seconds(1);

// The service's connector, listening when this returns true; otherwise the
// line that says why was printed. A port held at start is often let go a
// moment later (a service restarted, a program ending), so the start is
// tried again for a while before the service gives up.
bool start_service_connector(const std::string& db_path, const std::string& watch_path, std::uint16_t port,
                             Application& app) {
  const std::string bind_address = "0.0.0.0:" + std::to_string(port);
  app.hooks.store_lan_access_allowed(app.hooks.mcp_lan_access_enabled());
  const auto give_up = std::chrono::steady_clock::now() + kConnectorStartWindow;
  for (bool told = false;; told = true) {
    auto started = app.hooks.start_mcp_server(db_path, watch_path, bind_address, app.handle);
    std::optional<std::string> failure;
    bool for_good = false;
    if (!started) {
      failure = started.error();
    } else if (!app.hooks.connector_listening() && !app.hooks.version_retired()) {
      // A start that found another installation's connector there: agents
      // would reach that one's memory, not this one's. That one stays.
      failure = fmt::format("port {} is served by another running {} (of another base folder)", port,
                            common::kProductName);
      for_good = true;
    }
    if (!failure) {
      common::log_info("MCP server started successfully on {}", bind_address);
      return true;
    }
    if (for_good || std::chrono::steady_clock::now() + kConnectorRetryPause >= give_up) {
      common::log_error("--service: the MCP server cannot listen on {}: {}. The service stops.", bind_address,
                        *failure);
      return false;
    }
    if (!told)
      common::log_error("Failed to start MCP server: {}; trying again for up to {} s", *failure,
                        kConnectorStartWindow.count());
    std::this_thread::sleep_for(kConnectorRetryPause);
  }
}

}  // namespace

common::Result<void, std::string> start_mcp_server_and_wait(const std::string& db_path, const std::string& watch_path,
                                                            std::uint16_t port, Application& app) {
  app.hooks.store_lan_access_allowed(app.hooks.mcp_lan_access_enabled());
  return start_connector(app.hooks.start_mcp_server, db_path, watch_path, "0.0.0.0:" + std::to_string(port),
                         app.handle);
}

void bootstrap_file_watcher(const std::string& watch_path, const std::string& db_path, Application& app) {
  spawn_starting_thread([start = app.hooks.start_watcher, watch_path, db_path, handle = app.handle] {
    if (auto started = start(watch_path, db_path, handle))
      common::log_info("File watcher started successfully");
    else
      common::log_error("Failed to start file watcher: {}", started.error());
  });
}

bool start_service_backend(Application& app) {
  auto loaded = load_last_known_config();
  if (!loaded) {
    common::log_error("--service: the remembered configuration cannot be used: {}. Fix the file or remove it.",
                      loaded.error());
    return false;
  }
  const std::optional<LastKnownConfig> previous = std::move(loaded).value();

  std::optional<std::string> db_path = common::env_text("VELLUMARK_DB_PATH");
  if (!db_path && previous) db_path = previous->db_path;
  std::optional<std::string> vault_path = common::env_text("VELLUMARK_WATCH_PATH");
  if (!vault_path && previous) vault_path = previous->watch_path;
  std::uint16_t port = common::kDefaultMcpPort;
  // Set but empty counts as not set, as a service manager's file often has it.
  if (auto env_port = common::env_text("VELLUMARK_MCP_PORT"); env_port && !env_port->empty()) {
    const auto parsed = common::parse_port(*env_port);
    if (!parsed || *parsed == 0) {
      common::log_error("--service: VELLUMARK_MCP_PORT is \"{}\", which is no port: give a whole number from 1 to "
                        "65535, with nothing around it.",
                        *env_port);
      return false;
    }
    port = *parsed;
  } else if (previous && previous->mcp_port) {
    port = *previous->mcp_port;
  }

  if (!db_path || !vault_path) {
    common::log_error("{}", kNoConfigurationLine);
    return false;
  }

  // A folder named by mistake is refused, never made: it would be watched,
  // empty, in place of the user's notes.
  if (std::error_code ec; !std::filesystem::is_directory(*vault_path, ec)) {
    common::log_error("--service: the folder to watch, '{}', does not exist. Create it, or set VELLUMARK_WATCH_PATH "
                      "to the folder of your notes.", *vault_path);
    return false;
  }

  set_context(app, *db_path, *vault_path, port);
  common::set_runtime_paths(*db_path, *vault_path);

  // Said here whole: the database's own errors hide paths, and this line
  // must name the key's place (a database without its key is refused).
  if (auto key = db::crypto::get_or_create_db_key(*db_path); !key) {
    common::log_error("--service: cannot open the database: {}", key.error().message);
    return false;
  }
  if (auto opened = bootstrap_database(*db_path, app.hooks); !opened) {
    common::log_error("--service: failed to initialize database: {}", opened.error());
    return false;
  }

  auto named_root = app.hooks.named_watch_root(*db_path, *vault_path);
  if (!named_root) {
    common::log_error("--service: cannot watch '{}': {}", *vault_path, named_root.error());
    return false;
  }
  const std::string primary_root = *named_root;
  set_context(app, *db_path, primary_root, std::nullopt);
  common::set_runtime_paths(*db_path, primary_root);

  (void)persist_last_known_config(*db_path, primary_root, port);  // a failure is logged; the service runs on

  if (!app.handle.connected()) app.handle = service_event_log();
  // First, so that a service that cannot serve agents starts nothing else.
  if (!start_service_connector(*db_path, primary_root, port, app)) return false;
  // Device sync serves the folder only if its start finds the primary root,
  // which on a first start the watcher's thread would record too late.
  seed_primary_watch_root(*db_path, primary_root);
  bootstrap_file_watcher(primary_root, *db_path, app);

  std::optional<std::string> code_file = common::env_text("VELLUMARK_SERVICE_PAIR_CODE_FILE");
  if (code_file && code_file->empty()) code_file.reset();
  if (device_sync_requested(*db_path, code_file)) {
    boost::asio::co_spawn(app.runtime, bootstrap_service_device_sync(*db_path, code_file, app.hooks),
                          boost::asio::detached);
  }

  (void)app.hooks.get_or_create_pairing_code();  // only made to exist; never shown

  common::log_info("Running in --service mode (no window/tray) \u2014 MCP server on 0.0.0.0:{}", port);
  const auto code_place = common::env_text("VELLUMARK_PAIRING_CODE_FILE");
  common::log_info("LAN pairing code: required for any non-loopback request; stored in {}",
                   code_place ? *code_place : std::string("the OS keyring"));
  return true;
}

void stop_service_backend(Application& app) {
  // The starts first: a part that starts after the stop began would never
  // be stopped.
  if (starting_threads().stop_within(kStartsEndWithin) > 0)
    common::log_error("The start of the watcher or the connector still runs {} s after the stop began; the stop goes "
                      "on without it",
                      kStartsEndWithin.count());
  stop_backend(app);
}

void bootstrap_service_mode(Application& app) {
  if (!start_service_backend(app)) exit_process(1);
}

}  // namespace app
