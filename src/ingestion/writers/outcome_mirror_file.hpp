// The Markdown mirror file of an outcome, "<vault>/outcomes/{type}_{date}.md"
// (names from outcome_vault_filenames): front matter naming the outcome
// (`outcome_id`, so removal can tell whose file it is), its task, type,
// title and date, then a body with the summary, the evidence texts and the
// related entities.
//
// Outcome JSON read here: id, task_id, outcome_type, title, date,
// description, related_entities (array; string elements only) and evidence
// (object; its string members contact_info, email_summary and notes).
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace ingestion {

std::string render_outcome_markdown(const common::Json& outcome, std::string_view task_title);

// Writes the outcome's file when its content changed. The file's path, or
// "Failed to create outcomes directory: {error}" / "Failed to write outcome
// file: {error}". When "{type}_{date}.md" holds another outcome's note (or a
// file of the user's), the note goes to "{type}_{date}-{short id}.md"; a file
// owned by another is never replaced.
common::Result<std::string, std::string> create_outcome_vault_file(const std::string& vault_path,
                                                                   const common::Json& outcome,
                                                                   std::string_view task_title);

}  // namespace ingestion
