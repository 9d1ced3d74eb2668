// The Markdown mirror files of tasks ("<vault>/tasks") and outcomes
// ("<vault>/outcomes"), so the user can read and annotate them beside their
// notes. Each begins with front matter naming its record (`task_id`,
// `outcome_id`); a file is removed only when that owner key names one of the
// records being removed, so a user's own note with a similar name survives.
//
// File names come from agent text (titles, outcome types, dates). They are
// reduced to one plain name inside their folder: no separator, no "..", no
// leading dot, no control character, and at most kMaxNameStemBytes bytes
// before the short id, so no title can write outside the folder, hide a file
// or exceed the file system's name limit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace ingestion {

inline constexpr std::size_t kMaxNameStemBytes = 120;

// A text as a YAML front matter value reads back: plain when it may be,
// quoted or a literal block otherwise.
std::string yaml_scalar(std::string_view text);

// Up to 8 lower-case letters and digits of the id (after "task-"), or the
// first 8 hex digits of its SHA-256 when fewer than 4 remain.
std::string short_task_id(std::string_view task_id);

// Lower case; every character that is neither a letter, a number nor a
// space becomes "_"; runs of spaces become one "_", ends trimmed. Cut to
// kMaxNameStemBytes at a character boundary.
std::string task_title_slug(std::string_view title);

// "{slug}-{short id}.md", the slug "task" when the title gives none.
std::string task_vault_filename(std::string_view title, std::string_view task_id);

// "{type}_{date}.md": type lower-cased with spaces as "_", the date without
// "-" and ":" and with "T" as "_"; characters that could leave the folder or
// hide the file become "_".
std::string outcome_vault_filename(std::string_view outcome_type, std::string_view date);

// The names an outcome's note may have: outcome_vault_filename, then the same
// stem followed by "-" and up to 8 letters and digits of the id (after
// "outcome-") for when the first is taken by another note.
std::vector<std::string> outcome_vault_filenames(std::string_view outcome_type, std::string_view date,
                                                 std::string_view outcome_id);

std::string render_task_markdown(const common::Json& task);

// Writes the task's file when its content changed and removes the stale
// copies under its older names that it owns. An occurrence of a series gets
// no file (its own ones are removed) and the path it would have is given. The file's path, or
// "Failed to create tasks directory: {error}" / "Failed to write task file: {error}".
common::Result<std::string, std::string> create_task_vault_file(const std::string& vault_path,
                                                                const common::Json& task);

// Writes the file of every stored task that has none under its name (a
// kill after the task's commit and before its file's write leaves it so);
// the others are not touched. The number written; failures are printed.
// Occurrences of a series get none, and lose the ones they own (written by
// earlier versions).
std::size_t restore_missing_task_mirror_files(const std::string& vault_path, const std::string& db_path);

// A recurring series has one mirror file, its template's (the template is
// the series' first occurrence and carries its rule, dates and priority);
// the occurrences made from it have none, whichever path writes files
// (creating, updating, a rescan, a clear, a restore, sync), so a daily
// series never fills the folder. True for a task with a parent series.
bool is_series_occurrence(const common::Json& task);

// Removes the files in `tasks_dir` that the occurrence owns; the number removed.
std::size_t remove_occurrence_files(const std::filesystem::path& tasks_dir, const common::Json& task);

// Names in the folder ending in "-{short id}.md", conflict copies left out.
std::vector<std::string> task_files_named_for_id(const std::filesystem::path& tasks_dir, std::string_view task_id);

std::optional<std::string> mirror_frontmatter_value(std::string_view text, std::string_view key);

// Whose file is at `path`: nobody's (nothing there), the record's named by
// `key` in its front matter when that equals `id`, else another's (another
// record, a user's file, or one that cannot be read).
enum class MirrorOwner { Nobody, Same, Other };
MirrorOwner mirror_file_owner(const std::filesystem::path& path, std::string_view key, std::string_view id);

enum class MirrorRemoval { Removed, Kept, Missing };

MirrorRemoval remove_mirror_file_if_owned(const std::filesystem::path& path, std::string_view key,
                                          const std::vector<std::string>& accepted_ids);

// After a task was deleted: removes the mirror files of the task, its future
// instances and its outcomes named in the deletion report, and clears their
// graph entities. The number of files removed.
std::size_t remove_task_mirror_files(const std::string& db_path, const std::string& vault_path,
                                     const std::string& task_id, const common::Json& report);

}  // namespace ingestion
