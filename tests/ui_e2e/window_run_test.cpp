// The real program in its real window: the built executable, with the built
// web interface embedded, started in desktop mode under its own Xvfb and
// D-Bus on a fresh base folder and HOME. A script handed to the window
// (RA_UI_DRIVER_SCRIPT) goes through the page as a person would: the first-run
// setup to the dashboard, Settings' "+ Add directory" (answered by a stand-in
// for the portal's file chooser) with the test's folder of notes, the Files
// page until every note is indexed, then a search typed in the header whose
// hit the dashboard shows. A picture of the window with the hit on it is kept
// as build/artifacts/desktop-search.png. Two shorter runs keep
// desktop-no-hits.png (a search that finds nothing) and
// desktop-port-in-use.png (a port another program holds, saved in Settings).
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "common/json.hpp"
#include "desktop/shell/driver_script.hpp"
#include "desktop/shell/static_files.hpp"
#include "program.hpp"
#include "shell_session.hpp"
#include "fake_file_chooser.hpp"
#include "page_steps.hpp"
#include "reported_line.hpp"
#include "test_support.hpp"
// Last: X11's headers define short macros (None, Status, ...).
#include <gdk/gdkx.h>

namespace {

namespace fs = std::filesystem;
using common::Json;

// Each step waits on what the page shows, polled, never for a fixed time;
// a step that never comes names itself in the error.
constexpr const char* kDriveScript = R"JS(
(await until("the welcome's Continue", () => button("Continue"))).click();
type(await until("the database folder field", () => document.getElementById("db-folder")), DB_FOLDER);
type(document.getElementById("watch-folder"), FILES_FOLDER);
(await until("Save & Initialize Engine enabled", () => button("Save & Initialize Engine"))).click();
await until("the dashboard", () => location.hash === "#/dashboard" && heading("Dashboard"));
steps.push("dashboard");

(await until("the Settings link", () => link("#/settings"))).click();
(await until("Change File Paths", () => button("Change File Paths"))).click();
(await until("+ Add directory", () => button("+ Add directory"))).click();
const roots = () => all('ul[aria-label="Watched directories"] > li').map((row) => row.querySelector(".text-xs")?.textContent ?? "");
await until("the folder among the watched directories", () => roots().includes(ADDED_FOLDER));
const watched = roots();
steps.push("added");
(await until("the dialog's Close", () => all('button[aria-label="Close"]')[0])).click();

(await until("the Files link", () => link("#/files"))).click();
const listed = () => all("tbody tr").map((row) => ({ name: row.cells[0]?.textContent.trim(), chunks: Number(row.cells[1]?.textContent) }));
await until("every file indexed", () => FILE_NAMES.every((name) => listed().some((f) => f.name === name && f.chunks > 0)));
const files = listed();
steps.push("indexed");

(await until("the Dashboard link", () => link("#/dashboard"))).click();
await until("the dashboard again", () => heading("Dashboard"));
const box = await until("the search box", () => all('input[aria-label="Search"]').find((f) => !f.disabled));
type(box, QUERY);
box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", bubbles: true }));
const hits = await until("a search hit", () => {
  const rows = all('ul[aria-label="Search results"] > li');
  return rows.length > 0 && rows.map((row) => ({
    source: row.querySelector("button[title]")?.getAttribute("title") ?? "",
    text: row.querySelector('[data-testid="hit-text"]')?.textContent ?? "",
    marked: [...row.querySelectorAll("mark")].map((m) => m.textContent),
  }));
});
steps.push("searched");
return { steps, watched, files, hits };
)JS";

// The program's window as it is drawn on Xvfb's screen (no window manager:
// the largest mapped window on the root is the program's).
bool save_window(const fs::path& path) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  XWindowAttributes best{};
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes seen{};
      if (XGetWindowAttributes(display, children[i], &seen) && seen.map_state == IsViewable &&
          seen.width * seen.height > best.width * best.height)
        best = seen;
    }
    XFree(children);
  }
  if (best.width == 0) return false;
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), best.x, best.y, best.width, best.height);
  if (!picture) return false;
  const bool saved = gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
  return saved;
}

