// The real program in its real window, on the controls around the page: the
// connector started from the header's menu after it was turned off and its
// port moved in Settings, the
// window's close button pressed while the clear's question is open, and a
// second launch bringing the hidden window back (there is no tray on this
// display). The close is sent as a window manager sends it, as a
// WM_DELETE_WINDOW message from another X client; the second launch is the
// same executable started again with the same base folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "desktop/shell/driver_script.hpp"
#include "desktop/shell/static_files.hpp"
#include "page_steps.hpp"
#include "program.hpp"
#include "reported_line.hpp"
#include "shell_session.hpp"
#include "test_support.hpp"
// Last: X11's headers define short macros (None, Status, ...).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using common::Json;

constexpr const char* kMainTitle = "Rodazavur Adure - Personal Memory Engine";
// The one question a clear asks, with its consequences in it.
constexpr const char* kClearQuestionTitle = "Clear Database";

constexpr const char* kDriveScript = R"JS(
const anyButton = (label) => all("button").find((b) => b.textContent.trim() === label);
const shows = (text) => document.body.innerText.includes(text);

// The remembered vault reopens by itself, with its connector turned off.
await until("the dashboard", () => location.hash === "#/dashboard" && heading("Dashboard"));
// The port moved in Settings while the connector is off: the page that was
// loaded for the old one must still see the new one start.
(await until("the Settings link", () => link("#/settings"))).click();
const port = await until("the port field", () => all('input[aria-label="Connection port"]')[0]);
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(port, String(NEW_PORT));
port.dispatchEvent(new Event("input", { bubbles: true }));
(await until("the port's Save", () => button("Save"))).click();
await until("the port saved", () => shows("Port saved."));
const plug = await until("the connector menu", () => all('button[aria-label="AI tool connector"]')[0]);
const before = plug.getAttribute("title");
plug.click();
(await until("Start connector", () => button("Start connector"))).click();
const started = await until("the start's outcome", () =>
  shows("AI tool connector started.") ? "started" : shows("Failed to start the AI tool connector") ? "failed" : null, 20000);
const after = plug.getAttribute("title");
steps.push("connector " + started);

// The clear's one question open when the window's close button is pressed.
// Seen as React draws it: the question can come and go within one poll.
let held = 0, holding = false;
new MutationObserver(() => {
  const now = Boolean(anyButton("Clear Database")?.disabled);
  if (now && !holding) held += 1;
  holding = now;
}).observe(document.body, { subtree: true, attributes: true, attributeFilter: ["disabled"] });
(await until("Clear Database", () => button("Clear Database"))).click();
await until("Clear Database held while asked", () => held >= 1, 5000);
steps.push("asked");
await until("the question given way to the close", () => button("Clear Database"), 60000);
steps.push("answered");
return { steps, before, after };
)JS";

// Top-level windows of the display that are drawn, by title (no window
// manager: they are the root's children).
struct Screen {
  Display* display = XOpenDisplay(nullptr);
  // A window can go between the tree's listing and the look at its name (a
  // question dialog answered meanwhile); Xlib's default handler would end
  // the test for that, where the window is only no longer there.
  Screen() {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~Screen() {
    if (display) XCloseDisplay(display);
  }
  std::optional<Window> find(const std::string& title, bool viewable) {
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (!XFetchName(display, children[i], &name) || !name) continue;
      XWindowAttributes seen{};
      if (title == name && XGetWindowAttributes(display, children[i], &seen) &&
          (seen.map_state == IsViewable) == viewable)
        found = children[i];
      XFree(name);
    }
    XFree(children);
    return found;
  }
  // Waits until a window of that title is (or is no longer) drawn.
  std::optional<Window> wait_for(const std::string& title, bool viewable, std::chrono::seconds limit) {
    std::optional<Window> found;
    shell_test::pump_until([&] { return (found = find(title, viewable)).has_value(); }, limit);
    return found;
  }
  // What a window manager sends when the close button is pressed.
  void close(Window window) {
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = window;
    message.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    message.xclient.format = 32;
    message.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    message.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &message);
    XFlush(display);
  }
};

TEST(WindowRun, ConnectorStartsAfterTurnOffACloseGoesThroughAnOpenQuestionAndASecondLaunchShowsTheWindow) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no window under the sanitizers (Mesa's start-up deadlocks there)";
#endif
  if (desktop::shell::ui_files_are_placeholder())
    GTEST_SKIP() << "the web interface was not built before the program (make ui)";

  shell_test::Session session;
  ASSERT_TRUE(session.ok()) << session.error();
  const fs::path home = session.home().path();
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
    test_support::write_file(home / "data" / "VellumarkVault" / "models" / "all-MiniLM-L6-v2" / name, "x");

  // A vault this computer remembers, whose connector was turned off there.
  const fs::path db_folder = home / "Documents" / "memory-db";
  const fs::path files_folder = home / "Documents" / "Vellumark";
  fs::create_directories(db_folder);
  fs::create_directories(files_folder);
  test_support::write_file(db_folder / "memory.db", "");  // a new, empty database
  const std::uint16_t port = e2e::free_port();
  test_support::write_file(home / "data" / "VellumarkVault" / "last_config.json",
                           Json{{"db_path", (db_folder / "memory.db").string()},
                                {"watch_path", files_folder.string()},
                                {"mcp_port", port},
                                {"mcp_enabled", false}}
                               .dump());
  const fs::path script = home / "drive.js";
  const std::uint16_t new_port = e2e::free_port();
  test_support::write_file(script, ui_e2e::page_script("const NEW_PORT = " + std::to_string(new_port) + ";\n" + kDriveScript));

  const std::map<std::string, std::string> env{{"TMPDIR", home.string()},
                                               {"VELLUMARK_DB_KEY_FILE", (home / "db.key").string()}};
  std::map<std::string, std::string> first_env = env;
  first_env[std::string(desktop::shell::kDriverScriptEnv)] = script.string();
  e2e::Program program(home, {}, first_env);

  Screen screen;
  ASSERT_NE(screen.display, nullptr);
  const auto question = screen.wait_for(kClearQuestionTitle, true, std::chrono::seconds(120));
  ASSERT_TRUE(question) << "the question never showed\n" << program.out() << program.err();
  const auto main_window = screen.find(kMainTitle, true);
  ASSERT_TRUE(main_window);
  screen.close(*main_window);

  const auto line = ui_e2e::reported_line(program, "ui-driver: ", std::chrono::seconds(90));
  ASSERT_TRUE(line) << program.out() << program.err();
  ASSERT_EQ(line->rfind("ok ", 0), 0u) << *line << "\n" << program.out() << program.err();
  const Json outcome = Json::parse(line->substr(3));
  EXPECT_EQ(outcome["steps"], Json::array({"connector started", "asked", "answered"})) << outcome.dump(2);
  EXPECT_EQ(outcome["before"], "AI tool connector: stopped");
  EXPECT_EQ(outcome["after"], "AI tool connector: running");
  EXPECT_TRUE(screen.wait_for(kMainTitle, false, std::chrono::seconds(10))) << "the close did not hide the window";
  EXPECT_FALSE(screen.find(kClearQuestionTitle, true)) << "the question is still open";

  // No tray here: launching the program again is the way back.
  const e2e::Finished second = e2e::run_program(home, {}, env);
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_NE(second.err.find("Another instance is already running"), std::string::npos) << second.err;
  EXPECT_TRUE(screen.wait_for(kMainTitle, true, std::chrono::seconds(20))) << "the second launch did not show the window";
  program.stop();
}

}  // namespace
