#include "ingestion/writers/outcome_mirror_file.hpp"

#include <filesystem>
#include <system_error>

#include "common/text.hpp"
#include "ingestion/writers/task_mirror_files.hpp"
#include "ingestion/writers/vault_write.hpp"

namespace ingestion {
namespace fs = std::filesystem;
using common::Json;

namespace {

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member as text when it is a non-empty string, else the fallback.
std::string text_or(const Json& object, const char* key, std::string_view fallback) {
  const Json* value = member(object, key);
  if (value && value->is_string() && !value->get_ref<const std::string&>().empty()) return value->get<std::string>();
  return std::string(fallback);
}

std::string related_lines(const Json& outcome) {
  const Json* value = member(outcome, "related_entities");
  if (!value || !value->is_array()) return "- (None)";
  std::string out;
  for (const auto& item : *value) {
    if (!item.is_string()) continue;
    if (!out.empty()) out += "\n";
    out += "- " + item.get<std::string>();
  }
  return out;
}

}  // namespace

std::string render_outcome_markdown(const Json& outcome, std::string_view task_title) {
  // Identity fields keep an empty string as given (they name the record);
  // the shown texts fall back when empty.
  const auto ident = [&outcome](const char* key) {
    const Json* value = member(outcome, key);
    return value && value->is_string() ? value->get<std::string>() : std::string("unknown");
  };
  const std::string id = ident("id");
  const std::string task_id = ident("task_id");
  const std::string type = ident("outcome_type");
  const std::string date = ident("date");
  const Json* title_value = member(outcome, "title");
  const std::string title =
      title_value && title_value->is_string() ? title_value->get<std::string>() : std::string("Untitled Outcome");
  const Json* evidence = member(outcome, "evidence");
  const Json none = Json();
  const Json& ev = evidence ? *evidence : none;

  std::string out;
  const auto line = [&out](std::string_view text) {
    out += text;
    out += "\n";
  };
  line("---");
  line("type: Outcome");
  line("outcome_id: " + yaml_scalar(id));
  line("task_id: " + yaml_scalar(task_id));
  line("outcome_type: " + yaml_scalar(type));
  line("title: " + yaml_scalar(title));
  line("date: " + yaml_scalar(date));
  line("---");
  line("");
  line("# " + title);
  line("");
  line("**Type:** " + type + "  ");
  line("**Task:** " + std::string(task_title.empty() ? "Unknown Task" : task_title) + " (" + task_id + ")  ");
  line("**Date:** " + date + "  ");
  line("");
  line("## Summary");
  line(text_or(outcome, "description", "(No description provided)"));
  line("");
  line("## Contact Info");
  line(text_or(ev, "contact_info", "(None)"));
  line("");
  line("## Email Summary");
  line(text_or(ev, "email_summary", "(None)"));
  line("");
  line("## Notes");
  line(text_or(ev, "notes", "(None)"));
  line("");
  line("## Related Entities");
  line(related_lines(outcome));
  line("");
  line("## Next Steps");
  line("(Add next steps here)");
  return out;
}

common::Result<std::string, std::string> create_outcome_vault_file(const std::string& vault_path, const Json& outcome,
                                                                   std::string_view task_title) {
  const fs::path vault(vault_path);
  const fs::path dir = vault / "outcomes";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return common::Err("Failed to create outcomes directory: " + ec.message());
  const auto text_of = [&outcome](const char* key) {
    const Json* value = member(outcome, key);
    return value && value->is_string() ? value->get<std::string>() : std::string("unknown");
  };
  const fs::path path = dir / outcome_vault_filename(text_of("outcome_type"), text_of("date"));
  // The folder is agent-reachable: a link planted as "outcomes" must not
  // carry the write out of the vault.
  if (!target_inside_vault(vault, path)) return common::Err(std::string("Failed to write outcome file: ") + kOutsideVaultRefusal);
  auto written = write_file_if_changed(path, render_outcome_markdown(outcome, task_title));
  if (!written) return common::Err("Failed to write outcome file: " + written.error());
  return common::utf8_lossy(path.string());
}

}  // namespace ingestion
