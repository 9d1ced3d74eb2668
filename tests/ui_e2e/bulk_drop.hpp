// A new user's first big folder in the real window: a remembered vault with
// an empty files folder, the window started, then thousands of notes copied
// into the folder while a script clicks through the pages as a person would,
// from before the first note lands until every note is listed. Each click is
// timed (from the click to the page's heading) and the indexing progress the
// window shows is sampled; at the end a word every note holds is searched
// for. Shared by the window test (which checks that every
// click is answered and the progress reaches the right count) and the bench
// (which prints the timings).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "desktop/shell/driver_script.hpp"
#include "page_steps.hpp"
#include "program.hpp"
#include "reported_line.hpp"
#include "shell_session.hpp"
#include "test_support.hpp"

namespace ui_e2e {

inline constexpr const char* kBulkDropScript = R"JS(
const activity = () => all('button[aria-label="Activity"]')[0]?.getAttribute("title") ?? "";
const h1 = () => all("h1").map((h) => h.textContent.trim());
const pages = [["#/files", "Files ("], ["#/tasks", "Tasks"], ["#/facts", "Facts"], ["#/dashboard", "Dashboard"]];
const clicks = [];
const progress = [];
let filesTitle = "";
await until("the dashboard", () => location.hash === "#/dashboard" && heading("Dashboard"));
steps.push("dashboard");
const started = Date.now();
// For the bench: when the page's script could not run for a while (a timer
// late by more than 150 ms), and how long each command took to answer.
const stalls = [], replies = [];
{
  let last = performance.now();
  setInterval(() => {
    const now = performance.now();
    if (now - last > 150) stalls.push({ at: Date.now() - started, ms: Math.round(now - last) });
    last = now;
  }, 25);
  const sent = new Map();
  const port = window.webkit.messageHandlers.rodazavur;
  const post = port.postMessage.bind(port);
  port.postMessage = (text) => {
    const m = JSON.parse(text);
    sent.set(m.id, { cmd: m.cmd, t: performance.now() });
    return post(text);
  };
  const settle = window.__rodazavur.settle;
  window.__rodazavur.settle = (id, ok, value) => {
    const s = sent.get(id);
    sent.delete(id);
    if (s) replies.push({ cmd: s.cmd, rt: Math.round(performance.now() - s.t), size: Array.isArray(value) ? value.length : 0 });
    settle(id, ok, value);
  };
}
for (let round = 0; ; round++) {
  for (const [target, title] of pages) {
    const during = activity().startsWith("Indexing");
    const begun = performance.now();
    (await until("the link to " + target, () => link(target))).click();
    await until("the page " + title + " after a click (round " + round + ")", () => h1().some((t) => t.startsWith(title)), 60000);
    clicks.push({ to: target, ms: Math.round(performance.now() - begun), during, at: Date.now() - started });
    if (target === "#/files") filesTitle = h1().find((t) => t.startsWith("Files (")) ?? "";
    const shown = all('[aria-label="Indexing progress"] p')[0]?.textContent ?? "";
    if (shown !== "") progress.push(shown);
    if (activity().startsWith("Indexing")) progress.push(activity());
    await new Promise((r) => setTimeout(r, 150));
  }
  if (filesTitle === "Files (" + NOTES + ")" && !activity().startsWith("Indexing")) break;
  if (Date.now() - started > LIMIT_MS) throw new Error("the files were never all listed: " + filesTitle + " (" + activity() + ")");
}
steps.push("indexed");
// And once more after indexing: the window must stay quick with every row there.
for (const [target, title] of pages) {
  const begun = performance.now();
  link(target).click();
  await until("the page " + title + " after indexing", () => h1().some((t) => t.startsWith(title)), 60000);
  clicks.push({ to: target, ms: Math.round(performance.now() - begun), during: false, after: true, at: Date.now() - started });
}
(await until("the Files link", () => link("#/files"))).click();
await until("the files page", () => h1().some((t) => t.startsWith("Files (")));
const rows = all("tbody tr").length;
// A word every note holds: far more chunks match than the results show.
(await until("the Dashboard link", () => link("#/dashboard"))).click();
await until("the dashboard again", () => heading("Dashboard"));
const box = await until("the search box", () => all('input[aria-label="Search"]').find((f) => !f.disabled));
type(box, "garden");
box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", bubbles: true }));
const searchTitle = (await until("the search results", () => all("h2").find((h) => h.textContent.startsWith("Search Results")))).textContent;
return { steps, clicks, progress, filesTitle, rows, searchTitle, stalls, replies };
)JS";

