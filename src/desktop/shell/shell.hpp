// The desktop shell: the GTK window "main" holding the web view that shows
// the page from app://localhost, the tray, and the page's bridge to the
// commands (page_wire.hpp). One Shell per process; every member runs on the
// main thread (the GLib event loop's) except app_handle()'s emitter, which
// may be called from any thread.
//
// Window "main": title "Rodazavur Adure - Personal Memory Engine", inner size
// 1200 x 800, at least 960 x 720, resizable, created hidden. Its close button
// only hides it; after quit() the close proceeds and the window's end calls
// `on_exit` (the application then ends). A dialog on screen never holds a
// close or a quit back: it is cancelled first (dialogs.hpp). Navigation is held to app://localhost
// and no other window is ever opened by the page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/app_handle.hpp"
#include "common/result.hpp"
#include "desktop/shell/page_wire.hpp"
#include "desktop/shell/static_files.hpp"

namespace desktop::shell {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Rodazavur Adure - Personal Memory Engine";
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 960;
inline constexpr int kWindowMinHeight = 720;

struct ShellOptions {
  // What app://localhost serves.
  const StaticFiles* files = &ui_files();
  // Commands that are not the shell's own; unset rejects them as unknown.
  InvokeHandler invoke;
  // The connector port the page's content security policy allows.
  std::function<std::uint16_t()> connector_port;
  // The start-at-login entry's arguments.
  std::vector<std::string> autostart_args{"--minimized"};
  // The application ended: window "main" closed after quit(), or quit()
  // without a window.
  std::function<void()> on_exit;
};

enum class TrayEvent { LeftClick, RightClick, DoubleClick, MenuItem };

// Set only by the tray's "Quit" and never reset; while it is false the close
// of window "main" only hides it.
inline std::atomic<bool> QUITTING{false};

class Shell {
 public:
  // Fails when GTK cannot start (no display).
  static common::Result<std::unique_ptr<Shell>, std::string> create(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  // Replaces the handler of the commands that are not the shell's own.
  void set_invoke_handler(InvokeHandler invoke) { options_.invoke = std::move(invoke); }
  Shell& operator=(const Shell&) = delete;

  // Creates window "main" hidden, loads the page and shows the window when
  // `show`. A second call only shows it when asked.
  common::Result<void, std::string> open_main_window(bool show);
  GtkWindow* main_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  bool main_window_visible() const;
  void show_main_window();  // shows and gives it the keyboard focus
  void hide_main_window();

  // The tray with its menu ("toggle", separator, "quit"). Without a tray
  // host on the session bus it is simply not seen.
  void install_tray();
  void handle_system_tray_event(TrayEvent event, std::string_view item_id = {});
  // The tray's "Quit": the close of window "main" then proceeds.
  void quit();

  // The desktop's yes/no question before a destructive action: title and
  // message, kind information, buttons Yes and No, modal to window "main".
  // Blocks the calling thread until answered; true only for Yes. On the main
  // thread itself it cannot wait and answers false. The shell must outlive
  // the call.
  bool confirm_blocking(const std::string& title, const std::string& message);

  // Events for the page ("ingestion-status", ...); usable from any thread.
  // Before a page is loaded, or after the window has gone, they are dropped.
  common::AppHandle app_handle() const;

  // One message posted by the page at `page_uri`; messages from any other
  // origin are ignored.
  void handle_page_message(std::string_view page_uri, std::string_view text);

 private:
  struct PageLink;
  explicit Shell(ShellOptions options);
  void run_own_command(const PageMessage& message, Responder respond);
  Responder responder_for(std::uint64_t id);
  void on_window_destroyed();

  ShellOptions options_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GObject* tray_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  std::shared_ptr<PageLink> link_;
  std::thread::id main_thread_ = std::this_thread::get_id();  // where the shell was made

  friend struct ShellCallbacks;
};

}  // namespace desktop::shell
