// The process entry shared by the desktop application and the headless
// service (--service), and the process-wide state it hands to both.
//
// Start-up sequence (run_application), in this order:
//   1. library logging; --help, --version and unknown arguments answered
//   (command_line.hpp)   2. flags   3. single-instance lock (a duplicate
//   launch asks the running one to show its window, unless it is itself a
//   --service or --minimized launch, prints one line on standard error and
//   exits before anything is created: 0, or 1 for a --service)
//   4. start-at-login plug-in   5. data folder (its path named when it cannot be made)   6. runtime paths
//   (default database, data folder)   7. connector port (remembered or 3001)
//   8. application context   9. command handler   10. tray (desktop only)
//   11-12. set-up hook   13. event loop   14. the back end's stop (backend_stop.hpp),
//   in both modes.
// Set-up hook: device-sync trace sink, retirement refresh, retirement
// monitor; then service mode runs the service bootstrap (no window), desktop
// mode opens window "main", shown unless --minimized.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.hpp"
#include "app/backend_hooks.hpp"
#include "common/app_handle.hpp"
#include "common/asio.hpp"
#include "common/result.hpp"

namespace app {

inline constexpr std::string_view kDuplicateLaunchLine =
    "Another instance is already running (possibly as a background --service) \u2014 exiting this duplicate "
    "launch rather than opening a second window or starting a second backend.";
inline constexpr std::string_view kShutdownLine = "Application shutting down.";

// A flag counts only when an argument is exactly "--service" / "--minimized".
struct StartupFlags {
  bool service = false;
  bool minimized = false;
};
StartupFlags parse_startup_flags(const std::vector<std::string>& args);

// What the start-up registers for the rest of the process: the shell's
// managed state, looked up by the service bootstrap and the commands.
struct Application {
  StartupFlags flags;
  common::AppHandle handle;
  SharedAppContext context;
  BackendHooks hooks;
  boost::asio::any_io_executor runtime;  // the shared async runtime
};

// The lock's name: the application identifier, scoped to this user and this
// base folder (instances with separate base folders keep separate databases
// and configurations, and do not block one another).
std::string instance_lock_name();

// The whole process: returns only when the application has ended.
int run_application(int argc, char** argv);

// Ends the event loop of run_application (the desktop window's end).
void quit_event_loop();

// The set-up hook: answers whether a window is open, or the creation error.
common::Result<bool, std::string> run_setup_hook(Application& app);

// Ends the process at once with `status` after flushing the console; threads
// and tasks end with it.
[[noreturn]] void exit_process(int status);
// Prints the text on standard error and ends the process with status 1.
[[noreturn]] void fatal(std::string_view text);

}  // namespace app
