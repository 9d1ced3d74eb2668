// A private graphical session for the shell tests: Xvfb on a display number
// it picks itself, a private D-Bus session bus, and temporary HOME and XDG
// folders, all set up before GTK starts and ended with the test program.
// Also: pumping the main loop until a condition holds, and running a script
// in a web view for its text result.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "test_support.hpp"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace shell_test {

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const test_support::TempDir& home() const { return home_; }

 private:
  test_support::TempDir home_;
  int xvfb_pid_ = -1;
  int dbus_pid_ = -1;
  std::string error_;
};

// Iterates the default main context until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));
void pump_for(std::chrono::milliseconds span);

// The script's result as text (JSON for objects), or nullopt on a script
// error or when nothing came back in time.
std::optional<std::string> eval_text(WebKitWebView* view, const std::string& script);

}  // namespace shell_test

namespace shell_test {

namespace detail {

// Starts `argv` with the write end of a pipe open as file descriptor `fd`
// named in its arguments, and reads the first line it writes there.
inline int spawn_reporting(std::vector<std::string> argv, std::string& line, std::string& error) {
  int fds[2];
  if (::pipe(fds) != 0) {
    error = "pipe failed";
    return -1;
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  for (auto& arg : argv)
    if (auto at = arg.find("{fd}"); at != std::string::npos) arg.replace(at, 4, std::to_string(fds[1]));
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  // The child ends with this test program, however it ends.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int null_out = ::open("/dev/null", O_WRONLY);
    ::dup2(null_in, 0);
    ::dup2(null_out, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    error = std::string("cannot start ") + args[0];
    return -1;
  }
  // Generous: the machine may be busy with parallel tests.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char c = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fds[0], POLLIN, 0};
    if (::poll(&waiting, 1, 200) <= 0) continue;
    if (::read(fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    line += c;
  }
  ::close(fds[0]);
  if (line.empty() || c != '\n') error = std::string(args[0]) + " did not report";
  return pid;
}

inline void end_child(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

inline void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace detail

inline Session::Session() {
  // Folders first: GLib reads them once, when first asked.
  for (const char* sub : {"config", "data", "cache", "runtime"}) std::filesystem::create_directories(home_.path() / sub);
  ::chmod(home_.str("runtime").c_str(), 0700);
  detail::set_env("HOME", home_.str());
  detail::set_env("XDG_CONFIG_HOME", home_.str("config"));
  detail::set_env("XDG_DATA_HOME", home_.str("data"));
  detail::set_env("XDG_CACHE_HOME", home_.str("cache"));
  detail::set_env("XDG_RUNTIME_DIR", home_.str("runtime"));
  detail::set_env("GDK_BACKEND", "x11");
  detail::set_env("NO_AT_BRIDGE", "1");
  detail::set_env("GTK_A11Y", "none");
  detail::set_env("GSETTINGS_BACKEND", "memory");
  // No OpenGL in the test process: GDK would probe GLX when the display
  // opens, and Mesa's start-up deadlocks under the sanitizers.
  detail::set_env("GDK_GL", "disable");
  detail::set_env("GDK_DEBUG", "gl-disable");
  // Xvfb has no GPU: drawn without compositing, so a screenshot shows the page.
  detail::set_env("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  ::unsetenv("WAYLAND_DISPLAY");

  std::string display;
  xvfb_pid_ = detail::spawn_reporting({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1400x1000x24", "-nolisten", "tcp",
                               "-noreset"},
                              display, error_);
  if (!error_.empty()) return;
  detail::set_env("DISPLAY", ":" + display);
  // A bus that starts no services on demand (no accessibility bus, no
  // portals): only what the test itself runs is on it.
  const std::string config = home_.str("session-bus.conf");
  test_support::write_file(config,
                           "<busconfig><type>session</type><listen>unix:tmpdir=" + home_.str("runtime") +
                               "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                               "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                               "</busconfig>\n");
  std::string bus;
  dbus_pid_ = detail::spawn_reporting(
      {"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address={fd}"}, bus, error_);
  if (!error_.empty()) return;
  detail::set_env("DBUS_SESSION_BUS_ADDRESS", bus);
}

inline Session::~Session() {
  detail::end_child(dbus_pid_);
  detail::end_child(xvfb_pid_);
}

inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  pump_until([&] { return std::chrono::steady_clock::now() > until; }, span + std::chrono::seconds(1));
}

inline std::optional<std::string> eval_text(WebKitWebView* view, const std::string& script) {
  struct Outcome {
    bool finished = false;
    std::optional<std::string> text;
  };
  auto outcome = std::make_shared<Outcome>();
  auto* holder = new std::shared_ptr<Outcome>(outcome);
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          gchar* text = jsc_value_is_object(value) ? jsc_value_to_json(value, 0) : jsc_value_to_string(value);
          (*held)->text = text ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        if (error) g_error_free(error);
        (*held)->finished = true;
      },
      holder);
  pump_until([&] { return outcome->finished; });
  return outcome->text;
}

}  // namespace shell_test
