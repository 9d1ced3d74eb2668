// Conflict files of task sync: the losing version kept beside the mirror
// files under a name that never replaces an earlier one, and the hooks that
// refresh the mirror file of a task a merge applied.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "db/schema.hpp"
#include "db/tasks/task_sync_merge.hpp"
#include "db/tasks/task_sync_store.hpp"
#include "ingestion/writers/task_conflict_file.hpp"
#include "ingestion/writers/task_mirror_files.hpp"
#include "test_support.hpp"

namespace {

using common::Json;
namespace fs = std::filesystem;

// Checks that the losing version of a task conflict is kept in a file of its own. The first test
// calls the conflict writer directly, repeating one conflict and then blocking its folder. The
// second reaches it through a database merge that is given the vault hooks, where the loser
// becomes a conflict file and the winner gets a mirror file.
TEST(TaskConflictFile, NamesNeverReplaceAnEarlierConflict) {
  test_support::TempDir vault;
  const Json task = {{"id", "task-5e1f0c2a-1111"}, {"title", "Review Q3 Report"}, {"updated_at", "2025-03-01 10:00:00"}};
  // The name uses the first ten characters of this id, as in "conflict-0123456789".
  const std::string device = "0123456789abcdef";
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {  // three conflicts within the same second or so
    auto path = ingestion::write_task_conflict_file(vault.str(), task, device);
    ASSERT_TRUE(path.ok()) << path.error();
    names.push_back(fs::path(*path).filename().string());
    EXPECT_EQ(test_support::read_file(*path), ingestion::render_task_markdown(task));
  }
  EXPECT_EQ(names[0], "review_q3_report-5e1f0c2a.conflict-0123456789.md");
  // The first name also starts this way, since its ".md" supplies the dot. The set of three below
  // is what proves the names differ.
  EXPECT_TRUE(names[1].starts_with("review_q3_report-5e1f0c2a.conflict-0123456789.")) << names[1];
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 3u) << names[1] << " " << names[2];
  // Conflict copies are never taken for the task's mirror files.
  EXPECT_TRUE(ingestion::task_files_named_for_id(vault.path() / "tasks", "task-5e1f0c2a-1111").empty());

  // A plain file called "tasks" makes creating the folder fail, which must come back as an error
  // and not as a lost copy.
  test_support::write_file(vault.path() / "blocked" / "tasks", "a file where the folder should be");
  auto refused = ingestion::write_task_conflict_file((vault.path() / "blocked").string(), task, device);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("failed to create tasks directory: ")) << refused.error();
}

TEST(TaskConflictFile, AMergeThroughTheVaultHooksKeepsTheLoserAndRefreshesTheWinner) {
  test_support::TempVault vault;
  {
    test_support::CaptureStdout quiet;
    ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok());
  }
  const Json mine = {{"id", "task-aaaa1111"}, {"title", "Plan"}, {"updated_at", "2025-03-01 10:00:00"}};
  // The local version must be in the database before the merge, or there would be nothing to lose
  // against the peer.
  ASSERT_TRUE(db::apply_synced_task(vault.db_path(), mine).ok());
  db::TaskSyncStats stats;
  // One second newer than the local version, so the peer wins and "Plan" becomes the loser.
  const Json peer = {{"id", "task-aaaa1111"}, {"title", "Plan B"}, {"updated_at", "2025-03-01 10:00:01"}};
  auto merged = db::merge_synced_tasks(vault.db_path(), "fedcba9876543210", "0123456789abcdef", Json::array({peer}),
                                       Json::array(), stats, ingestion::task_sync_vault(vault.dir().str()));
  ASSERT_TRUE(merged.ok()) << merged.error();
  const fs::path tasks = vault.dir().path() / "tasks";
  ASSERT_EQ(stats.conflict_backups.size(), 1u);
  // The loser keeps its own title in the name: "plan" here, against "plan_b" for the winner's
  // mirror file.
  EXPECT_EQ(stats.conflict_backups[0], (tasks / "plan-aaaa1111.conflict-0123456789.md").string());
  // The line break ends the search text on purpose, because "# Task: Plan" alone would match "#
  // Task: Plan B" too.
  EXPECT_NE(test_support::read_file(stats.conflict_backups[0]).find("# Task: Plan\n"), std::string::npos);
  EXPECT_NE(test_support::read_file(tasks / "plan_b-aaaa1111.md").find("# Task: Plan B\n"), std::string::npos);
}

}  // namespace
