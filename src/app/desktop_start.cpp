/*
 * One desktop shell is kept in a function-local static and made by whichever hook needs it first.
 * The autostart arguments are copied into it at that moment, so they must be registered before the
 * other hooks run. Registering the command handler connects the page to the application, and
 * opening the window also starts the watch for requests from later launches.
 */
#include "app/desktop_start.hpp"

#include <glib-unix.h>

#include <memory>

#include "app/application.hpp"
#include "app/desktop_bridge.hpp"
#include "common/log.hpp"
#include "desktop/bridge.hpp"
#include "desktop/shell/bridge_invoke.hpp"
#include "desktop/shell/shell.hpp"
#include "platform/instance_request.hpp"

namespace app {

namespace {

struct DesktopShell {
  std::vector<std::string> autostart_args{"--minimized"};
  std::unique_ptr<desktop::shell::Shell> shell;
  std::string error;  // why there is no shell
  // Tells "not made yet" from "could not be made", as the shell pointer is null in both cases; a
  // failed creation is not repeated.
  bool tried = false;
  int request_listener = -1;  // later launches' requests, once the window exists
};

DesktopShell& state() {
  static DesktopShell desktop;
  return desktop;
}

desktop::shell::Shell* shell_for(Application& app) {
  DesktopShell& desktop = state();
  if (desktop.tried) return desktop.shell.get();
  desktop.tried = true;
  desktop::shell::ShellOptions options;
  options.autostart_args = desktop.autostart_args;
  // The policy follows the port the connector is configured for now.
  options.connector_port = [context = app.context]() -> std::uint16_t {
    // The callback has no way to report an error, so a failed lock answers the default port.
    auto held = context->lock();
    return held ? (*held)->mcp_port : common::kDefaultMcpPort;
  };
  options.on_exit = [] { quit_event_loop(); };
  auto made = desktop::shell::Shell::create(std::move(options));
  if (!made) {
    desktop.error = made.error();
    return nullptr;
  }
  desktop.shell = std::move(*made);
  return desktop.shell.get();
}

gboolean on_instance_request(gint listener, GIOCondition, gpointer) {
  // Takes all waiting requests in one call; one that is not the show-window request is accepted
  // and dropped.
  while (auto request = platform::accept_instance_request(listener)) {
    if (*request == platform::kShowWindowRequest && state().shell) state().shell->show_main_window();
  }
  // Keeps the watch in place for the next launch; G_SOURCE_REMOVE would end it after the first.
  return G_SOURCE_CONTINUE;
}

void listen_for_later_launches() {
  DesktopShell& desktop = state();
  // Opening the window again must not add a second listener and watch.
  if (desktop.request_listener >= 0) return;
  auto listener = platform::listen_for_instance_requests(instance_lock_name());
  if (!listener) {
    common::log_error("A later launch cannot bring this window back: {}", listener.error());
    return;
  }
  desktop.request_listener = *listener;
  g_unix_fd_add(desktop.request_listener, G_IO_IN, on_instance_request, nullptr);
}

}  // namespace

void desktop_register_autostart(const std::vector<std::string>& autostart_args) {
  state().autostart_args = autostart_args;
}

void desktop_register_command_handler(Application& app) {
  desktop::shell::Shell* shell = shell_for(app);
  if (!shell) return;
  // Set before the bridge handler is made, because that handler is given app.handle below.
  app.handle = shell->app_handle();
  auto bridge = std::make_shared<const desktop::Bridge>(
      make_desktop_host(app, [shell](const std::string& title, const std::string& message) {
        // The raw pointer stays valid because the static state owns the shell and nothing here
        // resets it.
        return shell->confirm_blocking(title, message);
      }));
  shell->set_invoke_handler(desktop::shell::bridge_invoke_handler(std::move(bridge), app.handle));
}

void desktop_register_tray(Application& app) {
  if (desktop::shell::Shell* shell = shell_for(app)) shell->install_tray();
}

common::Result<bool, std::string> desktop_open_main_window(Application& app, bool show) {
  desktop::shell::Shell* shell = shell_for(app);
  if (!shell) return common::Err(state().error);
  if (auto opened = shell->open_main_window(show); !opened) return common::Err(std::move(opened).error());
  // Started after the window has opened, so that a request finds a window to show. A failure is
  // logged and the window still counts as opened.
  listen_for_later_launches();
  return true;
}

}  // namespace app
