// The desktop shell in a real window under Xvfb with a private D-Bus session:
// window "main", the page served from app://, the page's invoke and its one
// reply, events, the navigation lock, the shell's own commands and dialogs,
// and start at login.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/app_info.hpp"
#include "desktop/bridge.hpp"
#include "desktop/shell/autostart.hpp"
#include "desktop/shell/bridge_invoke.hpp"
#include "desktop/shell/content_policy.hpp"
#include "desktop/shell/scheme_response.hpp"
#include "desktop/shell/shell.hpp"
#include "shell_session.hpp"

namespace desktop::shell {
namespace {

using common::Json;
using namespace std::chrono_literals;

// One command as the invoke handler received it, with the arguments already parsed.
struct Invocation {
  std::string cmd;
  Json args;
};

// One graphical session serves the whole suite, while each test makes its own shell. The test runs
// on the main thread and GTK and WebKit work only while it pumps the main loop, so every wait goes
// through pump_until; a plain blocking wait would stop the very thing waited for.
class ShellTest : public ::testing::Test {
 protected:
#if defined(__SANITIZE_ADDRESS__)
  // Mesa's start-up, reached by GDK and WebKit when the window is made,
  // deadlocks on its own lock in an instrumented process; the window is
  // tested in the plain build.
  static constexpr bool kWindowsRun = false;
#else
  static constexpr bool kWindowsRun = true;
#endif
  // Runs before the first test, because the session sets the display and the folders in the
  // environment and GTK has to find them there when it starts.
  static void SetUpTestSuite() {
    if (kWindowsRun) session_ = new shell_test::Session();
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  // The skip must come first: under the sanitizers session_ is null and the next line would
  // dereference it. A skip or a failed assertion here keeps the test body from running.
  void SetUp() override {
    if (!kWindowsRun) GTEST_SKIP() << "no window under the sanitizers";
    ASSERT_TRUE(session_->ok()) << session_->error();
  }
  // The shell holds callbacks that use this fixture, so it has to go while the fields they touch
  // still exist.
  void TearDown() override { shell_.reset(); }

  // A shell on the stand-in page whose commands go to `invoke`, or are
  // recorded and answered {"answered": cmd} from another thread.
  Shell& make_shell(InvokeHandler invoke = {}) {
    ShellOptions options;
    options.files = &placeholder_files();
    // Deliberately not 3001, so that the policy checks can tell the configured port from a fixed
    // one.
    options.connector_port = [] { return std::uint16_t{3101}; };
    options.on_exit = [this] { exited_ = true; };
    options.invoke = invoke ? std::move(invoke) : [this](const std::string& cmd, Json args, Responder respond) {
      {
        // Guards the list, since handlers may run while another thread reads it. The inner block
        // releases the lock before the answer is given.
        std::lock_guard lock(mutex_);
        invocations_.push_back({cmd, args});
      }
      // Answers after the handler has returned, hence the copies of cmd and respond. It shows that
      // a responder may be called from a thread other than the main one.
      std::thread([cmd, respond] { respond(true, Json{{"answered", cmd}}); }).detach();
    };
    auto made = Shell::create(std::move(options));
    EXPECT_TRUE(made) << (made ? "" : made.error());
    shell_ = std::move(*made);
    return *shell_;
  }

  // Opens the window and waits for the stand-in page's first answer.
  void open_and_wait_for_page(bool show) {
    ASSERT_TRUE(shell_->open_main_window(show));
    // rfind with position 0 tests the beginning only. Any other text in the element means the
    // page's first call has not settled yet, and an error counts as settled too.
    ASSERT_TRUE(shell_test::pump_until([&] { return reply_text().rfind("ok ", 0) == 0 || reply_text().rfind("error", 0) == 0; }))
        << "the page never settled its first invocation";
  }

  // Gives an empty text while there is no web view or no such element, so it can be polled from
  // the moment the window opens.
  std::string reply_text() {
    if (!shell_->web_view()) return "";
    return shell_test::eval_text(shell_->web_view(), "document.getElementById('reply')?.textContent ?? ''")
        .value_or("");
  }

  // Invokes `cmd` from the page and waits for its settlement:
  // "ok <json>" or "error <json>".
  std::string page_invoke(const std::string& cmd, const Json& args) {
    // The old result is cleared first, or the answer to an earlier call would be taken for this
    // one. The script ends in 'started' so that it returns at once instead of handing back the
    // promise, and dump() turns the command into a quoted script string.
    const std::string start = "window.__done = undefined; window.__placeholderInvoke(" + Json(cmd).dump() + ", " +
                              args.dump() +
                              ").then(v => { window.__done = 'ok ' + JSON.stringify(v); }, "
                              "e => { window.__done = 'error ' + JSON.stringify(e); }); 'started'";
    EXPECT_EQ(shell_test::eval_text(shell_->web_view(), start).value_or(""), "started");
    std::string done;
    // If the time runs out the text stays empty, which then fails the caller's comparison.
    shell_test::pump_until([&] {
      done = shell_test::eval_text(shell_->web_view(), "window.__done ?? ''").value_or("");
      return !done.empty();
    });
    return done;
  }

  // Returns a copy made under the lock, so callers can look through it while further commands
  // arrive.
  std::vector<Invocation> invocations() {
    std::lock_guard lock(mutex_);
    return invocations_;
  }

  static shell_test::Session* session_;
  std::unique_ptr<Shell> shell_;
  // Set by the shell's exit callback; tests wait for it by pumping.
  bool exited_ = false;
  std::mutex mutex_;
  std::vector<Invocation> invocations_;
};

shell_test::Session* ShellTest::session_ = nullptr;

// Writes the window as it is drawn, for a person to look at after the run.
void save_screenshot(GtkWindow* window, const std::string& name) {
  // Null as long as the window has not been realized; there is nothing to draw then.
  GdkWindow* drawn = gtk_widget_get_window(GTK_WIDGET(window));
  if (!drawn) return;
  GdkPixbuf* picture =
      gdk_pixbuf_get_from_window(drawn, 0, 0, gdk_window_get_width(drawn), gdk_window_get_height(drawn));
  if (!picture) return;
  const std::string path = std::string(RA_BINARY_DIR) + "/tests/" + name + ".png";
  // The result is ignored on purpose: a picture that cannot be written fails no test. The last
  // nullptr ends the list of save options.
  gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
}

// The toplevel of the given type other than the main window, once shown.
GtkWidget* shown_dialog(GType type) {
  // Stays null when no such dialog shows up within the default limit of pump_until, so callers
  // check it before use. The widget is borrowed and must not be released by the caller.
  GtkWidget* found = nullptr;
  shell_test::pump_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* item = all; item; item = item->next)
      if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
        found = GTK_WIDGET(item->data);
    // Only the list belongs to the caller here, not the windows in it.
    g_list_free(all);
    return found != nullptr;
  });
  return found;
}

