// Change File Paths in the real window, as a person types paths: a database
// folder that cannot hold a database is refused with its path and reason,
// nothing says it worked and the paths in use stay (the tasks still list,
// the remembered paths are the old ones); then "~/rdb" names the folder in
// the home folder, not one under the folder the program was started from.
#include <gtest/gtest.h>

#include "bulk_drop.hpp"
#include "desktop/shell/static_files.hpp"

namespace {

using common::Json;

constexpr const char* kPathsScript = R"JS(
const said = (text) => document.body.innerText.includes(text);
await until("the dashboard", () => location.hash === "#/dashboard" && heading("Dashboard"));
const openPaths = async () => {
  (await until("the Settings link", () => link("#/settings"))).click();
  (await until("Change File Paths", () => button("Change File Paths"))).click();
  return await until("the database folder field", () => document.getElementById("database-folder"));
};
type(await openPaths(), "/proc/rodazavur-db");
(await until("Save & Restart Engine", () => button("Save & Restart Engine"))).click();
const refused = (await until("the reason", () => all('[role="alert"]').find((a) => a.textContent.startsWith("Nothing was changed")))).textContent;
const refusal = { refused, success: said("Database location updated"), console: said("check the console") };
steps.push("refused");
(await until("the dialog's Cancel", () => button("Cancel"))).click();
(await until("the Tasks link", () => link("#/tasks"))).click();
await until("the tasks page", () => all("h1").some((h) => h.textContent.trim().startsWith("Tasks")));
refusal.tasksRefused = said("cannot open the database") || said("Failed to load tasks");
steps.push("tasks");

type(await openPaths(), "~/rdb");
(await until("Save & Restart Engine", () => button("Save & Restart Engine"))).click();
await until("the success notice", () => said("Database location updated"));
steps.push("moved");
return { steps, refusal };
)JS";

TEST(WindowPaths, ADatabaseFolderThatCannotBeOpenedIsRefusedAndATildeNamesTheHomeFolder) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no window under the sanitizers (Mesa's start-up deadlocks there)";
#endif
  if (desktop::shell::ui_files_are_placeholder())
    GTEST_SKIP() << "the web interface was not built before the program (make ui)";
  Json remembered;
  std::filesystem::path home;
  const ui_e2e::BulkDropRun run = ui_e2e::run_in_remembered_vault(
      ui_e2e::page_script(kPathsScript), std::chrono::minutes(3), {}, [&](const ui_e2e::RememberedVault& vault) {
        home = vault.home;
        remembered = Json::parse(test_support::read_file(vault.last_config()), nullptr, false);
        EXPECT_TRUE(std::filesystem::exists(vault.home / "rdb" / "memory.db"));
      });
  ASSERT_TRUE(run.outcome) << run.report << "\n" << run.console.substr(run.console.size() > 20000 ? run.console.size() - 20000 : 0);
  const Json& refusal = (*run.outcome)["refusal"];
  EXPECT_NE(refusal["refused"].get<std::string>().find("/proc/rodazavur-db"), std::string::npos) << refusal.dump();
  EXPECT_EQ(refusal["success"], false) << refusal.dump();
  EXPECT_EQ(refusal["console"], false) << "the reason is named, not left to the console: " << refusal.dump();
  EXPECT_EQ(refusal["tasksRefused"], false) << refusal.dump();
  EXPECT_EQ((*run.outcome)["steps"], Json::array({"refused", "tasks", "moved"}));
  EXPECT_EQ(remembered.value("db_path", ""), (home / "rdb" / "memory.db").string()) << remembered.dump();
}

}  // namespace
