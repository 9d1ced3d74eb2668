/*
 * Runs the main window, its web view and the tray, and carries messages between the page and the
 * commands. A posted message passes the origin check and the parser in handle_page_message, then
 * goes with a Responder to run_own_command or to the invoke handler; the reply comes back as a
 * script run through PageLink on the main thread. File requests take another path:
 * serve_app_request reads the process-wide SchemeSource, which create fills and the destructor
 * empties. QUITTING decides what a close does: while false the window is hidden, once true it is
 * destroyed and on_exit follows.
 */
#include "desktop/shell/shell.hpp"

#include <libsoup/soup.h>

#include <future>
#include <thread>
#include <utility>

#include "common/app_info.hpp"
#include "common/log.hpp"
#include "desktop/shell/autostart.hpp"
#include "desktop/shell/content_policy.hpp"
#include "desktop/shell/dialogs.hpp"
#include "desktop/shell/driver_script.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/shell/scheme_response.hpp"
#include "desktop/shell/tray.hpp"

namespace desktop::shell {

// What replies and events reach: the web view while it lives (a weak
// reference, read on the main thread) and the count of page loads, so a reply
// for a page that has since been reloaded is not handed to the new page.
struct Shell::PageLink {
  // GLib tracks a weak reference by its address, so a PageLink has to stay where it was built; it
  // is made once and shared by pointer.
  GWeakRef view;
  std::uint64_t generation = 0;  // main thread only

  PageLink() { g_weak_ref_init(&view, nullptr); }
  ~PageLink() { g_weak_ref_clear(&view); }

  // The view while it shows a page of the app, with a reference, or null.
  WebKitWebView* app_view() {
    // The weak reference hands out a strong one, so a view that is not on an app page is released
    // here, and a returned view must be released by the caller.
    auto* held = static_cast<WebKitWebView*>(g_weak_ref_get(&view));
    // The URI is null before anything is loaded, and a string_view must not be built from null,
    // hence the empty string.
    if (held && !is_app_page(webkit_web_view_get_uri(held) ? webkit_web_view_get_uri(held) : "")) {
      g_object_unref(held);
      return nullptr;
    }
    return held;
  }

  void run_script(const std::string& script) {
    if (WebKitWebView* held = app_view()) {
      // The length -1 marks the script as null-terminated. No callback is given, so the script's
      // result and its errors are dropped.
      webkit_web_view_evaluate_javascript(held, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      g_object_unref(held);
    }
  }
};

namespace {

// The serving side of app://localhost: one process-wide registration on the
// default web context, reading the live shell's files and port.
struct SchemeSource {
  const StaticFiles* files = nullptr;
  std::function<std::uint16_t()> port;
};
// A function-local static, because the scheme registration cannot be taken back and outlives any
// one Shell; the handler needs an object that is still there afterwards.
SchemeSource& scheme_source() {
  static SchemeSource source;
  return source;
}

// Without a live shell the file table is the empty one, so a late request ends in the not-found
// error instead of reading a destroyed shell's options.
void serve_app_request(WebKitURISchemeRequest* request, gpointer) {
  const SchemeSource& source = scheme_source();
  const std::uint16_t port = source.port ? source.port() : common::kDefaultMcpPort;
  static const StaticFiles kNothing{};
  SchemeResponse answer = respond_to_app_uri(source.files ? *source.files : kNothing,
                                             webkit_uri_scheme_request_get_uri(request), port);
  if (answer.status != 200) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.body.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes borrow this string's buffer instead of copying it. The string therefore lives on the
  // heap and is deleted when the last reference to the bytes goes; the stream holds its own
  // reference, so the unrefs at the end do not cut off a body still being read.
  auto* owned = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             +[](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void register_app_scheme() {
  // WebKit accepts a scheme once per context, so a later Shell in the same process reuses the
  // first registration and only swaps the SchemeSource.
  static bool registered = false;
  if (registered) return;
  registered = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure origin of its own whose module scripts load like same-origin
  // files.
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  webkit_web_context_register_uri_scheme(context, "app", serve_app_request, nullptr, nullptr);
}

GdkPixbuf* window_icon() {
  const StaticFile* file = shell_assets().find("/window-icon.png");
  if (!file) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* icon = nullptr;
  // The image is complete only after a successful close, so it is fetched after both calls.
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file->data.data()), file->data.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf; this extra reference keeps it alive past the loader's unref and
    // passes to the caller.
    if (icon) g_object_ref(icon);
  } else {
    // A loader must be closed before its last reference goes. Closing one that is already closed
    // does nothing.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

}  // namespace

// The GTK and WebKit signal handlers, with access to the shell.
struct ShellCallbacks {
  // Every event of the display passes here first. A modal dialog's grab makes
  // GTK drop the close of window "main" unseen; the dialogs are closed first,
  // so the close then reaches the window and does what it always does.
  static void on_display_event(GdkEvent* event, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (event->type == GDK_DELETE && shell->window_ && dialogs_open() &&
        event->any.window == gtk_widget_get_window(GTK_WIDGET(shell->window_)))
      cancel_open_dialogs();
    // Installing an event handler replaces GTK's own, so each event must still be passed on here
    // or no widget would react or draw.
    gtk_main_do_event(event);
  }

  // TRUE stops GTK's default, which would destroy the window; the page thus keeps running while
  // hidden. FALSE lets the destruction go on, which leads to on_destroy.
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    if (QUITTING.load()) return FALSE;  // the close proceeds
    gtk_widget_hide(widget);
    return TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) { static_cast<Shell*>(data)->on_window_destroyed(); }

  // Returning TRUE tells WebKit that the decision has been made here, so each such branch must
  // first call use or ignore. A navigation without a URI is refused like a foreign one.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_app_page(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        common::log_error("Refused to leave the app for another page");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    return FALSE;  // responses: the default
  }

