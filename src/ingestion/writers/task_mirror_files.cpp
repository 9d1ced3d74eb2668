/*
 * Names, renders, finds and removes the Markdown files that mirror tasks and outcomes. A name is
 * made from readable fields, mostly with a short form of the id, while the full id goes into the
 * front matter. Since names can collide, a removal first reads that id back and deletes the file
 * on a match alone. Writing a task renders it, writes the file and then sweeps its older names;
 * removing a task follows its deletion report through both folders and clears the matching
 * database entities. The quoting helpers serve yaml_scalar, which chooses among them.
 */
#include "ingestion/writers/task_mirror_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unicode_props.hpp"
#include "db/agent_tokens.hpp"
#include "db/graph_merge.hpp"
#include "ingestion/concepts/frontmatter_yaml.hpp"
#include "ingestion/writers/backup.hpp"
#include "ingestion/writers/mirror_fields.hpp"
#include "ingestion/writers/vault_write.hpp"

namespace ingestion {
namespace fs = std::filesystem;
using common::Json;

namespace {

// A character single quotes cannot carry: C0 controls other than tab and
// line feed, DEL, C1 controls, and bytes that are not UTF-8.
bool has_unprintable(std::string_view text) {
  if (!common::is_valid_utf8(text)) return true;
  for (char32_t cp : common::decode_utf8(text)) {
    // Line feeds pass so that yaml_scalar can send them to a literal block. A carriage return does
    // not, so a text with "\r\n" takes the double-quoted form.
    if (cp == U'\t' || cp == U'\n') continue;
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0xFEFF) return true;
  }
  return false;
}

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (char32_t cp : common::decode_utf8(common::utf8_lossy(text))) {
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
        else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0xFEFF) out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
        else out += common::encode_utf8(std::u32string_view(&cp, 1));
    }
  }
  return out + "\"";
}

// A quote inside is doubled, the one escape this form has: it's becomes 'it''s'. Control
// characters and line breaks must be ruled out by the caller.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The text must not be empty, as its first and last characters are read at once. The tests look
// for what would change the structure: an indicator at the start, a ": " or final ":" that makes a
// mapping key, a " #" that opens a comment. "a:b" and "a#b" stay plain.
bool needs_quotes(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (blank(text.front()) || blank(text.back())) return true;
  if (std::string_view("#,[]{}&*!|>'\"%@`").find(text.front()) != std::string_view::npos) return true;
  if (text == "-" || text == "?" || text == ":") return true;
  if (text.starts_with("- ") || text.starts_with("? ") || text.starts_with(": ")) return true;
  if (text.starts_with("---") || text.starts_with("...")) return true;
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return true;
  if (text.back() == ':') return true;
  return false;
}

std::string literal_block(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // The last piece is what follows the final line break: empty when the text
  // ends with one.
  std::size_t trailing_breaks = 0;
  if (lines.back().empty()) {
    lines.pop_back();
    trailing_breaks = 1;
    while (!lines.empty() && lines.back().empty()) {
      lines.pop_back();
      ++trailing_breaks;
    }
  }
  // The sign after "|" tells a YAML reader what to do with the final line breaks: "a\nb" gets "|-"
  // (none), "a\nb\n" gets "|" (one), and "a\n\n" gets "|+" (keep them all).
  std::string header = "|";
  if (!lines.empty() && !lines.front().empty() && lines.front().front() == ' ') header += "2";
  if (trailing_breaks == 0) header += "-";
  else if (trailing_breaks > 1) header += "+";
  std::string out = header;
  for (auto line : lines) out += line.empty() ? std::string("\n") : "\n  " + std::string(line);
  // Starts at 1 because the caller's own line end supplies the last break.
  for (std::size_t i = 1; i < trailing_breaks; ++i) out += "\n";
  return out;
}

