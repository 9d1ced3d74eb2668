// A new user's first big folder in the real window: a remembered vault with
// an empty files folder, the window started, then thousands of notes copied
// into the folder while a script clicks through the pages as a person would,
// from before the first note lands until every note is listed. Each click is
// timed (from the click to the page's heading) and the indexing progress the
// window shows is sampled. Shared by the window test (which checks that every
// click is answered and the progress reaches the right count) and the bench
// (which prints the timings).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "desktop/shell/driver_script.hpp"
#include "page_steps.hpp"
#include "program.hpp"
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
for (let round = 0; ; round++) {
  for (const [target, title] of pages) {
    const during = activity().startsWith("Indexing");
    const begun = performance.now();
    (await until("the link to " + target, () => link(target))).click();
    await until("the page " + title + " after a click (round " + round + ")", () => h1().some((t) => t.startsWith(title)), 60000);
    clicks.push({ to: target, ms: Math.round(performance.now() - begun), during });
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
  clicks.push({ to: target, ms: Math.round(performance.now() - begun), during: false, after: true });
}
(await until("the Files link", () => link("#/files"))).click();
await until("the files page", () => h1().some((t) => t.startsWith("Files (")));
return { steps, clicks, progress, filesTitle, rows: all("tbody tr").length };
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

// The whole run under its own Xvfb; `notes` are copied once the window's
// watcher has started.
inline BulkDropRun run_bulk_drop(std::size_t notes, std::chrono::minutes limit) {
  namespace fs = std::filesystem;
  BulkDropRun run;
  shell_test::Session session;
  if (!session.ok()) {
    run.report = "no graphical session: " + session.error();
    return run;
  }
  const fs::path home = session.home().path();
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
    test_support::write_file(home / "data" / "VellumarkVault" / "models" / "all-MiniLM-L6-v2" / name, "x");
  const fs::path db_folder = home / "Documents" / "memory-db", files_folder = home / "Documents" / "Notes";
  fs::create_directories(db_folder);
  fs::create_directories(files_folder);
  test_support::write_file(db_folder / "memory.db", "");
  test_support::write_file(home / "data" / "VellumarkVault" / "last_config.json",
                           common::Json{{"db_path", (db_folder / "memory.db").string()},
                                        {"watch_path", files_folder.string()},
                                        {"mcp_port", e2e::free_port()},
                                        {"mcp_enabled", true}}
                               .dump());
  const fs::path script = home / "drive.js";
  test_support::write_file(script, "const NOTES = " + std::to_string(notes) +
                                       ", LIMIT_MS = " + std::to_string(std::chrono::milliseconds(limit).count()) +
                                       ";\n" + page_script(kBulkDropScript));
  e2e::Program program(home, {}, {{desktop::shell::kDriverScriptEnv, script.string()},
                                  {"TMPDIR", home.string()},
                                  {"VELLUMARK_DB_KEY_FILE", (home / "db.key").string()},
                                  {"VELLUMARK_WATCHER_LOCK_PORT", "0"}});
  const auto until_out = [&](const std::string& marker, std::chrono::milliseconds wait) {
    return shell_test::pump_until([&] { return program.out().find(marker) != std::string::npos; }, wait);
  };
  if (until_out("File watcher started on", std::chrono::minutes(2))) copy_notes(files_folder, notes);
  std::optional<std::string> line;
  shell_test::pump_until(
      [&] {
        const std::string out = program.out();
        const auto at = out.find("ui-driver: ");
        const auto end = at == std::string::npos ? at : out.find('\n', at);
        if (end != std::string::npos) line = out.substr(at + 11, end - at - 11);
        return line.has_value();
      },
      limit + std::chrono::minutes(1));
  run.console = program.out() + program.err();
  program.stop();
  run.report = line ? *line : std::string("no report from the window");
  if (line && line->rfind("ok ", 0) == 0) run.outcome = common::Json::parse(line->substr(3));
  return run;
}

}  // namespace ui_e2e