TEST(WindowRun, StartsToTheDashboardIndexesAnAddedFolderAndShowsASearchHit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no window under the sanitizers (Mesa's start-up deadlocks there)";
#endif
  if (desktop::shell::ui_files_are_placeholder())
    GTEST_SKIP() << "the web interface was not built before the program (make ui)";

  shell_test::Session session;  // HOME, XDG folders, DISPLAY and bus of this process, inherited by the program
  ASSERT_TRUE(session.ok()) << session.error();
  const fs::path home = session.home().path();

  // Model files that do not load: the fallback embedder, nothing downloaded.
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
    test_support::write_file(home / "data" / "VellumarkVault" / "models" / "all-MiniLM-L6-v2" / name, "x");

  // The setup's two folders, empty; then the folder of notes the user adds.
  const fs::path db_folder = home / "Documents" / "memory-db";
  const fs::path files_folder = home / "Documents" / "Vellumark";
  fs::create_directories(db_folder);
  fs::create_directories(files_folder);
  const fs::path notes = home / "Documents" / "notes";
  test_support::write_file(notes / "garden.md",
                           "# Garden\n\nThe heliotrope by the south wall needs watering twice a week in July.\n");
  test_support::write_file(notes / "kitchen.txt", "The kitchen tap drips; a new washer is in the drawer.\n");
  test_support::write_file(notes / "trips" / "lisbon.md", "# Lisbon\n\nTram 28 leaves from Martim Moniz.\n");
  ui_e2e::FakeFileChooser chooser(std::getenv("DBUS_SESSION_BUS_ADDRESS"), notes.string());
  ASSERT_TRUE(chooser.ok()) << chooser.error();

  const fs::path script = home / "drive.js";
  test_support::write_file(script, "const DB_FOLDER = " + Json(db_folder.string()).dump() +
                                       ", FILES_FOLDER = " + Json(files_folder.string()).dump() +
                                       ", ADDED_FOLDER = " + Json(notes.string()).dump() +
                                       ", FILE_NAMES = [\"garden.md\", \"kitchen.txt\", \"lisbon.md\"]"
                                       ", QUERY = \"heliotrope\";\n" +
                                       ui_e2e::page_script(kDriveScript));

  const auto started = std::chrono::steady_clock::now();
  e2e::Program program(home, {}, {{desktop::shell::kDriverScriptEnv, script.string()},
                                  {"GTK_USE_PORTAL", "1"},
                                  {"TMPDIR", home.string()},
                                  {"VELLUMARK_DB_KEY_FILE", (home / "db.key").string()}});
  const auto line = ui_e2e::reported_line(program, "ui-driver: ", std::chrono::seconds(120));
  ASSERT_TRUE(line) << program.out() << program.err();
  // Taken whatever the outcome: a failed run shows where the page stopped.
  const fs::path artifacts = fs::path(RA_BINARY_DIR) / "artifacts";
  fs::create_directories(artifacts);
  const fs::path shot = artifacts / "desktop-search.png";
  EXPECT_TRUE(save_window(shot));
  std::cout << "screenshot: " << shot.string() << "\n";
  ASSERT_EQ(line->rfind("ok ", 0), 0u) << *line << "\n" << program.out() << program.err();
  const Json outcome = Json::parse(line->substr(3));
  std::cout << "the run took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms\n";

  EXPECT_EQ(outcome["steps"], Json::array({"dashboard", "added", "indexed", "searched"}));
  EXPECT_EQ(chooser.asked().size(), 1u);
  EXPECT_EQ(outcome["watched"], Json::array({files_folder.string(), notes.string()})) << outcome.dump(2);
  const Json& hits = outcome["hits"];
  ASSERT_FALSE(hits.empty()) << outcome.dump(2);
  EXPECT_EQ(hits[0]["source"], (notes / "garden.md").string()) << outcome.dump(2);
  EXPECT_NE(hits[0]["text"].get<std::string>().find("heliotrope"), std::string::npos) << outcome.dump(2);
  EXPECT_EQ(hits[0]["marked"], Json::array({"heliotrope"})) << outcome.dump(2);

  program.stop();
}

// Why the real window cannot run here, if it cannot.
std::optional<std::string> window_run_unavailable() {
#if defined(__SANITIZE_ADDRESS__)
  return std::string("no window under the sanitizers (Mesa's start-up deadlocks there)");
#endif
  if (desktop::shell::ui_files_are_placeholder())
    return std::string("the web interface was not built before the program (make ui)");
  return std::nullopt;
}

// A vault this computer remembers (a new, empty database, nothing indexed),
// its connector on at `port`; the window reopens it by itself.
struct RememberedVault {
  fs::path db_folder, files_folder;
};
RememberedVault remember_vault(const fs::path& home, std::uint16_t port) {
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
    test_support::write_file(home / "data" / "VellumarkVault" / "models" / "all-MiniLM-L6-v2" / name, "x");
  RememberedVault vault{home / "Documents" / "memory-db", home / "Documents" / "Notes"};
  fs::create_directories(vault.db_folder);
  fs::create_directories(vault.files_folder);
  test_support::write_file(vault.db_folder / "memory.db", "");
  test_support::write_file(home / "data" / "VellumarkVault" / "last_config.json",
                           Json{{"db_path", (vault.db_folder / "memory.db").string()},
                                {"watch_path", vault.files_folder.string()},
                                {"mcp_port", port},
                                {"mcp_enabled", true}}
                               .dump());
  return vault;
}

// Runs the window with `script` until the script reports, keeps its picture
// as build/artifacts/<picture> whatever the outcome, and gives the script's
// result.
// The window's program on `home`, its page driven by `script_text`.
std::unique_ptr<e2e::Program> start_window(const fs::path& home, const std::string& script_text) {
  const fs::path script = home / "drive.js";
  test_support::write_file(script, ui_e2e::page_script(script_text));
  return std::make_unique<e2e::Program>(home, std::vector<std::string>{},
                                        std::map<std::string, std::string>{
                                            {desktop::shell::kDriverScriptEnv, script.string()},
                                            {"TMPDIR", home.string()},
                                            {"VELLUMARK_DB_KEY_FILE", (home / "db.key").string()},
                                            {"VELLUMARK_WATCHER_LOCK_PORT", "0"}});
}

std::optional<Json> run_window(const fs::path& home, const std::string& script_text, const std::string& picture,
                               std::string* console) {
  const auto started = start_window(home, script_text);
  e2e::Program& program = *started;
  const auto line = ui_e2e::reported_line(program, "ui-driver: ", std::chrono::seconds(120));
  const fs::path artifacts = fs::path(RA_BINARY_DIR) / "artifacts";
  fs::create_directories(artifacts);
  EXPECT_TRUE(save_window(artifacts / picture));
  std::cout << "screenshot: " << (artifacts / picture).string() << "\n";
  *console = program.out() + program.err();
  program.stop();
  if (!line || line->rfind("ok ", 0) != 0) {
    ADD_FAILURE() << (line ? *line : std::string("no report")) << "\n" << *console;
    return std::nullopt;
  }
  return Json::parse(line->substr(3));
}

constexpr const char* kNoHitsScript = R"JS(
const shows = (text) => document.body.innerText.includes(text);
await until("the dashboard", () => location.hash === "#/dashboard" && heading("Dashboard"));
const checklist = await until("the checklist", () => all('ul[aria-label="Getting Started"] > li').length > 0 && all('ul[aria-label="Getting Started"] > li'));
await until("the connector running", () => all('button[aria-label="AI tool connector"]')[0]?.getAttribute("title") === "AI tool connector: running");
const steps_done = Object.fromEntries(all('ul[aria-label="Getting Started"] > li').map((li) => [li.innerText.split("\n")[0].trim(), li.dataset.done === "true"]));
const box = await until("the search box", () => all('input[aria-label="Search"]').find((f) => !f.disabled));
type(box, QUERY);
box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", bubbles: true }));
await until("the no-match notice", () => shows("No matching memory chunks found."));
steps.push("searched");
return {
  steps,
  checklist: steps_done,
  hits: all('ul[aria-label="Search results"] > li').length,
  heading: all("h2").map((h) => h.textContent.trim()).filter((t) => t.startsWith("Search Results")),
  unknown: shows("Source: Unknown"),
};
)JS";

