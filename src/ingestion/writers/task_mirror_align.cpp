/*
 * Reconciles the files of the tasks folder with the stored tasks. It collects the known ids, lists
 * the candidate files, then removes or rewrites each by the `task_id` in its front matter,
 * whatever its name says, and at the end restores missing files. The counts of the steps add up in
 * one MirrorAlignment.
 */
#include "ingestion/writers/task_mirror_align.hpp"

#include <filesystem>
#include <limits>
#include <set>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "db/tasks/task_listing.hpp"
#include "db/tasks/task_rows.hpp"
#include "ingestion/writers/task_mirror_files.hpp"
#include "ingestion/writers/vault_write.hpp"

namespace ingestion {

namespace fs = std::filesystem;

common::Result<MirrorAlignment, std::string> align_task_mirror_folder(const std::string& db_path,
                                                                     const std::string& vault_path) {
  // Every id first: a file is removed only when the database answered and
  // does not hold its task.
  auto listed = db::list_tasks_page(db_path, std::nullopt, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), 0);
  if (!listed) return common::Err(listed.error().display());
  std::set<std::string> known;
  for (const auto& task : (*listed)["tasks"])
    if (task.contains("id") && task["id"].is_string()) known.insert(task["id"].get<std::string>());

  MirrorAlignment done;
  const fs::path dir = fs::path(vault_path) / "tasks";
  // Collected before any change, because a directory iterator need not show a steady picture while
  // files are removed and written under it.
  std::vector<fs::path> mirrors;
  std::error_code ec;
  // A folder that cannot be opened sets `ec` and leaves the list empty; the restore at the end
  // still runs.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!common::is_valid_utf8(name) || !name.ends_with(".md") || name.find(".conflict") != std::string::npos) continue;
    std::error_code kind_ec;
    if (it->symlink_status(kind_ec).type() != fs::file_type::regular) continue;
    mirrors.push_back(it->path());
  }
  for (const auto& path : mirrors) {
    auto text = read_whole_file(path);
    // A file can be gone by now: rewriting a task removes its files under older names, which may
    // come later in this list.
    if (!text) continue;
    auto owner = mirror_frontmatter_value(*text, "task_id");
    if (!owner || owner->empty()) continue;
    if (!known.count(*owner)) {
      // The removal reads the file again, so one whose owner changed since the read above stays.
      if (remove_mirror_file_if_owned(path, "task_id", {*owner}) == MirrorRemoval::Removed) ++done.removed;
      continue;
    }
    auto task = db::get_task(db_path, *owner);
    // A failed lookup leaves the file as it is.
    if (!task) continue;
    if (is_series_occurrence(*task)) {
      done.removed += remove_occurrence_files(dir, *task);
      continue;
    }
    if (auto written = create_task_vault_file(vault_path, *task))
      ++done.rewritten;
    else
      common::log_error("Warning: failed to rewrite task vault file: {}", written.error());
  }
  done.restored = restore_missing_task_mirror_files(vault_path, db_path);
  return done;
}

}  // namespace ingestion
