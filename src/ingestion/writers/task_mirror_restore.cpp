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

namespace {

// The missing files of the tasks `sql` selects (id, title).
std::size_t write_missing_files(const std::string& vault_path, const std::string& db_path, const char* sql) {
  auto conn = db::connect(db_path);
  if (!conn) {
    common::log_error("Could not check the task files: {}", conn.error().display());
    return 0;
  }
  // The file names come from id and title alone; the whole task is read
  // only for a file that is missing.
  std::vector<std::string> missing;
  {
    auto stmt = conn->prepare(sql);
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
      if (!exists_following_links(dir / task_vault_filename(title, *id))) missing.push_back(std::move(*id));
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
  return restored;
}

// A file stands under an occurrence's name only after an earlier version
// wrote it: one look per occurrence.
void remove_occurrence_files_of_series(const std::string& vault_path, const std::string& db_path) {
  auto conn = db::connect(db_path);
  if (!conn) return;
  auto stmt = conn->prepare("SELECT id, title, recurrence_parent_id FROM tasks WHERE recurrence_parent_id IS NOT NULL");
  if (!stmt) return;
  const fs::path dir = fs::path(vault_path) / "tasks";
  std::size_t removed = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto id = stmt->text(0);
    if (!id) continue;
    const std::string title = stmt->as_text(1).value_or("Untitled Task");
    if (!exists_following_links(dir / task_vault_filename(title, *id))) continue;
    const common::Json task = {{"id", *id}, {"title", title}, {"recurrence_parent_id", stmt->as_text(2).value_or("")}};
    removed += remove_occurrence_files(dir, task);
  }
  if (removed > 0) common::log_info("Removed {} task file(s) of recurring occurrences", removed);
}

}  // namespace

std::size_t restore_missing_task_mirror_files(const std::string& vault_path, const std::string& db_path) {
  const std::size_t restored = write_missing_files(
      vault_path, db_path, "SELECT id, title FROM tasks WHERE recurrence_parent_id IS NULL ORDER BY id");
  if (restored > 0) common::log_info("Restored {} missing task file(s)", restored);
  remove_occurrence_files_of_series(vault_path, db_path);
  return restored;
}

}  // namespace ingestion