// A search that finds nothing, in a new installation: the notice, no hit
// list, and the checklist's document step not ticked by the program's own
// profile item.
TEST(WindowRun, ASearchThatFindsNothingShowsNoHit) {
  if (auto why = window_run_unavailable()) GTEST_SKIP() << *why;
  shell_test::Session session;
  ASSERT_TRUE(session.ok()) << session.error();
  const fs::path home = session.home().path();
  remember_vault(home, e2e::free_port());

  std::string console;
  const auto outcome =
      run_window(home, "const QUERY = \"qwxzv plimbrot\";\n" + std::string(kNoHitsScript), "desktop-no-hits.png", &console);
  ASSERT_TRUE(outcome);
  EXPECT_EQ((*outcome)["steps"], Json::array({"searched"}));
  EXPECT_EQ((*outcome)["hits"], 0) << outcome->dump(2);
  EXPECT_EQ((*outcome)["heading"], Json::array()) << outcome->dump(2);
  EXPECT_EQ((*outcome)["unknown"], false) << outcome->dump(2);
  EXPECT_EQ((*outcome)["checklist"]["At least one document indexed, or one agent-written item"], false)
      << outcome->dump(2);
  // The console names the query's length only, never its words.
  EXPECT_NE(console.find("Found 1 results for a query of 14 characters"), std::string::npos)
      << "the search did not run in the back end\n" << console;
  EXPECT_EQ(console.find("plimbrot"), std::string::npos) << console;
}

