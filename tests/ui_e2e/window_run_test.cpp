// The real program in its real window: the built executable, with the built
// web interface embedded, started in desktop mode under its own Xvfb and
// D-Bus on a fresh base folder and HOME. A script handed to the window
// (RA_UI_DRIVER_SCRIPT) goes through the page as a person would: the first-run
// setup to the dashboard, Settings' "+ Add directory" (answered by a stand-in
// for the portal's file chooser) with the test's folder of notes, the Files
// page until every note is indexed, then a search typed in the header whose
// hit the dashboard shows. A picture of the window with the hit on it is kept
// as build/artifacts/desktop-search.png.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "desktop/shell/driver_script.hpp"
#include "desktop/shell/static_files.hpp"
#include "program.hpp"
#include "shell_session.hpp"
#include "fake_file_chooser.hpp"
#include "page_steps.hpp"
#include "test_support.hpp"
// Last: X11's headers define short macros (None, Status, ...).
#include <gdk/gdkx.h>

namespace {

namespace fs = std::filesystem;
using common::Json;

// Each step waits on what the page shows, polled, never for a fixed time;
// a step that never comes names itself in the error.
constexpr const char* kDriveScript = R"JS(
// React reads a field through the native setter and an input event, as typing does.
const type = (field, text) => {
  field.focus();
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(field, text);
  field.dispatchEvent(new Event("input", { bubbles: true }));
};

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

// The text after `marker` up to the end of its line, once the program has
// written the whole line; the test's main context runs meanwhile.
std::optional<std::string> reported_line(e2e::Program& program, const std::string& marker) {
  std::optional<std::string> line;
  shell_test::pump_until(
      [&] {
        const std::string out = program.out();
        const auto at = out.find(marker);
        const auto end = at == std::string::npos ? at : out.find('\n', at);
        if (end != std::string::npos) line = out.substr(at + marker.size(), end - at - marker.size());
        return line.has_value();
      },
      std::chrono::seconds(120));
  return line;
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
  const auto line = reported_line(program, "ui-driver: ");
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

}  // namespace