// The text cut to at most `max` bytes, never inside a UTF-8 sequence.
std::string cut_at_boundary(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  // Bytes of the form 10xxxxxx continue a sequence, so the cut steps back to where the sequence
  // starts. A two-byte letter after "a", cut at 2, leaves "a".
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// The name without an id. Tasks with equal titles share it, so finding such a file says nothing
// about whose it is.
std::string plain_slug_name(std::string_view title) { return task_title_slug(title) + ".md"; }

std::string without_md(const std::string& name) {
  return name.ends_with(".md") ? name.substr(0, name.size() - 3) : name;
}

// A link counts as itself, so one whose target is gone still occupies its name.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A failure is logged and not returned, so one entity that cannot be cleared does not stop the
// sweep over the others.
void clear_mirror_entity(const std::string& db_path, const std::string& entity_id, std::string_view type,
                         std::string_view key, const std::vector<std::string>& ids) {
  auto cleared = db::delete_mirror_entity(db_path, entity_id, type, key, ids);
  if (!cleared)
    common::log_error("Could not clear the mirror entity for {}: {}", entity_id, cleared.error().display());
}

}  // namespace

// The order of the tests matters. Empty comes first because needs_quotes reads the first
// character; unprintable text comes before line breaks because a literal block has no escapes. The
// last test quotes text that would read back as something other than a string, such as a number.
std::string yaml_scalar(std::string_view text) {
  if (text.empty()) return "''";
  if (has_unprintable(text)) return double_quoted(text);
  if (text.find('\n') != std::string_view::npos) return literal_block(text);
  if (needs_quotes(text) || !okf_sync::resolve_plain_scalar(text).is_string()) return single_quoted(text);
  return std::string(text);
}

// Takes the first eight ASCII letters and digits, lower-cased: "task-3F2A-99bc-77" gives
// "3f2a99bc". Ids that agree that far share the result, so it helps to find a file but does not
// prove its owner.
std::string short_task_id(std::string_view task_id) {
  std::string_view rest = task_id.starts_with("task-") ? task_id.substr(5) : task_id;
  std::string out;
  for (char c : rest) {
    if (out.size() == 8) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    else if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
  }
  // Under four usable characters would collide too easily, so the hash of the whole id, prefix
  // included, stands in.
  if (out.size() >= 4) return out;
  return db::agent_token_hash(task_id).substr(0, 8);
}

std::string task_title_slug(std::string_view title) {
  std::u32string mapped;
  for (char32_t cp : common::decode_utf8(common::to_lower(title))) {
    // Dots and slashes become "_" too, so a title can neither form a path nor bring ".conflict"
    // into the name. "Call Bob: 3pm!" ends as "call_bob__3pm_": one "_" for the colon, one for the
    // space.
    if (cp == U' ' || common::is_alphabetic(cp) || common::is_number(cp)) mapped += cp;
    else mapped += U'_';
  }
  std::string slug;
  std::size_t i = 0;
  while (i < mapped.size()) {
    while (i < mapped.size() && mapped[i] == U' ') ++i;
    std::size_t j = i;
    while (j < mapped.size() && mapped[j] != U' ') ++j;
    if (j > i) {
      if (!slug.empty()) slug += "_";
      slug += common::encode_utf8(std::u32string_view(mapped).substr(i, j - i));
    }
    i = j;
  }
  return cut_at_boundary(std::move(slug), kMaxNameStemBytes);
}

std::string task_vault_filename(std::string_view title, std::string_view task_id) {
  std::string slug = task_title_slug(title);
  // Reached by an empty title or one of spaces alone; other characters leave at least a "_".
  if (slug.empty()) slug = "task";
  return slug + "-" + short_task_id(task_id) + ".md";
}

// Spaces in the type become "_", and the date loses its "-" and ":", with "T" turned into "_": a
// time part "T10:30" ends as "_1030". The id plays no part, so outcomes of one type and date get
// the same name.
std::string outcome_vault_filename(std::string_view outcome_type, std::string_view date) {
  std::string type = common::to_lower(outcome_type);
  for (char& c : type)
    if (c == ' ') c = '_';
  std::string when;
  for (char c : date) {
    if (c == '-' || c == ':') continue;
    when += c == 'T' ? '_' : c;
  }
  std::string stem = common::utf8_lossy(type + "_" + when);
  // Type and date are free text from the record. Replacing the separators keeps the name a single
  // component, and the next step keeps it from being a hidden file or "..".
  for (char& c : stem)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  if (stem.front() == '.') stem.front() = '_';
  return cut_at_boundary(std::move(stem), 2 * kMaxNameStemBytes) + ".md";
}

