#include "app/application.hpp"

#include "db/search_embedder.hpp"
#include "ingestion/embeddings/embeddings.hpp"
#include "ingestion/okf_sync.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/async_runtime.hpp"
#include "app/backend_stop.hpp"
#include "app/command_line.hpp"
#include "app/last_config.hpp"
#include "app/retirement_steps.hpp"
#include "app/service_mode.hpp"
#include "app/threads_left.hpp"
#include "common/app_info.hpp"
#include "common/line_writer.hpp"
#include "common/log.hpp"
#include "common/runtime_paths.hpp"
#include "common/text.hpp"
#include "device_sync/manifest/watcher_hooks.hpp"
#include "mcp_server/debug_log.hpp"
#include "platform/data_dir.hpp"
#include "platform/instance_request.hpp"
#include "platform/single_instance.hpp"

namespace app {

namespace fs = std::filesystem;

StartupFlags parse_startup_flags(const std::vector<std::string>& args) {
  StartupFlags flags;
  flags.service = std::find(args.begin(), args.end(), "--service") != args.end();
  flags.minimized = std::find(args.begin(), args.end(), "--minimized") != args.end();
  return flags;
}

std::string instance_lock_name() {
  // One base folder spelt two ways is still one base folder.
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(platform::config_base_dir(), ec), ec);
  if (ec) resolved = platform::config_base_dir();
  resolved = resolved.lexically_normal();
  if (!resolved.has_filename() && resolved != resolved.root_path()) resolved = resolved.parent_path();
  const std::string base = resolved.string();
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(base.data()),
                                              base.size());
  std::string name = std::string(common::kAppIdentifier) + "." + std::to_string(::getuid()) + "." +
                     std::string(digest).substr(0, 32);
  g_free(digest);
  return name;
}

void exit_process(int status) {
  common::write_lines_in_background(false);  // no line logged before it is lost
  std::fflush(nullptr);
  std::_Exit(status);
}

void fatal(std::string_view text) {
  common::log_error("{}", text);
  exit_process(1);
}

common::Result<bool, std::string> run_setup_hook(Application& app) {
  app.hooks.set_device_sync_trace_sink(app.handle);
  app.hooks.retirement_refresh();
  app.hooks.spawn_retirement_monitor(app.handle);
  if (app.flags.service) {
    bootstrap_service_mode(app);
    return false;
  }
  return app.hooks.open_main_window(app, !app.flags.minimized);
}

namespace {

// The event loop of the main thread. The windowed shell runs its windows on
// this same GLib loop; service mode runs it until the process is killed.
GMainLoop* event_loop() {
  static GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  return loop;
}

void run_event_loop() { g_main_loop_run(event_loop()); }

// What the stop left running, for whoever looks into a slow or hung stop.
void note_threads_left() {
  const std::vector<std::string> left = threads_started_since_start();
  if (left.empty()) {
    mcp_server::write_to_debug_log("At exit: every thread started since the start has ended");
    return;
  }
  std::string names;
  for (const auto& name : left) names += (names.empty() ? "" : ", ") + name;
  mcp_server::write_to_debug_log(fmt::format("At exit: {} thread(s) started since the start still run: {}", left.size(), names));
}

}  // namespace

void quit_event_loop() { g_main_loop_quit(event_loop()); }

int run_application(int argc, char** argv) {
  // 1. The linked libraries log through GLib's default handler on standard
  //    error: warnings and errors by default, more with G_MESSAGES_DEBUG.
  const std::vector<std::string> args(argv, argv + argc);
  if (auto answered = answer_command_line(args)) return *answered;
  note_threads_at_start();

  // 2.
  Application app;
  app.flags = parse_startup_flags(args);

  // A service manager stops the service with SIGTERM, a terminal with
  // SIGINT, a desktop session that ends its programs the window with
  // SIGTERM: each ends the event loop so the back end stops cleanly and the
  // process exits 0, instead of dying with its log unfolded. Caught from the
  // start, so a stop during start-up is not lost.
  for (int signal_number : {SIGTERM, SIGINT})
    g_unix_signal_add(
        signal_number,
        [](gpointer) -> gboolean {
          quit_event_loop();
          return G_SOURCE_CONTINUE;
        },
        nullptr);

  // 3. Before anything else is created, so a duplicate launch leaves no trace.
  auto lock = platform::acquire_instance_lock(instance_lock_name());
  if (!lock) fatal(lock.error());
  if (*lock == platform::InstanceLock::HeldElsewhere) {
    // A window closed to the background has no way back on a desktop
    // without a tray but this: launching the program again.
    if (!app.flags.service && !app.flags.minimized)
      (void)platform::send_instance_request(instance_lock_name(), platform::kShowWindowRequest);
    common::log_error("{}", kDuplicateLaunchLine);
    common::log_error("It holds the single-instance lock of the base folder {} (the abstract socket @{}).",
                      platform::config_base_dir().string(), instance_lock_name());
    // A service manager must see that this service is not the one running.
    return app.flags.service ? 1 : 0;
  }

  // 4.
  app.hooks = standin_backend_hooks();
  app.hooks.register_autostart({"--minimized"});
  // Search queries are embedded by the same model as the chunks.
  db::set_query_embedder([](std::string_view text) { return embeddings::embed_text(text); });
  // Entity upserts keep the vault's concept files in step.
  ingestion::okf_sync::install_concept_write_back();
  install_connector_hooks();
  // The sync manifest follows the vault whether or not device sync runs.
  device_sync::manifest::install_watcher_hooks();

  // 5.
  const fs::path data_folder = platform::data_dir();
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  if (ec) fatal(fmt::format("Failed to create {} directory {}: {}", common::kProductName, data_folder.string(), ec.message()));

  // 6.
  const std::string db_path = common::utf8_lossy((data_folder / common::kDefaultDbFileName).string());
  const std::string watch_path = common::utf8_lossy(data_folder.string());
  common::set_runtime_paths(db_path, watch_path);

  // 7. Nothing else of the remembered configuration is used here.
  std::uint16_t port = common::kDefaultMcpPort;
  if (auto remembered = load_last_known_config(); !remembered) {
    // The service refuses such a file (service_mode.hpp); the window can
    // still run and be set up again.
    if (!app.flags.service)
      common::log_error("The remembered configuration cannot be used: {}. The connector uses port {}.",
                        remembered.error(), port);
  } else if (*remembered && (*remembered)->mcp_port) {
    port = *(*remembered)->mcp_port;
  }

  // 8.
  app.context = make_app_context(AppContext{db_path, watch_path, port});
  app.runtime = shared_runtime();
  install_retirement_steps(app);

  // 9-10.
  app.hooks.register_command_handler(app);
  if (!app.flags.service) app.hooks.register_tray(app);

  // 11-12.
  auto window_open = run_setup_hook(app);
  if (!window_open) fatal("Failed to build the application: " + window_open.error());

  // 13. Without a window the desktop application has nothing to run.
  if (app.flags.service || *window_open) run_event_loop();
  // What the window started (on the page's asking) ends as the service's does.
  if (app.flags.service)
    stop_service_backend(app);
  else
    stop_backend(app);
  common::log_info("{}", kShutdownLine);
  common::write_lines_in_background(false);  // its threads end too
  note_threads_left();
  exit_process(0);
}

}  // namespace app