TEST_F(ShellTest, WindowStartsHiddenTogglesFromTheTrayAndCloseOnlyHidesUntilQuit) {
  Shell& shell = make_shell();
  shell.install_tray();
  open_and_wait_for_page(/*show=*/false);  // --minimized
  GtkWindow* window = shell.main_window();
  EXPECT_FALSE(shell.main_window_visible());
  EXPECT_STREQ(gtk_window_get_title(window), "Rodazavur Adure - Personal Memory Engine");
  EXPECT_TRUE(gtk_window_get_resizable(window));
  EXPECT_NE(gtk_window_get_icon(window), nullptr);

  // Right and double clicks do nothing; the toggle item shows it.
  shell.handle_system_tray_event(TrayEvent::RightClick);
  shell.handle_system_tray_event(TrayEvent::DoubleClick);
  shell.handle_system_tray_event(TrayEvent::MenuItem, "unknown");
  EXPECT_FALSE(shell.main_window_visible());
  shell.handle_system_tray_event(TrayEvent::MenuItem, "toggle");
  // Showing is a request to the display; the window is mapped only after later events have been
  // handled.
  ASSERT_TRUE(shell_test::pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  int width = 0, height = 0;
  // The size settles through events as well, so it is read again in each round instead of once.
  ASSERT_TRUE(shell_test::pump_until([&] {
    gtk_window_get_size(window, &width, &height);
    return width == 1200 && height == 800;
  })) << width << "x" << height;
  // Gives the page time to be painted before the picture is taken.
  shell_test::pump_for(300ms);
  save_screenshot(window, "shell_main_window");

  // Asking for a smaller size than the minimum gives the minimum.
  gtk_window_resize(window, 400, 300);
  ASSERT_TRUE(shell_test::pump_until([&] {
    gtk_window_get_size(window, &width, &height);
    return width == 960 && height == 720;
  })) << width << "x" << height;

  // The close button hides; the window and the process stay.
  gtk_window_close(window);
  ASSERT_TRUE(shell_test::pump_until([&] { return !shell.main_window_visible(); }));
  // The same window object as before: it was hidden, not destroyed and made again.
  EXPECT_EQ(shell.main_window(), window);
  EXPECT_FALSE(exited_);
  // A left click shows the window like the menu item does, and the toggle after it hides it, so
  // both directions are covered.
  shell.handle_system_tray_event(TrayEvent::LeftClick);
  EXPECT_TRUE(shell.main_window_visible());
  shell.handle_system_tray_event(TrayEvent::MenuItem, "toggle");
  EXPECT_FALSE(shell.main_window_visible());

  // Quit: the close now goes through and the application ends.
  shell.handle_system_tray_event(TrayEvent::MenuItem, "quit");
  ASSERT_TRUE(shell_test::pump_until([&] { return exited_; }));
  // This flag belongs to the whole program and stays set after the test. A later test that expects
  // closing to hide the window has to clear it first.
  EXPECT_TRUE(QUITTING.load());
  EXPECT_EQ(shell.main_window(), nullptr);
  // Toggling with no window left does nothing.
  shell.handle_system_tray_event(TrayEvent::MenuItem, "toggle");
}

TEST_F(ShellTest, PageInvokeReachesTheHandlerAndEveryIdSettlesOnce) {
  // Records like the default handler but chooses the answer by command, so that null, an error
  // text and a double answer can each be followed to the page.
  make_shell([this](const std::string& cmd, Json args, Responder respond) {
    {
      std::lock_guard lock(mutex_);
      invocations_.push_back({cmd, args});
    }
    std::thread([cmd, respond] {
      if (cmd == "get_debug_seed_config") {
        respond(true, nullptr);
      } else if (cmd == "fails") {
        respond(false, "it failed \u2014 \"quoted\"");
      } else {
        // U+2028 and "</script>" are both texts that can break a script when pasted into it
        // unescaped; the page must receive them unchanged.
        respond(true, Json{{"cmd", cmd}, {"text", "line\u2028two </script>"}});
        respond(false, "a second answer for the same id");  // never reaches the page
      }
    }).detach();
  });
  open_and_wait_for_page(/*show=*/true);
  EXPECT_EQ(reply_text(), "ok null");
  // Protects the access to element 0 in the next lines.
  ASSERT_FALSE(invocations().empty());
  EXPECT_EQ(invocations()[0].cmd, "get_debug_seed_config");
  EXPECT_EQ(invocations()[0].args, Json::object());

  EXPECT_EQ(page_invoke("search_memory", {{"query", "x"}}),
            "ok {\"cmd\":\"search_memory\",\"text\":\"line\u2028two </script>\"}");
  EXPECT_EQ(invocations().back().args, (Json{{"query", "x"}}));
  EXPECT_EQ(page_invoke("fails", Json::object()), "error \"it failed \u2014 \\\"quoted\\\"\"");
  // Leaves time for a stray second answer to arrive before the settled value is read again.
  shell_test::pump_for(200ms);
  EXPECT_EQ(shell_test::eval_text(shell_->web_view(), "window.__done").value_or(""),
            "error \"it failed \u2014 \\\"quoted\\\"\"");

  // A message that names no args is invoked with an empty object; one whose
  // args are not an object is rejected by the shell itself.
  const std::size_t before = invocations().size();
  // Posts raw messages past the page's own helper, which is the way to leave out args or send a
  // list as args.
  shell_test::eval_text(shell_->web_view(),
                        "window.webkit.messageHandlers.rodazavur.postMessage(JSON.stringify({id: 900, cmd: 'a'})); "
                        "window.webkit.messageHandlers.rodazavur.postMessage(JSON.stringify({id: 901, cmd: 'b', "
                        "args: [1]})); 'sent'");
  ASSERT_TRUE(shell_test::pump_until([&] { return invocations().size() > before; }));
  // The first message is known to have arrived; the extra time would let the second one show up if
  // it were passed on. The count must then be exactly one higher.
  shell_test::pump_for(200ms);
  ASSERT_EQ(invocations().size(), before + 1);
  EXPECT_EQ(invocations().back().cmd, "a");
  EXPECT_EQ(invocations().back().args, Json::object());

  // Every app:// response carries the content security policy for the
  // configured port, and the page's meta element holds it too.
  shell_test::eval_text(shell_->web_view(),
                        "window.__policy = undefined; fetch('/placeholder.js').then(r => { window.__policy = "
                        "r.headers.get('Content-Security-Policy'); }, e => { window.__policy = 'failed ' + e; }); 'x'");
  std::string policy;
  ASSERT_TRUE(shell_test::pump_until([&] {
    policy = shell_test::eval_text(shell_->web_view(), "window.__policy ?? ''").value_or("");
    return !policy.empty();
  }));
  // 3101 is the port make_shell configures. The header and the meta element are each compared with
  // the policy for that same port.
  EXPECT_EQ(policy, content_security_policy(3101));
  EXPECT_EQ(shell_test::eval_text(shell_->web_view(),
                                  "document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]').content")
                .value_or(""),
            content_security_policy(3101));
}

TEST_F(ShellTest, PageCommandsGoThroughTheBridge) {
  boost::asio::thread_pool runtime(2);
  desktop::Host host;
  // The paths need not exist, since none of the bodies called here opens them.
  host.context = common::make_app_context(common::AppContext{"/nowhere/memory.db", "/nowhere", 3001});
  host.runtime = runtime.get_executor();
  host.bodies["get_ingested_files"] = [](const desktop::Args&, const desktop::CallEnv&) -> desktop::Reply {
    return Json::array({"notes/a.md"});
  };
  host.bodies["get_active_watch_path"] = [](const desktop::Args&, const desktop::CallEnv&) -> desktop::Reply {
    return common::Err(std::string("no vault yet"));
  };
  Shell& shell = make_shell();
  // Replaces the recording handler before the window opens, so even the page's first call goes
  // through the bridge. It can only be set now because it needs the handle of a shell that already
  // exists.
  shell.set_invoke_handler(
      bridge_invoke_handler(std::make_shared<const desktop::Bridge>(std::move(host)), shell.app_handle()));
  open_and_wait_for_page(/*show=*/false);
  EXPECT_EQ(reply_text(), "ok null");  // the stand-in page's get_debug_seed_config
  EXPECT_EQ(page_invoke("get_ingested_files", Json::object()), "ok [\"notes/a.md\"]");
  EXPECT_EQ(page_invoke("get_active_watch_path", Json::object()), "error \"no vault yet\"");
  // Command names are matched with their letter case, so a capital G makes an unknown command.
  EXPECT_EQ(page_invoke("Get_ingested_files", Json::object()), "error \"command Get_ingested_files not found\"");
  // No body is set for this command, yet the missing key is what gets reported: arguments are
  // checked before a body is looked for.
  EXPECT_EQ(page_invoke("list_chat_messages", Json::object()),
            "error \"invalid args `limit` for command `list_chat_messages`: command list_chat_messages missing "
            "required key limit\"");
  // Waits for the work still in the pool before the test's local objects go away.
  runtime.join();
}

TEST_F(ShellTest, DestructiveActionsAskYesOrNoAndWaitForTheAnswer) {
  Shell& shell = make_shell();
  open_and_wait_for_page(/*show=*/true);
  // On the main thread the wait would block the loop that delivers the answer, so it returns false
  // at once instead of asking.
  EXPECT_FALSE(shell.confirm_blocking("Clear database?", "on the main thread nobody could answer"));
  for (const gint response : {GTK_RESPONSE_YES, GTK_RESPONSE_NO, GTK_RESPONSE_DELETE_EVENT}) {
    // confirm_blocking waits for the answer, so it needs a thread of its own while this one keeps
    // the loop running for the dialog.
    std::future<bool> answer = std::async(std::launch::async, [&shell] {
      return shell.confirm_blocking("Restore database?", "The current database is set aside.");
    });
    GtkWidget* dialog = shown_dialog(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Restore database?");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), shell.main_window());
    GtkWidget* yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    GtkWidget* no = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(yes && no);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(yes)), "_Yes");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(no)), "_No");
    // The dialog's own Yes button carries the OK response, hence the translation. NO and
    // DELETE_EVENT are sent as they are, and both must count as a refusal.
    gtk_dialog_response(GTK_DIALOG(dialog), response == GTK_RESPONSE_YES ? GTK_RESPONSE_OK : response);
    // Asks with a zero wait between rounds of the loop. Calling get() right away would stop the
    // loop and the answer would never come.
    ASSERT_TRUE(shell_test::pump_until(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), response == GTK_RESPONSE_YES);
  }
}