constexpr const char* kPortInUseScript = R"JS(
const shows = (text) => document.body.innerText.includes(text);
const plug = () => all('button[aria-label="AI tool connector"]')[0];
await until("the dashboard", () => location.hash === "#/dashboard" && heading("Dashboard"));
await until("the connector running", () => plug()?.getAttribute("title") === "AI tool connector: running");
(await until("the Settings link", () => link("#/settings"))).click();
const port = await until("the port field", () => all('input[aria-label="Connection port"]')[0]);
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(port, String(HELD_PORT));
port.dispatchEvent(new Event("input", { bubbles: true }));
(await until("the port's Save", () => button("Save"))).click();
const said = await until("the save's outcome", () =>
  all('[role="alert"] span, [role="status"] span').map((e) => e.textContent).find((t) => t.startsWith("Could not move the connector") || t.startsWith("Connector restarted on port")), 30000);
await until("the field back on the old port", () => port.value === String(OLD_PORT));
steps.push("saved");
plug().click();
const menu = await until("the connector menu", () => all("h3").find((h) => h.textContent.trim() === "AI tool connector")?.parentElement?.innerText);
return {
  steps,
  said,
  field: port.value,
  title: plug().getAttribute("title"),
  menuPort: menu.includes("port " + OLD_PORT),
  menuHeld: menu.includes("port " + HELD_PORT),
};
)JS";

// Saving a port another program holds: the window says why, keeps the old
// port, and the old port's connector answers again.
TEST(WindowRun, SavingAPortAnotherProgramHoldsKeepsTheOldPortAndSaysWhy) {
  if (auto why = window_run_unavailable()) GTEST_SKIP() << *why;
  shell_test::Session session;
  ASSERT_TRUE(session.ok()) << session.error();
  const fs::path home = session.home().path();
  const std::uint16_t old_port = e2e::free_port();
  remember_vault(home, old_port);

  // Another program listening on the port the user picks.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor other(
      ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t held = other.local_endpoint().port();

  std::string console;
  const auto outcome = run_window(home,
                                  "const OLD_PORT = " + std::to_string(old_port) +
                                      ", HELD_PORT = " + std::to_string(held) + ";\n" + kPortInUseScript,
                                  "desktop-port-in-use.png", &console);
  ASSERT_TRUE(outcome);
  const std::string held_text = std::to_string(held), old_text = std::to_string(old_port);
  EXPECT_EQ((*outcome)["said"], "Could not move the connector to port " + held_text + ": port " + held_text +
                                    " is in use. It is still running on port " + old_text + ".")
      << outcome->dump(2);
  EXPECT_EQ((*outcome)["field"], old_text);
  EXPECT_EQ((*outcome)["title"], "AI tool connector: running");
  EXPECT_EQ((*outcome)["menuPort"], true) << outcome->dump(2);
  EXPECT_EQ((*outcome)["menuHeld"], false) << outcome->dump(2);
  EXPECT_EQ(console.find("MCP server started successfully on 0.0.0.0:" + held_text), std::string::npos)
      << "a start was reported on the port it never bound\n" << console;
  const Json config = Json::parse(test_support::read_file(home / "data" / "VellumarkVault" / "last_config.json"));
  EXPECT_EQ(config["mcp_port"], old_port) << config.dump();
}

