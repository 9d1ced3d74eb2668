// Mirror files a task should have and does not: a kill between a task's
// commit and its file's write leaves the task stored and its file never
// written, and nothing else would write it until the task next changes.
//
// An occurrence of a recurring series has no file (is_series_occurrence):
// it is never counted as missing, and one written by an earlier version is
// taken away here.
#include <filesystem>

#include "common/log.hpp"
#include "db/crypto.hpp"
#include "db/tasks/task_rows.hpp"
#include "ingestion/writers/task_mirror_files.hpp"
#include "ingestion/writers/vault_write.hpp"

namespace ingestion {
namespace fs = std::filesystem;

std::size_t restore_missing_task_mirror_files(const std::string& vault_path, const std::string& db_path) {
  auto conn = db::connect(db_path);
  if (!conn) {
    common::log_error("Could not check the task files: {}", conn.error().display());
    return 0;
  }
  // The file names come from id and title alone; the whole task is read
  // only for a file that is missing. A file stands under an occurrence's
  // name only when an earlier version wrote it.
  std::vector<std::string> missing;
  std::size_t removed = 0;
  {
    auto stmt = conn->prepare("SELECT id, title, recurrence_parent_id FROM tasks ORDER BY id");
    if (!stmt) {
      common::log_error("Could not check the task files: {}", stmt.error().message);
      return 0;
    }
    const fs::path dir = fs::path(vault_path) / "tasks";
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      auto id = stmt->text(0);
      if (!id) continue;
      const std::string title = stmt->as_text(1).value_or("Untitled Task");
      const auto parent = stmt->as_text(2);
      const bool present = exists_following_links(dir / task_vault_filename(title, *id));
      if (parent && present) {
        const common::Json occurrence = {{"id", *id}, {"title", title}, {"recurrence_parent_id", *parent}};
        removed += remove_occurrence_files(dir, occurrence);
      } else if (!parent && !present) {
        missing.push_back(std::move(*id));
      }
    }
  }
  std::size_t restored = 0;
  for (const std::string& id : missing) {
    auto task = db::get_task_on(*conn, id);
    if (!task) continue;
    if (auto written = create_task_vault_file(vault_path, *task); written)
      ++restored;
    else
      common::log_error("Warning: failed to restore task vault file: {}", written.error());
  }
  if (restored > 0) common::log_info("Restored {} missing task file(s)", restored);
  if (removed > 0) common::log_info("Removed {} task file(s) of recurring occurrences", removed);
  return restored;
}

}  // namespace ingestion