TEST_F(ShellTest, BuiltInterfaceLoadsUnderItsPolicy) {
  if (ui_files_are_placeholder()) GTEST_SKIP() << "the web interface was not built before this program";
  ShellOptions options;
  options.connector_port = [] { return std::uint16_t{3001}; };
  // Nothing is configured yet: every command answers null.
  options.invoke = [](const std::string&, Json, Responder respond) { respond(true, nullptr); };
  auto made = Shell::create(std::move(options));
  ASSERT_TRUE(made);
  shell_ = std::move(*made);
  ASSERT_TRUE(shell_->open_main_window(true));
  std::string rendered;
  ASSERT_TRUE(shell_test::pump_until([&] {
    // The root element is empty until the interface's script has run. If the policy blocked that
    // script, the count would stay 0 and the wait would run out.
    rendered = shell_test::eval_text(shell_->web_view(), "String(document.getElementById('root')?.childElementCount ?? 0)")
                   .value_or("0");
    return rendered != "0";
  })) << "the interface's script did not render";
  shell_test::pump_for(1500ms);
  save_screenshot(shell_->main_window(), "shell_interface");
}

TEST_F(ShellTest, EventsFromAnyThreadReachThePage) {
  Shell& shell = make_shell();
  open_and_wait_for_page(/*show=*/false);
  // A copy of this handle goes into the thread; emitting needs neither the shell object nor the
  // main thread.
  common::AppHandle handle = shell.app_handle();
  std::thread([handle] {
    handle.emit("ingestion-status", Json{{"file", "a.md"}, {"state", "done"}});
    handle.emit("vault-data-changed", nullptr);
  }).join();
  std::string events;
  ASSERT_TRUE(shell_test::pump_until([&] {
    events = shell_test::eval_text(shell_->web_view(),
                                   "[...document.querySelectorAll('#events li')].map(li => li.textContent).join('|')")
                 .value_or("");
    // The second event is waited for, so that the comparison below can check both events and their
    // order.
    return events.find("vault-data-changed") != std::string::npos;
  })) << events;
  EXPECT_EQ(events, "ingestion-status {\"file\":\"a.md\",\"state\":\"done\"}|vault-data-changed null");
}