// The plain name comes first and the one with the id second; create_outcome_vault_file relies on
// that order. The "outcome-" prefix is cut here because short_task_id drops just "task-":
// "outcome-12ab34cd" would otherwise shorten to "outcome1", nearly the same for every outcome.
std::vector<std::string> outcome_vault_filenames(std::string_view outcome_type, std::string_view date,
                                                 std::string_view outcome_id) {
  std::string plain = outcome_vault_filename(outcome_type, date);
  std::string_view rest = outcome_id.starts_with("outcome-") ? outcome_id.substr(8) : outcome_id;
  std::string suffixed = without_md(plain) + "-" + short_task_id(rest) + ".md";
  return {std::move(plain), std::move(suffixed)};
}

std::string render_task_markdown(const Json& task) {
  const std::string id = mirror_string_or(task, "id", "unknown");
  const std::string title = mirror_string_or(task, "title", "Untitled Task");
  const std::string status = mirror_string_or(task, "status", "Active");
  // A task set for a time (an event, an occurrence of a series) has no due
  // date of its own: its start is when it is due.
  const std::string due = mirror_string_or(task, "due_date", mirror_string_or(task, "start_at", "Not set"));
  const std::string priority = mirror_string_or(task, "priority", "medium");
  const std::string category = mirror_string_or(task, "category", "general");
  const std::string description = mirror_text_or(task, "description", "(No description provided)");
  std::string out;
  const auto line = [&out](std::string_view text) {
    out += text;
    out += "\n";
  };
  line("---");
  line("type: Task");
  // The owner checks for tasks look up this key. An id of digits alone is written in quotes, which
  // mirror_frontmatter_value strips again.
  line("task_id: " + yaml_scalar(id));
  line("title: " + yaml_scalar(title));
  line("status: " + yaml_scalar(status));
  line("due_date: " + yaml_scalar(due));
  line("priority: " + yaml_scalar(priority));
  line("category: " + yaml_scalar(category));
  line("---");
  line("");
  line("# Task: " + title);
  line("");
  line("**Status:** " + status + "  ");
  line("**Due:** " + due + "  ");
  line("**Priority:** " + priority + "  ");
  line("**Category:** " + category);
  line("");
  line("## Objective");
  line(description);
  line("");
  line("## Expected Outcomes");
  line(mirror_bullet_list(task, "expected_outcomes", "- (None specified)"));
  line("");
  line("## Related Entities");
  line(mirror_bullet_list(task, "related_entities", "- (None)"));
  line("");
  line("## Progress");
  line("(Outcomes will be linked here as they are recorded)");
  line("");
  line("## Notes");
  line("(Add your own notes and thoughts here)");
  return out;
}

std::size_t remove_occurrence_files(const fs::path& tasks_dir, const Json& task) {
  const std::string title = mirror_string_or(task, "title", "Untitled Task");
  const std::string id = mirror_string_or(task, "id", "unknown");
  std::vector<std::string> names = task_files_named_for_id(tasks_dir, id);
  // Added so that the expected name is tried even when the folder listing gave nothing. When both
  // supply it, the sort and unique below leave one.
  names.push_back(task_vault_filename(title, id));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::size_t removed = 0;
  for (const auto& candidate : names)
    if (remove_mirror_file_if_owned(tasks_dir / candidate, "task_id", {id}) == MirrorRemoval::Removed) ++removed;
  return removed;
}

bool is_series_occurrence(const Json& task) {
  if (!task.is_object()) return false;
  auto parent = task.find("recurrence_parent_id");
  // A null or missing parent id makes it an ordinary task.
  return parent != task.end() && parent->is_string();
}