constexpr const char* kConnectorRunningScript = R"JS(
await until("the dashboard", () => location.hash === "#/dashboard" && heading("Dashboard"));
await until("the connector running", () => all('button[aria-label="AI tool connector"]')[0]?.getAttribute("title") === "AI tool connector: running");
steps.push("running");
return { steps };
)JS";

// The session ending the window's program with SIGTERM: what the page
// started (the watcher, the connector) ends before the database's last
// turn and its close, the process exits 0, and no thread of its own is left.
TEST(WindowRun, ASigtermEndsTheWritersBeforeTheDatabaseClosesAndLeavesNoThreadOfItsOwn) {
  if (auto why = window_run_unavailable()) GTEST_SKIP() << *why;
  shell_test::Session session;
  ASSERT_TRUE(session.ok()) << session.error();
  const fs::path home = session.home().path();
  remember_vault(home, e2e::free_port());
  const auto started = start_window(home, kConnectorRunningScript);
  e2e::Program& program = *started;
  const auto line = ui_e2e::reported_line(program, "ui-driver: ", std::chrono::seconds(120));
  ASSERT_TRUE(line && line->rfind("ok ", 0) == 0) << (line ? *line : std::string("no report")) << "\n" << program.out() << program.err();
  ASSERT_TRUE(program.wait_for_output("[Vellumark] File watcher started successfully")) << program.out();

  const e2e::Finished done = program.signal_and_wait(SIGTERM, std::chrono::seconds(60));
  EXPECT_EQ(done.exit_status, 0) << done.out << done.err;
  EXPECT_EQ(done.err.find("goes on without"), std::string::npos) << done.err;
  std::size_t after = 0;
  for (const std::string expected : {"[Vellumark] File watcher stopped\n", "[Vellumark] MCP server stopped.\n",
                                     "[Vellumark] Writes this run: ", "[Vellumark] Database closed\n",
                                     "[Vellumark] Application shutting down.\n"}) {
    const std::size_t at = done.out.find(expected, after);
    ASSERT_NE(at, std::string::npos) << "missing, or out of order: " << expected << "\n" << done.out;
    after = at + expected.size();
  }
  // The connector names its debug log's place as it starts.
  const std::string named = "[Vellumark] Trace logs are being written to: ";
  const std::size_t at = done.out.find(named);
  ASSERT_NE(at, std::string::npos) << done.out;
  const std::string place = done.out.substr(at + named.size(), done.out.find('\n', at) - at - named.size());
  const std::string debug_log = test_support::read_file(place);
  const std::size_t said = debug_log.find("At exit: ");
  ASSERT_NE(said, std::string::npos) << debug_log.substr(debug_log.size() > 4000 ? debug_log.size() - 4000 : 0);
  const std::string left = debug_log.substr(said, debug_log.find('\n', said) - said);
  // The web view's engine keeps threads of its own to the end; none of
  // the program's (named after their pools, or after the thread that made
  // them) may be among those left.
  for (const char* ours : {"shared-runtime", "commands-block", "updates-block", "ra-"})
    EXPECT_EQ(left.find(ours), std::string::npos) << left;
}

}  // namespace