  // A null return tells WebKit that no new view will be made.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // Commit is the moment the new page replaces the old one. A request taken at generation 1 and
    // answered after a reload carries 1 against 2, and its reply is dropped.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(data)->link_->generation++;
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_FINISHED && uri && is_app_page(uri)) run_driver_script_once(view);
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Anything but a string is dropped without a reply, as there is no id to answer.
    if (!shell->view_ || !jsc_value_is_string(value)) return;
    const char* uri = webkit_web_view_get_uri(shell->view_);
    // The string is a fresh allocation. handle_page_message receives only a view of it, so it is
    // freed after that call returns.
    gchar* text = jsc_value_to_string(value);
    shell->handle_page_message(uri ? uri : "", text ? text : "");
    g_free(text);
  }
};

Shell::Shell(ShellOptions options) : options_(std::move(options)), link_(std::make_shared<PageLink>()) {}

common::Result<std::unique_ptr<Shell>, std::string> Shell::create(ShellOptions options) {
  // Unlike gtk_init, this check returns FALSE without a display instead of ending the process,
  // which lets the failure be reported as an error.
  if (!gtk_init_check(nullptr, nullptr))
    return common::Err(std::string(
        "cannot open the display: the desktop window needs a graphical session (DISPLAY or WAYLAND_DISPLAY)"));
  // The native dialogs (questions, file choosers) are drawn in the theme's
  // dark variant, as the page is, rather than light over it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Shell> shell(new Shell(std::move(options)));
  // The pointer is borrowed: the file table must outlive the shell. Both fields are set before the
  // scheme is registered and any page is loaded.
  scheme_source().files = shell->options_.files;
  scheme_source().port = shell->options_.connector_port;
  register_app_scheme();
  // The raw pointer stays valid when the unique_ptr is moved, since the Shell itself does not
  // move; the destructor replaces this handler.
  gdk_event_handler_set(ShellCallbacks::on_display_event, shell.get(), nullptr);
  return shell;
}