common::Result<std::string, std::string> create_task_vault_file(const std::string& vault_path, const Json& task) {
  const std::string title = mirror_string_or(task, "title", "Untitled Task");
  const std::string id = mirror_string_or(task, "id", "unknown");
  const std::string name = task_vault_filename(title, id);
  auto target = mirror_file_target(vault_path, "tasks", name, "task");
  if (!target) return common::Err(target.error());
  const fs::path& path = *target;
  const fs::path dir = path.parent_path();
  if (is_series_occurrence(task)) {
    // An occurrence gets no file and loses any it has. The path returned is where its file would
    // be, so success here does not mean that a file exists.
    remove_occurrence_files(dir, task);
    return common::utf8_lossy(path.string());
  }
  auto written = write_own_file(path, render_task_markdown(task));
  if (!written) return common::Err("Failed to write task file: " + written.error());
  // The sweep waits for the write to succeed, so a failure leaves the old file in place. After a
  // change of title from "Pay rent" to "Pay bills", "pay_rent-1a2b3c4d.md" is found by its id
  // suffix. The name just written is passed over.
  std::vector<std::string> stale = task_files_named_for_id(dir, id);
  stale.push_back(plain_slug_name(title));
  for (const auto& candidate : stale)
    if (candidate != name) remove_mirror_file_if_owned(dir / candidate, "task_id", {id});
  return common::utf8_lossy(path.string());
}

// Matches by name alone, so a task with the same short id is found as well; callers must check the
// owner before they delete. A folder that cannot be read gives an empty list.
std::vector<std::string> task_files_named_for_id(const fs::path& tasks_dir, std::string_view task_id) {
  std::vector<std::string> names;
  const std::string suffix = "-" + short_task_id(task_id) + ".md";
  std::error_code ec;
  fs::directory_iterator it(tasks_dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!common::is_valid_utf8(name)) continue;
    // A conflict copy carries the same `task_id` as the mirror file, so the owner check would not
    // spare it; its name has to.
    if (name.ends_with(suffix) && name.find(".conflict") == std::string::npos) names.push_back(std::move(name));
  }
  return names;
}

