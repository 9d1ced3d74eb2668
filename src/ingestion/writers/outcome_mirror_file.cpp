/*
 * Turns an outcome record into a Markdown note and stores it in the vault's outcomes folder.
 * Rendering builds a string and touches no disk. The writer takes the candidate names in order,
 * resolves each to a path, asks whose note sits there, and writes at the first name that is free
 * or already belongs to this outcome. That question is answered from the `outcome_id` line the
 * renderer puts in the front matter, so both functions must use the same key and the same id.
 */
#include "ingestion/writers/outcome_mirror_file.hpp"

#include "common/text.hpp"
#include "ingestion/writers/backup.hpp"
#include "ingestion/writers/mirror_fields.hpp"
#include "ingestion/writers/task_mirror_files.hpp"
#include "ingestion/writers/vault_write.hpp"

namespace ingestion {
using common::Json;

std::string render_outcome_markdown(const Json& outcome, std::string_view task_title) {
  // Identity fields keep an empty string as given (they name the record);
  // the shown texts fall back when empty.
  const auto ident = [&outcome](const char* key) { return mirror_string_or(outcome, key, "unknown"); };
  const std::string id = ident("id");
  const std::string task_id = ident("task_id");
  const std::string type = ident("outcome_type");
  const std::string date = ident("date");
  const std::string title = mirror_string_or(outcome, "title", "Untitled Outcome");
  // Both arms of the conditional below are lvalues, so `ev` refers into the record without a copy.
  // Null has no members, so missing evidence shows the fallback texts.
  const Json none = Json();
  const Json& ev = outcome.is_object() && outcome.contains("evidence") ? outcome.at("evidence") : none;

  std::string out;
  const auto line = [&out](std::string_view text) {
    out += text;
    out += "\n";
  };
  line("---");
  line("type: Outcome");
  // Front matter values go through yaml_scalar because a title such as "a: b" would otherwise read
  // as a nested mapping; the body below takes the same texts as they are.
  line("outcome_id: " + yaml_scalar(id));
  line("task_id: " + yaml_scalar(task_id));
  line("outcome_type: " + yaml_scalar(type));
  line("title: " + yaml_scalar(title));
  line("date: " + yaml_scalar(date));
  line("---");
  line("");
  line("# " + title);
  line("");
  // The two spaces at the end are a Markdown hard line break; without them the three fields would
  // run together in one paragraph.
  line("**Type:** " + type + "  ");
  line("**Task:** " + std::string(task_title.empty() ? "Unknown Task" : task_title) + " (" + task_id + ")  ");
  line("**Date:** " + date + "  ");
  line("");
  line("## Summary");
  line(mirror_text_or(outcome, "description", "(No description provided)"));
  line("");
  line("## Contact Info");
  line(mirror_text_or(ev, "contact_info", "(None)"));
  line("");
  line("## Email Summary");
  line(mirror_text_or(ev, "email_summary", "(None)"));
  line("");
  line("## Notes");
  line(mirror_text_or(ev, "notes", "(None)"));
  line("");
  line("## Related Entities");
  line(mirror_bullet_list(outcome, "related_entities", "- (None)"));
  line("");
  line("## Next Steps");
  line("(Add next steps here)");
  return out;
}

common::Result<std::string, std::string> create_outcome_vault_file(const std::string& vault_path, const Json& outcome,
                                                                   std::string_view task_title) {
  // The fallback must match the renderer's, since this id is compared with the one written in the
  // file.
  const std::string id = mirror_string_or(outcome, "id", "unknown");
  const auto names = outcome_vault_filenames(mirror_string_or(outcome, "outcome_type", "unknown"),
                                             mirror_string_or(outcome, "date", "unknown"), id);
  for (const std::string& name : names) {
    auto path = mirror_file_target(vault_path, "outcomes", name, "outcome");
    if (!path) return common::Err(path.error());
    // A name that holds another outcome's note (or the user's own file) is
    // taken: that note must survive this one.
    if (mirror_file_owner(*path, "outcome_id", id) == MirrorOwner::Other) continue;
    auto written = write_own_file(*path, render_outcome_markdown(outcome, task_title));
    if (!written) return common::Err("Failed to write outcome file: " + written.error());
    return common::utf8_lossy(path->string());
  }
  return common::Err("Failed to write outcome file: " + names.back() + " already holds another note");
}

}  // namespace ingestion