struct BulkDropRun {
  std::optional<common::Json> outcome;  // the script's result, when it reported success
  std::string report;                   // its report line or why there is none
  std::string console;                  // the program's standard output and error
};

// Writes `notes` notes of about 4 KB into `folder`, as a copy of a folder does.
inline void copy_notes(const std::filesystem::path& folder, std::size_t notes) {
  std::string body;
  while (body.size() < 4000) body += "The quarterly plan names the garden, the kitchen tap and the tram to Lisbon. ";
  for (std::size_t n = 0; n < notes; ++n)
    test_support::write_file(folder / ("note-" + std::to_string(n) + ".md"),
                             "# Note " + std::to_string(n) + "\n\n" + body + "\n");
}

// The folders of a remembered vault, under the run's own HOME.
struct RememberedVault {
  std::filesystem::path home, db_folder, files_folder;
  std::filesystem::path last_config() const { return home / "data" / "VellumarkVault" / "last_config.json"; }
};

// The window started under its own Xvfb on a vault it remembers (an empty
// files folder), running `script` (a driver script, page_script's helpers
// included). `once_watching` runs once the window's watcher has started;
// `after_stop` once the program has ended, before the folders go.
inline BulkDropRun run_in_remembered_vault(const std::string& script, std::chrono::minutes limit,
                                           const std::function<void(const RememberedVault&)>& once_watching = {},
                                           const std::function<void(const RememberedVault&)>& after_stop = {}) {
  namespace fs = std::filesystem;
  BulkDropRun run;
  shell_test::Session session;
  if (!session.ok()) {
    run.report = "no graphical session: " + session.error();
    return run;
  }
  const fs::path home = session.home().path();
  const RememberedVault vault{home, home / "Documents" / "memory-db", home / "Documents" / "Notes"};
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
    test_support::write_file(home / "data" / "VellumarkVault" / "models" / "all-MiniLM-L6-v2" / name, "x");
  fs::create_directories(vault.db_folder);
  fs::create_directories(vault.files_folder);
  test_support::write_file(vault.db_folder / "memory.db", "");
  test_support::write_file(vault.last_config(), common::Json{{"db_path", (vault.db_folder / "memory.db").string()},
                                                             {"watch_path", vault.files_folder.string()},
                                                             {"mcp_port", e2e::free_port()},
                                                             {"mcp_enabled", true}}
                                                    .dump());
  const fs::path script_file = home / "drive.js";
  test_support::write_file(script_file, script);
  e2e::Program program(home, {}, {{desktop::shell::kDriverScriptEnv, script_file.string()},
                                  {"TMPDIR", home.string()},
                                  {"VELLUMARK_DB_KEY_FILE", (home / "db.key").string()},
                                  {"VELLUMARK_WATCHER_LOCK_PORT", "0"}});
  const auto until_out = [&](const std::string& marker, std::chrono::milliseconds wait) {
    return shell_test::pump_until([&] { return program.out().find(marker) != std::string::npos; }, wait);
  };
  if (until_out("File watcher started on", std::chrono::minutes(2)) && once_watching) once_watching(vault);
  const auto line = reported_line(program, "ui-driver: ", limit + std::chrono::minutes(1));
  run.console = program.out() + program.err();
  program.stop();
  if (after_stop) after_stop(vault);
  run.report = line ? *line : std::string("no report from the window");
  if (line && line->rfind("ok ", 0) == 0) run.outcome = common::Json::parse(line->substr(3));
  return run;
}

// The whole drop; `notes` are copied once the window's watcher has started.
inline BulkDropRun run_bulk_drop(std::size_t notes, std::chrono::minutes limit) {
  return run_in_remembered_vault("const NOTES = " + std::to_string(notes) +
                                     ", LIMIT_MS = " + std::to_string(std::chrono::milliseconds(limit).count()) +
                                     ";\n" + page_script(kBulkDropScript),
                                 limit, [&](const RememberedVault& vault) { copy_notes(vault.files_folder, notes); });
}

}  // namespace ui_e2e