// A line scan, not a YAML parse. The first line must be "---", and the key must start its line
// with ":" right after it; the first match decides. "task_id: 'task-1'" gives "task-1". A key
// without a value gives an empty string, which differs from no result.
std::optional<std::string> mirror_frontmatter_value(std::string_view text, std::string_view key) {
  const auto trim = [](std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return std::string_view();
    return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
  };
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      if (trim(line) != "---") return std::nullopt;
      first = false;
    } else if (trim(line) == "---") {
      // The front matter ends here, so a `task_id:` line in the body names no owner.
      return std::nullopt;
    } else if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      std::string_view value = trim(line.substr(key.size() + 1));
      while (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.remove_suffix(1);
      return std::string(value);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

MirrorOwner mirror_file_owner(const fs::path& path, std::string_view key, std::string_view id) {
  if (!exists_no_follow(path)) return MirrorOwner::Nobody;
  auto text = read_whole_file(path);
  // A file that cannot be read as text counts as someone else's, so a writer does not take its
  // name.
  if (!text || !common::is_valid_utf8(*text)) return MirrorOwner::Other;
  auto owner = mirror_frontmatter_value(*text, key);
  return owner && *owner == id ? MirrorOwner::Same : MirrorOwner::Other;
}

MirrorRemoval remove_mirror_file_if_owned(const fs::path& path, std::string_view key,
                                          const std::vector<std::string>& accepted_ids) {
  auto text = read_whole_file(path);
  // A failed read alone does not mean the file is gone: if something still has the name, it is
  // reported as kept.
  if (!text) return exists_no_follow(path) ? MirrorRemoval::Kept : MirrorRemoval::Missing;
  if (!common::is_valid_utf8(*text)) return MirrorRemoval::Kept;
  auto owner = mirror_frontmatter_value(*text, key);
  if (!owner) return MirrorRemoval::Kept;
  bool accepted = false;
  for (const auto& id : accepted_ids) accepted = accepted || id == *owner;
  if (!accepted) return MirrorRemoval::Kept;
  std::error_code ec;
  // A file that vanished since the read makes remove() return false without an error, and is
  // reported as kept.
  return fs::remove(path, ec) && !ec ? MirrorRemoval::Removed : MirrorRemoval::Kept;
}

std::size_t remove_task_mirror_files(const std::string& db_path, const std::string& vault_path,
                                     const std::string& task_id, const Json& report) {
  struct Cleared {
    std::string id, title;
  };
  // With no title in the report the computed names are left out, and files are found by their id
  // suffix alone.
  std::vector<Cleared> tasks{{task_id, mirror_string_or(report, "task_title", "")}};
  if (report.is_object() && report.contains("future_instances") && report["future_instances"].is_array())
    for (const auto& instance : report["future_instances"])
      if (instance.is_object() && instance.contains("id") && instance["id"].is_string())
        tasks.push_back({instance["id"].get<std::string>(), mirror_string_or(instance, "title", "")});
  // The ids are accepted together for each name, because instances with one title share the name
  // without an id and the file there may belong to any of them.
  std::vector<std::string> accepted;
  for (const auto& t : tasks) accepted.push_back(t.id);

  // The folders are agent-reachable: one replaced by a link out of the vault
  // must not let the sweep delete owned-looking files over there.
  const fs::path tasks_dir = fs::path(vault_path) / "tasks";
  const fs::path outcomes_dir = fs::path(vault_path) / "outcomes";
  const bool tasks_inside = target_inside_vault(vault_path, tasks_dir);
  const bool outcomes_inside = target_inside_vault(vault_path, outcomes_dir);
  std::set<std::string> names;
  for (const auto& t : tasks) {
    if (!t.title.empty()) {
      names.insert(task_vault_filename(t.title, t.id));
      names.insert(plain_slug_name(t.title));
    }
    for (auto& name : task_files_named_for_id(tasks_dir, t.id)) names.insert(std::move(name));
  }
  // An empty set skips the entity clearing for this folder along with the removals; the outcomes
  // folder has its own test below.
  if (!tasks_inside) names.clear();

  std::size_t removed = 0;
  for (const auto& name : names) {
    const fs::path path = tasks_dir / name;
    const MirrorRemoval outcome = remove_mirror_file_if_owned(path, "task_id", accepted);
    if (outcome == MirrorRemoval::Removed) ++removed;
    if (outcome == MirrorRemoval::Kept)
      common::log_error("Kept {}: it belongs to another task", path.string());
    // The entity goes when no file is left under the name, whether it was removed now or missing
    // before; a kept file keeps its entity. The entity id is the path without ".md", as in
    // "tasks/pay_rent-1a2b3c4d".
    if (!exists_no_follow(path)) clear_mirror_entity(db_path, "tasks/" + without_md(name), "Task", "task_id", accepted);
  }

  if (outcomes_inside && report.is_object() && report.contains("outcomes") && report["outcomes"].is_array()) {
    for (const auto& outcome : report["outcomes"]) {
      if (!outcome.is_object()) continue;
      const auto field = [&](const char* key) -> const Json* {
        auto it = outcome.find(key);
        return it != outcome.end() && it->is_string() ? &*it : nullptr;
      };
      const Json *id = field("id"), *type = field("outcome_type"), *date = field("date");
      if (!id || !type || !date) continue;
      const std::vector<std::string> ids{id->get<std::string>()};
      // Which of the two names holds the note depended on what was there when it was written, so
      // both are tried. Just this outcome's id is accepted, so another's note under the plain name
      // stays.
      for (const std::string& name :
           outcome_vault_filenames(type->get<std::string>(), date->get<std::string>(), ids.front())) {
        const fs::path path = outcomes_dir / name;
        if (remove_mirror_file_if_owned(path, "outcome_id", ids) == MirrorRemoval::Removed) ++removed;
        if (!exists_no_follow(path))
          clear_mirror_entity(db_path, "outcomes/" + without_md(name), "Outcome", "outcome_id", ids);
      }
    }
  }
  return removed;
}

}  // namespace ingestion