// Everything that holds a raw pointer to this shell is detached before the members go. The signals
// are disconnected ahead of gtk_widget_destroy, otherwise its "destroy" signal would enter
// on_window_destroyed and could call on_exit during destruction.
Shell::~Shell() {
  gdk_event_handler_set(+[](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (view_)
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  destroy_tray(tray_, tray_menu_);
  // The scheme handler stays registered, so it must not keep the table pointer or a port function
  // whose captures may end with the shell.
  scheme_source().files = nullptr;
  scheme_source().port = nullptr;
}

common::Result<void, std::string> Shell::open_main_window(bool show) {
  if (!window_) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return common::Err(std::string("the main window could not be created"));
    window_ = GTK_WINDOW(window);
    gtk_widget_set_name(window, std::string(kMainWindowLabel).c_str());
    gtk_window_set_title(window_, std::string(kWindowTitle).c_str());
    gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
    GdkGeometry limits{};
    limits.min_width = kWindowMinWidth;
    limits.min_height = kWindowMinHeight;
    // This sets only the lower bound; the default size set above decides the first size.
    gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, TRUE);
    if (GdkPixbuf* icon = window_icon()) {
      gtk_window_set_icon(window_, icon);
      g_object_unref(icon);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The handler is connected before the name is registered, so no message can arrive without a
    // receiver. The part after "::" limits the signal to this one name.
    g_signal_connect(content, ("script-message-received::" + std::string(kMessageHandlerName)).c_str(),
                     G_CALLBACK(ShellCallbacks::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content, std::string(kMessageHandlerName).c_str());
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    g_object_unref(content);  // the view holds it
    view_ = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // From here on replies and events can find the view; before this, app_view gives null and they
    // are dropped.
    g_weak_ref_set(&link_->view, view_);

    // The handlers are connected before the load below, so the first navigation is also checked
    // and counted.
    g_signal_connect(view, "decide-policy", G_CALLBACK(ShellCallbacks::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(ShellCallbacks::on_create), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(ShellCallbacks::on_load_changed), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(ShellCallbacks::on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(ShellCallbacks::on_destroy), this);

    gtk_container_add(GTK_CONTAINER(window), view);
    // The view is shown while its window stays hidden, so showing the window later is enough to
    // show the page.
    gtk_widget_show(view);
    webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + "/index.html").c_str());
  }
  if (show) show_main_window();
  return {};
}

bool Shell::main_window_visible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }

void Shell::show_main_window() {
  if (!window_) return;
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void Shell::hide_main_window() {
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}

// A second call changes nothing. The menu's callback captures this shell, and the destructor
// releases the tray.
void Shell::install_tray() {
  if (tray_) return;
  auto made = make_tray([this](std::string_view item_id) { handle_system_tray_event(TrayEvent::MenuItem, item_id); });
  tray_ = made.indicator;
  tray_menu_ = made.menu;
}

// A left click and the toggle item do the same. Right clicks, double clicks and unknown item ids
// fall through without effect.
void Shell::handle_system_tray_event(TrayEvent event, std::string_view item_id) {
  const bool toggle = event == TrayEvent::LeftClick || (event == TrayEvent::MenuItem && item_id == kTrayToggleId);
  if (toggle) {
    if (!window_) return;
    if (main_window_visible()) hide_main_window();
    else show_main_window();
    return;
  }
  if (event == TrayEvent::MenuItem && item_id == kTrayQuitId) quit();
}

void Shell::quit() {
  // Set before the close is requested, because on_delete reads it; with the old value the window
  // would only hide and on_exit would not be reached.
  QUITTING.store(true);
  if (window_) {
    // An open question would hold the close back; it is answered "No" first.
    cancel_open_dialogs();
    // A window never shown (a --minimized start) is not realized, and a
    // close request to it would go nowhere.
    if (gtk_widget_get_realized(GTK_WIDGET(window_))) gtk_window_close(window_);
    else gtk_widget_destroy(GTK_WIDGET(window_));
    return;
  }
  if (options_.on_exit) options_.on_exit();
}

// The widgets are going away, so both pointers are cleared and later show, hide or toggle calls do
// nothing. If the window is destroyed without quit(), on_exit is not called.
void Shell::on_window_destroyed() {
  window_ = nullptr;
  view_ = nullptr;
  if (QUITTING.load() && options_.on_exit) options_.on_exit();
}

// The calling thread sleeps on a future while the main loop shows the dialog, so that loop has to
// be running for an answer to come.
bool Shell::confirm_blocking(const std::string& title, const std::string& message) {
  if (std::this_thread::get_id() == main_thread_) return false;  // it would wait for itself
  // The promise cannot be copied, but the callbacks may be stored in copyable function objects, so
  // it is shared. It takes one answer; a second set_value would throw.
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> answered = answer->get_future();
  run_on_main_thread([this, title, message, answer] {
    AskDialogOptions options;
    options.title = title;
    options.message = message;
    options.kind = GTK_MESSAGE_INFO;
    options.ok_label = "_Yes";
    options.cancel_label = "_No";
    show_ask_dialog(window_, options, [answer](bool yes) { answer->set_value(yes); });
  });
  return answered.get();
}

// The emitter holds a weak link and not the shell, so a copy may outlive it: the lock then fails
// and the event is dropped. The script text is built on the calling thread, and only its run is
// moved to the main thread. No generation is compared, so an event reaches whichever app page is
// shown when it runs.
common::AppHandle Shell::app_handle() const {
  std::weak_ptr<PageLink> link = link_;
  return common::AppHandle([link](std::string_view event, const common::Json& payload) {
    std::string script = event_script(event, payload);
    run_on_main_thread([link, script = std::move(script)] {
      if (auto held = link.lock()) held->run_script(script);
    });
  });
}

// Must be called on the main thread, where the generation may be read; the returned function
// compares it there again.
Responder Shell::responder_for(std::uint64_t id) {
  // Copies of the responder share this flag. The first exchange returns false and goes on; each
  // later one returns true and stops, also when two threads answer at once.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<PageLink> link = link_;
  const std::uint64_t generation = link_->generation;
  return [link, id, generation, answered](bool ok, common::Json value) {
    if (answered->exchange(true)) return;  // one reply per id
    std::string script = settle_script(id, ok, value);
    run_on_main_thread([link, generation, script = std::move(script)] {
      auto held = link.lock();
      if (held && held->generation == generation) held->run_script(script);
    });
  };
}

// Runs from origin check to dispatch. A parse error with id 0 can only be logged, while one with
// an id is sent back as a rejection so the page's call does not stay open.
void Shell::handle_page_message(std::string_view page_uri, std::string_view text) {
  if (!is_app_page(page_uri)) {
    common::log_error("Ignored a message from a page outside the app");
    return;
  }
  auto message = parse_page_message(text);
  if (!message) {
    if (message.error().id == 0) {
      common::log_error("Ignored a malformed message from the page: {}", message.error().text);
      return;
    }
    responder_for(message.error().id)(false, message.error().text);
    return;
  }
  Responder respond = responder_for(message->id);
  // The whole prefix is reserved: an unknown "shell.x" is rejected by run_own_command and does not
  // reach the invoke handler.
  if (message->cmd.starts_with("shell.")) {
    run_own_command(*message, std::move(respond));
    return;
  }
  if (!options_.invoke) {
    respond(false, "command " + message->cmd + " not found");
    return;
  }
  // The command name is passed by reference to a local message, so a handler that answers later
  // has to copy it; args and respond are moved over to it.
  options_.invoke(message->cmd, std::move(message->args), std::move(respond));
}

// Arguments are decoded before a dialog opens, so bad ones are rejected without showing anything.
void Shell::run_own_command(const PageMessage& message, Responder respond) {
  const std::string& cmd = message.cmd;
  // Captures by reference and is valid only during this call. The dialog callbacks copy respond
  // instead, because they can run after this function has returned.
  const auto reject_with = [&](std::string text) { respond(false, std::move(text)); };
  if (cmd == "shell.app.version") {
    respond(true, std::string(common::kVersion));
  } else if (cmd == "shell.dialog.open") {
    auto options = decode_open_options(message.args, cmd);
    if (!options) return reject_with(std::move(options).error());
    show_open_dialog(window_, *options, [respond](common::Json answer) { respond(true, std::move(answer)); });
  } else if (cmd == "shell.dialog.save") {
    auto options = decode_save_options(message.args, cmd);
    if (!options) return reject_with(std::move(options).error());
    show_save_dialog(window_, *options, [respond](common::Json answer) { respond(true, std::move(answer)); });
  } else if (cmd == "shell.dialog.ask") {
    auto options = decode_ask_options(message.args, cmd);
    if (!options) return reject_with(std::move(options).error());
    show_ask_dialog(window_, *options, [respond](bool yes) { respond(true, yes); });
  } else if (cmd == "shell.autostart.enable") {
    auto done = enable_autostart(options_.autostart_args);
    if (!done) return reject_with(std::move(done).error());
    // The null pointer becomes JSON null, the result of a command with nothing to return.
    respond(true, nullptr);
  } else if (cmd == "shell.autostart.disable") {
    auto done = disable_autostart();
    if (!done) return reject_with(std::move(done).error());
    respond(true, nullptr);
  } else if (cmd == "shell.autostart.isEnabled") {
    respond(true, autostart_enabled());
  } else {
    reject_with("command " + cmd + " not found");
  }
}

}  // namespace desktop::shell