TEST_F(ShellTest, MessagesFromPagesOutsideTheAppAreIgnored) {
  // No window is opened: the messages are handed straight to the shell, so the address of the
  // sending page can be chosen freely.
  make_shell();
  const struct {
    const char* uri;
    bool accepted;
  } cases[] = {
      {"app://localhost/index.html", true},
      {"app://localhost", true},
      {"http://127.0.0.1:3001/index.html", false},
      {"https://localhost/index.html", false},
      {"app://localhost.example.com/index.html", false},
      {"app://localhostx/", false},
      {"app://other/index.html", false},
      {"file:///index.html", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const std::size_t before = invocations().size();
    shell_->handle_page_message(c.uri, R"({"id":1,"cmd":"get_ingested_files","args":{}})");
    // Counted without pumping, since the handler is called before handle_page_message returns.
    EXPECT_EQ(invocations().size(), before + (c.accepted ? 1 : 0)) << c.uri;
  }
  // Without a positive integer id there is nothing to answer; nothing runs.
  for (const char* text : {"not json", "[]", R"({"cmd":"x"})", R"({"id":0,"cmd":"x"})", R"({"id":-3,"cmd":"x"})",
                           R"({"id":1.5,"cmd":"x"})", R"({"id":"1","cmd":"x"})", R"({"id":2,"cmd":7})"}) {
    // The texts range from no JSON at all to an id of 0, -3, 1.5 or "1". The last has a valid id
    // but a number as its command.
    const std::size_t before = invocations().size();
    shell_->handle_page_message("app://localhost/index.html", text);
    EXPECT_EQ(invocations().size(), before) << text;
  }
}

TEST_F(ShellTest, NavigationAwayAndNewWindowsAreRefused) {
  // A real server on loopback that must never be asked for anything.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  // The port stays 0 from the zeroed address, so the system picks a free one; getsockname then
  // tells which.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string outside = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  Shell& shell = make_shell();
  open_and_wait_for_page(/*show=*/true);
  // A window opened by the page would raise this count.
  const guint windows_before = g_list_length(gtk_window_list_toplevels());
  // Tries both ways to a new window, a clicked link with target _blank and window.open. The
  // navigation of the page itself follows as a separate script.
  shell_test::eval_text(shell.web_view(),
                        "const a = document.createElement('a'); a.href = '" + outside +
                            "link'; a.target = '_blank'; document.body.append(a); a.click(); "
                            "window.open('" + outside + "popup'); 'tried'");
  shell_test::eval_text(shell.web_view(), "location.href = '" + outside + "away'; 'tried'");
  // There is no event to wait for when nothing should happen, so this is a fixed span in which a
  // request would have had time to arrive.
  shell_test::pump_for(1500ms);
  EXPECT_STREQ(webkit_web_view_get_uri(shell.web_view()), "app://localhost/index.html");
  EXPECT_EQ(g_list_length(gtk_window_list_toplevels()), windows_before);
  EXPECT_EQ(shell_test::eval_text(shell.web_view(), "document.getElementById('reply') ? 'still here' : 'gone'"),
            "still here");
  // WebKit may open a connection ahead of a navigation; no request may follow.
  std::string received;
  // The system completes connections and keeps their data while nobody accepts, so looking only
  // now misses nothing. The listener does not block, and accept returns -1 once no connection is
  // left, which ends the loop.
  for (int peer; (peer = ::accept(listener, nullptr, nullptr)) >= 0; ::close(peer)) {
    ::fcntl(peer, F_SETFL, O_NONBLOCK);
    char buffer[512];
    for (ssize_t got; (got = ::read(peer, buffer, sizeof buffer)) > 0;) received.append(buffer, std::size_t(got));
  }
  ::close(listener);
  EXPECT_EQ(received, "") << "the page asked the outside server for something";
}

TEST_F(ShellTest, ShellCommandsAnswerThePage) {
  make_shell();
  open_and_wait_for_page(/*show=*/true);
  EXPECT_EQ(page_invoke("shell.app.version", Json::object()), "ok \"1.8.1\"");
  // Off at first, because the entry is looked for in the session's temporary configuration folder
  // and not in that of the person running the tests.
  EXPECT_EQ(page_invoke("shell.autostart.isEnabled", Json::object()), "ok false");
  EXPECT_EQ(page_invoke("shell.autostart.enable", Json::object()), "ok null");
  EXPECT_EQ(page_invoke("shell.autostart.isEnabled", Json::object()), "ok true");
  // The newline after the argument shows that it is the last thing on its line.
  EXPECT_NE(test_support::read_file(autostart_entry_path()).find(" --minimized\n"), std::string::npos);
  EXPECT_EQ(page_invoke("shell.autostart.disable", Json::object()), "ok null");
  EXPECT_EQ(page_invoke("shell.autostart.isEnabled", Json::object()), "ok false");
  // The default handler of make_shell would answer any command with "ok", so the error shows that
  // names beginning with "shell." are settled by the shell itself.
  EXPECT_EQ(page_invoke("shell.nope", Json::object()), "error \"command shell.nope not found\"");
  EXPECT_EQ(page_invoke("shell.dialog.ask", {{"title", "T"}}),
            "error \"invalid args `message` for command `shell.dialog.ask`: command shell.dialog.ask missing "
            "required key message\"");
  EXPECT_EQ(page_invoke("shell.dialog.ask", {{"title", "T"}, {"message", "M"}, {"kind", "fatal"}}),
            "error \"invalid args `kind` for command `shell.dialog.ask`: expected \\\"info\\\", \\\"warning\\\" or "
            "\\\"error\\\"\"");
  // rfind returns 0 only if the text begins this way; the rest of the message is left open.
  EXPECT_EQ(page_invoke("shell.dialog.open", {{"filters", "pdf"}}).rfind("error \"invalid args `filters`", 0), 0u);
}

TEST_F(ShellTest, DialogsAnswerWithTheUsersChoice) {
  make_shell();
  open_and_wait_for_page(/*show=*/true);
  // Drawn dark, as the page is, not light over it.
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  EXPECT_TRUE(dark);
  // Closing the dialog without a choice gives DELETE_EVENT and must count the same as Cancel.
  const struct {
    gint response;
    const char* settled;
  } answers[] = {{GTK_RESPONSE_OK, "ok true"}, {GTK_RESPONSE_CANCEL, "ok false"}, {GTK_RESPONSE_DELETE_EVENT, "ok false"}};
  for (const auto& answer : answers) {
    // page_invoke cannot be used here: it waits for the settlement, and that comes only after this
    // thread has answered the dialog.
    const std::string start =
        "window.__done = undefined; window.__placeholderInvoke('shell.dialog.ask', {title: 'Clear database?', "
        "message: 'Everything learned is removed.', kind: 'warning', okLabel: 'Clear database', cancelLabel: "
        "'Cancel'}).then(v => { window.__done = 'ok ' + JSON.stringify(v); }); 'started'";
    ASSERT_EQ(shell_test::eval_text(shell_->web_view(), start).value_or(""), "started");
    GtkWidget* dialog = shown_dialog(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Clear database?");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), shell_->main_window());
    GtkWidget* ok_button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    ASSERT_NE(ok_button, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok_button)), "Clear database");
    gtk_dialog_response(GTK_DIALOG(dialog), answer.response);
    std::string done;
    ASSERT_TRUE(shell_test::pump_until([&] {
      done = shell_test::eval_text(shell_->web_view(), "window.__done ?? ''").value_or("");
      return !done.empty();
    }));
    EXPECT_EQ(done, answer.settled);
  }

  // A cancelled file chooser answers null.
  const std::string open =
      "window.__done = undefined; window.__placeholderInvoke('shell.dialog.open', {directory: true, title: 'Choose "
      "your vault'}).then(v => { window.__done = 'ok ' + JSON.stringify(v); }); 'started'";
  ASSERT_EQ(shell_test::eval_text(shell_->web_view(), open).value_or(""), "started");
  GtkWidget* chooser = shown_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Choose your vault");
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  std::string done;
  ASSERT_TRUE(shell_test::pump_until([&] {
    done = shell_test::eval_text(shell_->web_view(), "window.__done ?? ''").value_or("");
    return !done.empty();
  }));
  EXPECT_EQ(done, "ok null");
}

// With "Clear database?" open, the window's close button and the tray's Quit
// are not lost: the question is answered "No" and the close or quit goes on.
TEST_F(ShellTest, AnOpenQuestionGivesWayToTheCloseButtonAndToQuit) {
  Shell& shell = make_shell();
  open_and_wait_for_page(/*show=*/true);
  QUITTING.store(false);  // an earlier test quit its shell
  GtkWindow* window = shell.main_window();
  ASSERT_TRUE(shell_test::pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  const auto ask = [&] {
    const std::string start =
        "window.__done = undefined; window.__placeholderInvoke('shell.dialog.ask', {title: 'Clear database?', "
        "message: 'Everything learned is removed.', kind: 'warning', okLabel: 'Clear database', cancelLabel: "
        "'Cancel'}).then(v => { window.__done = 'ok ' + JSON.stringify(v); }); 'started'";
    EXPECT_EQ(shell_test::eval_text(shell_->web_view(), start).value_or(""), "started");
    return shown_dialog(GTK_TYPE_MESSAGE_DIALOG);
  };
  const auto settled = [&] {
    std::string done;
    shell_test::pump_until(
        [&] {
          // After a quit there is no web view left, so that has to be checked in each round before
          // a script is run.
          done = shell_->web_view() ? shell_test::eval_text(shell_->web_view(), "window.__done ?? ''").value_or("") : "";
          return !done.empty();
        },
        10s);
    return done;
  };

  // The close button, as the window manager sends it: a delete event from the display.
  ASSERT_NE(ask(), nullptr);
  // gtk_window_close is not used here, because the event has to take the way through the display's
  // queue while the question is open.
  GdkEvent* close = gdk_event_new(GDK_DELETE);
  // The event owns a reference to its window and gdk_event_free drops it, so one has to be added
  // for it here.
  close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  // Puts a copy into the queue, which is why the original is freed right after.
  gdk_event_put(close);
  gdk_event_free(close);
  EXPECT_EQ(settled(), "ok false");
  EXPECT_TRUE(shell_test::pump_until([&] { return !shell.main_window_visible(); }, 10s)) << "the close was swallowed";
  EXPECT_FALSE(exited_);

  // The tray's Quit: the window and the application end.
  shell.show_main_window();
  // The question is asked again on the window that the close above had hidden; without showing it
  // first this part would start from a hidden window.
  ASSERT_NE(ask(), nullptr);
  shell.handle_system_tray_event(TrayEvent::MenuItem, "quit");
  EXPECT_TRUE(shell_test::pump_until([&] { return exited_; }, 10s)) << "the quit was swallowed";
  EXPECT_EQ(shell.main_window(), nullptr);
}

TEST(ShellScheme, ServesCompiledFilesWithThePolicyForTheConfiguredPort) {
  EXPECT_EQ(content_security_policy(3001),
            "default-src 'self'; connect-src 'self' http://127.0.0.1:3001 http://localhost:3001; script-src 'self'; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; font-src 'self' data:;");
  // An empty path, "/" and index.html with a query and a fragment all lead to the same page, so
  // only the path chooses the file.
  for (const char* uri : {"app://localhost/", "app://localhost", "app://localhost/index.html?x=1#/tasks"}) {
    SchemeResponse page = respond_to_app_uri(placeholder_files(), uri, 3100);
    ASSERT_EQ(page.status, 200) << uri;
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    ASSERT_FALSE(page.headers.empty());
    EXPECT_EQ(page.headers[0].first, "Content-Security-Policy");
    EXPECT_EQ(page.headers[0].second, content_security_policy(3100));
    // The policy also has to be inside the page text, so the meta element is filled in while the
    // response is made.
    EXPECT_NE(page.body.find("content=\"" + content_security_policy(3100) + "\""), std::string::npos);
  }
  SchemeResponse script = respond_to_app_uri(placeholder_files(), "app://localhost/placeholder.js", 3001);
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
  // The script comes through byte for byte as it was compiled in.
  EXPECT_EQ(script.body, placeholder_files().find("/placeholder.js")->data);
  // Another host, another scheme and a path with ".." are all answered like a missing file.
  for (const char* uri : {"app://localhost/missing.js", "app://other/index.html", "http://localhost/index.html",
                          "app://localhost/../index.html"})
    EXPECT_EQ(respond_to_app_uri(placeholder_files(), uri, 3001).status, 404) << uri;
  ASSERT_NE(shell_assets().find("/app-icon.png"), nullptr);
  ASSERT_NE(shell_assets().find("/window-icon.png"), nullptr);
}

TEST(ShellScheme, PolicyMetaIsFilledWhateverItHeldBefore) {
  const std::string policy = content_security_policy(3001);
  // P marks the place of the policy in the expected text. Names are matched in any letter case,
  // either kind of quote is kept, and a page without the policy element stays as it is.
  const struct {
    const char* html;
    const char* expected;
  } cases[] = {
      {R"(<head><META HTTP-EQUIV="Content-Security-Policy" CONTENT="x"></head>)",
       R"(<head><META HTTP-EQUIV="Content-Security-Policy" CONTENT="P"></head>)"},
      {R"(<meta charset="utf-8"><meta http-equiv='content-security-policy' content=''>)",
       R"(<meta charset="utf-8"><meta http-equiv='content-security-policy' content='P'>)"},
      {R"(<meta name="viewport" content="width=device-width">)", R"(<meta name="viewport" content="width=device-width">)"},
  };
  for (const auto& c : cases) {
    std::string expected = c.expected;
    // Steps over the opening quote and swaps the single letter P for the policy, which leaves both
    // quotes in place. The third case has no P and is compared unchanged.
    if (auto at = expected.find("\"P\""); at != std::string::npos) expected.replace(at + 1, 1, policy);
    else if (auto at2 = expected.find("'P'"); at2 != std::string::npos) expected.replace(at2 + 1, 1, policy);
    EXPECT_EQ(fill_policy_meta(c.html, policy), expected) << c.html;
  }
}

TEST(ShellAutostart, EntryStartsThisProgramMinimizedAndIsRemovedOnDisable) {
  test_support::TempDir home;
  // Keeps the entry in the temporary folder, so the test does not touch the real start-at-login
  // settings of the user.
  test_support::ScopedEnv config("XDG_CONFIG_HOME", home.str("config"));
  const auto entry = home.path() / "config" / "autostart" / "Rodazavur Adure.desktop";
  EXPECT_EQ(autostart_entry_path(), entry);
  EXPECT_FALSE(autostart_enabled());
  ASSERT_TRUE(enable_autostart({"--minimized"}));
  EXPECT_TRUE(autostart_enabled());
  const std::string text = test_support::read_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Rodazavur Adure\n"), std::string::npos);
  // Compared without quotes, so this holds as long as the path of the test program has no
  // character that needs quoting, such as a space.
  EXPECT_NE(text.find("\nExec=" + current_executable() + " --minimized\n"), std::string::npos) << text;
  ASSERT_TRUE(disable_autostart());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(autostart_enabled());
  EXPECT_TRUE(disable_autostart());  // nothing to remove is no error

  // Without XDG_CONFIG_HOME the entry goes under HOME.
  test_support::ScopedEnv no_config("XDG_CONFIG_HOME", nullptr);
  // With the first variable unset, the place must be derived from HOME plus ".config".
  test_support::ScopedEnv home_env("HOME", home.str("h"));
  EXPECT_EQ(autostart_entry_path(), home.path() / "h" / ".config" / "autostart" / "Rodazavur Adure.desktop");
}

TEST(ShellAutostart, ExecLineQuotesPathsThatWouldOtherwiseSplitOrExpand) {
  // A space puts the path in quotes and a percent sign is doubled. Inside quotes a quote or dollar
  // sign gets a backslash, and the file format doubles each backslash again, so a"b ends up with
  // two backslashes before the quote. A single backslash in the path becomes two by quoting and
  // four in the file.
  const struct {
    const char* exe;
    const char* exec;
  } cases[] = {
      {"/usr/bin/rodazavur-adure", "Exec=/usr/bin/rodazavur-adure --minimized"},
      {"/opt/My App/prog", "Exec=\"/opt/My App/prog\" --minimized"},
      {"/opt/100%/prog", "Exec=/opt/100%%/prog --minimized"},
      {"/opt/a\"b$c/prog", "Exec=\"/opt/a\\\\\"b\\\\$c/prog\" --minimized"},
      {"/opt/back\\slash/prog", "Exec=\"/opt/back\\\\\\\\slash/prog\" --minimized"},
  };
  for (const auto& c : cases) {
    const std::string text = autostart_entry_text(c.exe, {"--minimized"});
    // The newlines on both sides pin the whole line, so extra text before or after the command
    // would fail.
    EXPECT_NE(text.find(std::string("\n") + c.exec + "\n"), std::string::npos) << c.exe << "\n" << text;
  }
}

}  // namespace
}  // namespace desktop::shell
