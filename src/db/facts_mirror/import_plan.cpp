/*
 * Works out what an edited facts file would change in the store and then carries it out. The text
 * is cut into fenced blocks, each block is read as YAML, and each becomes an item with an action
 * and, for a create or update, an operation. Preview and apply both build this plan afresh from
 * the file and the store, and the digest from the preview must still match the file when applying.
 * Operations run one by one, so a failed one doesn't undo those before it.
 */
#include "db/facts_mirror/import_plan.hpp"

#include <fmt/format.h>

#include <set>

#include "common/text.hpp"
#include "db/facts/disputes.hpp"
#include "db/facts/normalize.hpp"
#include "db/facts/propose.hpp"
#include "db/facts/review.hpp"
#include "db/facts_mirror/file.hpp"
#include "db/facts_mirror/format.hpp"
#include "db/facts_mirror/yaml.hpp"

namespace db::facts_mirror {
namespace {

using common::Json;

constexpr const char* kFactsFileSource = "written by user in facts.md";

// Unlike stored_text, this trims the value and tells an absent or non-text member (none) from an
// empty one.
std::optional<std::string> text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::string(common::trim(it->get_ref<const std::string&>()));
}

std::string stored_text(const Json& fact, const char* key) {
  auto it = fact.find(key);
  return it != fact.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Compares exactly, without trimming or folding case. An absent or non-text member equals nothing,
// not even empty text.
bool stored_equals(const Json& fact, const char* key, const std::string& value) {
  auto it = fact.find(key);
  return it != fact.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

Item error_item(std::size_t line, std::string label, std::string note) {
  Item item;
  item.action = "error";
  item.label = std::move(label);
  item.note = std::move(note);
  item.line = line;
  return item;
}

// Fills an item with an update that names only the parts that differ, each with a line for the
// user in changes. Statement, fields and tags go into the patch, domain and kind into members of
// their own, because apply_import sends them through two different store calls. The caller must
// already have checked that the block's rev matches the stored fact.
void build_update(Item& item, const Json& block, const Json& stored, const std::string& id, const std::string& domain,
                  const std::string& kind, const std::string& statement, const Json& fields,
                  const std::vector<std::string>& tags) {
  OpUpdate op;
  op.id = id;
  if (!stored_equals(stored, "statement", statement)) {
    item.changes.push_back(fmt::format("statement: \u201c{}\u201d \u2192 \u201c{}\u201d",
                                       short_text(stored_text(stored, "statement")), short_text(statement)));
    op.patch["statement"] = statement;
  }
  Json old_fields = stored.contains("fields") && stored["fields"].is_object() ? stored["fields"] : Json::object();
  // Canonical text makes the order of keys irrelevant, so moving lines about within `fields` is no
  // change.
  if (canonical_text(old_fields) != canonical_text(fields)) {
    // The set joins the keys of both sides, each once and in sorted order. From {a: 1, b: 2} to
    // {a: 1, c: 3} the lines are "b: removed (was 2)" and "c: added 3", with none for a.
    std::set<std::string> keys;
    for (const auto& [key, value] : old_fields.items()) keys.insert(key);
    for (const auto& [key, value] : fields.items()) keys.insert(key);
    for (const std::string& key : keys) {
      const bool in_old = old_fields.contains(key), in_new = fields.contains(key);
      if (in_new && !in_old)
        item.changes.push_back(fmt::format("{}: added {}", key, common::dump_compact(fields[key])));
      else if (in_old && !in_new)
        item.changes.push_back(fmt::format("{}: removed (was {})", key, common::dump_compact(old_fields[key])));
      else if (canonical_text(old_fields[key]) != canonical_text(fields[key]))
        item.changes.push_back(fmt::format("{}: {} \u2192 {}", key, common::dump_compact(old_fields[key]),
                                           common::dump_compact(fields[key])));
    }
    // The patch carries the whole new object and not just the changed keys, so a removed key shows
    // by its absence.
    op.patch["fields"] = fields;
  }
  std::vector<std::string> old_tags;
  if (stored.contains("tags") && stored["tags"].is_array())
    for (const Json& tag : stored["tags"])
      if (tag.is_string()) old_tags.push_back(tag.get<std::string>());
  // Compares in order, as the rev does, so the same tags in another order count as a change.
  if (old_tags != tags) {
    item.changes.push_back(fmt::format("tags: [{}] \u2192 [{}]", join(old_tags, ", "), join(tags, ", ")));
    op.patch["tags"] = tags;
  }
  if (!stored_equals(stored, "domain", domain)) {
    item.changes.push_back(fmt::format("domain: {} \u2192 {}", stored_text(stored, "domain"), domain));
    op.domain = domain;
  }
  if (!stored_equals(stored, "kind", kind)) {
    item.changes.push_back(fmt::format("kind: {} \u2192 {}", stored_text(stored, "kind"), kind));
    op.kind = kind;
  }
  std::vector<std::string> notes;
  // A status edited in the file never reaches the operation; the user is only told that it was
  // ignored.
  if (auto status = text_of(block, "status"); status && !stored_equals(stored, "status", *status))
    notes.push_back("`status` is read-only here and was ignored \u2014 approve or reject in the app.");
  if (!stored_equals(stored, "status", "user_confirmed"))
    notes.push_back("Still pending review \u2014 editing it here does not approve it.");
  if (!notes.empty()) item.note = join(notes, " ");
  item.action = "update";
  item.op = std::move(op);
}

// Fenced blocks: (line of the opening fence, text).
std::vector<std::pair<std::size_t, std::string>> blocks_of(const std::string& text) {
  // Walks the text once, line by line, and collects the lines between an opening and a closing
  // fence. Line numbers start at 1 and refer to the opening fence. Text outside the fences is
  // passed over.
  std::vector<std::pair<std::size_t, std::string>> out;
  std::optional<std::pair<std::size_t, std::vector<std::string>>> open;
  std::size_t line_no = 0, pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    // Lets a file saved with CRLF line ends give the same block text as one with LF.
    if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    ++line_no;
    const std::string_view trimmed = common::trim(line);
    if (!open) {
      // The comparison uses the trimmed line, so an indented fence opens a block too, but one with
      // further text after "yaml" doesn't.
      if (trimmed == "```yaml" || trimmed == "```yml") open.emplace(line_no, std::vector<std::string>{});
    } else if (trimmed == "```") {
      out.emplace_back(open->first, join(open->second, "\n"));
      open.reset();
    } else {
      // The line goes in untrimmed, since its indentation has meaning in YAML. The view in trimmed
      // points into line, so the move has to come after its last use.
      open->second.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace

Json Item::to_json() const {
  Json out = Json::object();
  out["action"] = action;
  out["label"] = label;
  out["line"] = line;
  out["changes"] = changes;
  // The key is present even without a note, with null as its value.
  out["note"] = note ? Json(*note) : Json(nullptr);
  return out;
}

// Cuts at 60 characters and turns line breaks into spaces, so that the result fits into a label or
// a one-line change.
std::string short_text(const std::string& text) {
  std::string out(common::first_chars(text, 60));
  if (common::char_count(text) > 60) out += "\u2026";
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// Lets the user write tags as one comma-separated text: "home, , work" becomes ["home", "work"]. A
// value that isn't text is returned as it is, for normalize_tags to accept or refuse.
Json tags_of(const Json& value) {
  if (!value.is_string()) return value;
  Json out = Json::array();
  const std::string& text = value.get_ref<const std::string&>();
  std::size_t start = 0;
  // The test includes the end position, so empty text and text after a last comma still make one
  // pass with an empty piece, which is dropped. The next start is then past the end and the loop
  // stops.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string piece(common::trim(std::string_view(text).substr(start, comma - start)));
    if (!piece.empty()) out.push_back(piece);
    start = comma + 1;
  }
  return out;
}

namespace {

// Decides what one block means. The content is normalized first, and the first part that fails
// ends the work with one error. A block with an id is then tested for an unknown id, a missing
// rev, no edit, and a stale rev, in this order, before it becomes an update. A block without an id
// becomes a new fact, or is skipped if the store already has it.
Item analyze_read(std::size_t line, const common::Result<Json, std::string>& read, const ComparisonSet& facts) {
  if (!read) return error_item(line, "(unreadable block)", "Couldn't read this block as YAML: " + read.error());
  const Json& block = *read;
  if (!block.is_object()) return error_item(line, "(unreadable block)", "This block isn't a set of `key: value` lines.");

  std::optional<std::string> id = text_of(block, "id");
  // An `id` line left empty counts as no id, so the block is handled as a new fact.
  if (id && id->empty()) id.reset();
  // Names the block in errors raised before the statement has been normalized; it is built from
  // the raw text for that reason.
  std::string label = id ? *id : short_text(text_of(block, "statement").value_or(""));

  auto member = [&](const char* key) { return db::facts::member(block, key); };
  auto domain = db::facts::normalize_slug("domain", member("domain"));
  if (!domain) return error_item(line, label, domain.error().display());
  auto kind = db::facts::normalize_slug("kind", member("kind"));
  if (!kind) return error_item(line, label, kind.error().display());
  auto statement = db::facts::normalize_statement(member("statement"));
  if (!statement) return error_item(line, label, statement.error().display());
  auto fields = db::facts::normalize_fields(member("fields"));
  if (!fields) return error_item(line, label, fields.error().display());
  // Kept in a variable of its own because normalize_tags gets a pointer to it. A `tags` line with
  // no value is null and is passed on as if the line were absent.
  const Json written_tags = member("tags") ? tags_of(*member("tags")) : Json(nullptr);
  auto tags = db::facts::normalize_tags(written_tags.is_null() ? nullptr : &written_tags);
  if (!tags) return error_item(line, label, tags.error().display());
  // What is stored is written back into the file, where it must read again:
  // aliases read once are written out at every use.
  if (auto written = write_bounded_yaml_mapping(Json{{"fields", *fields}, {"tags", *tags}}); !written)
    return error_item(line, label,
                      "This block's aliases make it too large: " + written.error() + ". Write it without aliases.");
  // Hashes the normalized values, so a difference that normalizing removes doesn't count as an
  // edit.
  const std::string block_rev = rev_of(*domain, *kind, *statement, *fields, *tags);

  Item item;
  item.line = line;
  if (id) {
    item.label = short_text(*statement) + " \u2014 " + *id;
    auto stored = facts.find(*id);
    if (stored == facts.end())
      return error_item(line, item.label,
                        "No fact has this id (was it deleted in the app?). Remove the block, or delete its `id`/`rev` "
                        "lines to add it as a new fact.");
    const std::optional<std::string> rev = text_of(block, "rev");
    if (!rev || rev->empty())
      return error_item(line, item.label,
                        "The `rev` line is missing, so I can't tell whether this block is out of date. Export again "
                        "and redo the edit.");
    // Must come before the stale test. Say the file was written at rev A and the store has moved
    // on to B: a block whose content still hashes to A holds no edit and is "unchanged", while one
    // that hashes to C is "stale". Had the store stayed at A, the block at C would be an update.
    if (*rev == block_rev) {
      item.action = "unchanged";
      return item;
    }
    // Here the block is known to be edited. If the stored fact no longer has the rev the edit
    // started from, applying it could overwrite the newer change.
    if (fact_rev(stored->second) != *rev) {
      item.action = "stale";
      item.note =
          "This fact was changed in the app after the file was written, so your edit was not applied. Export again "
          "and redo it.";
      return item;
    }
    build_update(item, block, stored->second, *id, *domain, *kind, *statement, *fields, *tags);
    return item;
  }

  item.label = short_text(*statement);
  const std::string key = db::facts::normalized_for_compare(*statement);
  // Domain and kind must match exactly, the statement only in its form for comparison. Fields and
  // tags aren't looked at, so a block that differs from a stored fact in those alone is skipped
  // too.
  for (const auto& [fact_id, fact] : facts) {
    if (stored_equals(fact, "domain", *domain) && stored_equals(fact, "kind", *kind) &&
        fact.contains("statement") && fact["statement"].is_string() &&
        db::facts::normalized_for_compare(fact["statement"].get<std::string>()) == key) {
      item.action = "skip";
      item.note = "An identical fact already exists; nothing to add.";
      return item;
    }
  }
  item.action = "create";
  item.changes.push_back(fmt::format("new {} / {} fact", *domain, *kind));
  item.note = "Saved as confirmed, since you wrote it.";
  item.op = OpCreate{*domain, *kind, *statement, *fields, *tags};
  return item;
}

}  // namespace

// Judges a single block by itself, without the node budget that plan_blocks shares among the
// blocks of a file.
Item analyze_block(std::size_t line, const std::string& block_text, const ComparisonSet& facts) {
  return analyze_read(line, read_yaml(block_text), facts);
}

std::size_t count(const std::vector<Item>& items, const std::string& action) {
  return static_cast<std::size_t>(
      std::count_if(items.begin(), items.end(), [&](const Item& item) { return item.action == action; }));
}

Plan plan_blocks(const std::string& text, const ComparisonSet& facts) {
  Plan plan;
  std::set<std::string> in_file;
  // One budget for the whole file, so that many small blocks cannot each
  // expand to the most one block may: room for a few blocks that do, and
  // for every node of a file without aliases (fewer nodes than bytes).
  YamlNodeBudget budget(4 * kMaxYamlNodes + text.size());
  for (const auto& [line, block] : blocks_of(text)) {
    // Each read gets the same budget object, so the order of the blocks decides which of them
    // meets the limit.
    const auto read = read_yaml(block, budget);
    plan.items.push_back(analyze_read(line, read, facts));
    // Ids are gathered from the YAML as read and not from the finished item. A block that ends as
    // an error but has a readable id therefore still counts as present in the file.
    if (read && read->is_object() && read->contains("id") && (*read)["id"].is_string())
      in_file.insert((*read)["id"].get<std::string>());
  }
  for (const auto& [id, fact] : facts)
    if (!in_file.count(id)) ++plan.not_in_file;
  // Taken over the whole text, prose included, so an edit outside the blocks changes it as well.
  plan.digest = digest_of(text);
  return plan;
}

// Rejected facts stay out of the comparison set. A block with the id of one is thus told that no
// fact has this id, and a new block that repeats one isn't skipped here but left for propose_fact
// to answer when the plan is applied.
DbResult<Plan> build_plan(const std::string& db_path, const std::string& text) {
  TRY_ASSIGN(Json listed, db::facts::list_facts_for_review(db_path));
  ComparisonSet facts;
  for (const Json& fact : listed)
    if (fact.contains("id") && fact["id"].is_string() && !stored_equals(fact, "status", "rejected"))
      facts.emplace(fact["id"].get<std::string>(), fact);
  return plan_blocks(text, facts);
}

// Builds the plan and reports it without changing the store or the file. The digest in the answer
// is what apply_import expects back.
DbResult<Json> preview_import(const std::string& db_path, const std::filesystem::path& folder,
                              const std::vector<std::string>& watched) {
  TRY(ensure_outside_vault(folder, watched));
  TRY_ASSIGN(std::string text, read_file(folder));
  TRY_ASSIGN(Plan plan, build_plan(db_path, text));
  Json summary = Json::object();
  summary["create"] = count(plan.items, "create");
  summary["update"] = count(plan.items, "update");
  summary["unchanged"] = count(plan.items, "unchanged");
  summary["skipped"] = count(plan.items, "skip");
  summary["stale"] = count(plan.items, "stale");
  summary["errors"] = count(plan.items, "error");
  summary["not_in_file"] = plan.not_in_file;
  Json items = Json::array();
  for (const Item& item : plan.items)
    if (item.action != "unchanged") items.push_back(item.to_json());
  Json out = Json::object();
  out["digest"] = plan.digest;
  out["summary"] = std::move(summary);
  out["note"] = "Facts missing from the file are left alone; nothing is ever deleted by importing.";
  out["items"] = std::move(items);
  return out;
}

// Checks the folder and the digest before it touches the store. The plan is worked out again
// instead of being taken from the preview, so a fact that was changed in the app in between turns
// up as stale here and isn't overwritten.
DbResult<Json> apply_import(const std::string& db_path, const std::filesystem::path& folder,
                            const std::vector<std::string>& watched, const std::string& digest) {
  TRY(ensure_outside_vault(folder, watched));
  TRY_ASSIGN(std::string text, read_file(folder));
  if (digest_of(text) != digest)
    return common::Err(DbError::query("facts.md changed since you previewed it. Preview the import again."));
  TRY_ASSIGN(Plan plan, build_plan(db_path, text));
  std::uint64_t created = 0, updated = 0;
  Json failed = Json::array();
  // Records a failed item and lets the loop go on; what was stored for earlier items stays.
  auto fail = [&](const Item& item, const DbError& e) {
    Json entry = Json::object();
    entry["label"] = item.label;
    entry["line"] = item.line;
    entry["error"] = e.display();
    failed.push_back(std::move(entry));
  };
  // Only items that hold a create or an update do anything here. The others match neither branch
  // and are covered by the counts further down.
  for (const Item& item : plan.items) {
    if (const auto* create = std::get_if<OpCreate>(&item.op)) {
      Json proposal = Json::object();
      proposal["domain"] = create->domain;
      proposal["kind"] = create->kind;
      proposal["statement"] = create->statement;
      proposal["fields"] = create->fields;
      proposal["tags"] = create->tags;
      proposal["sources"] = Json::array({Json{{"file", kFactsFileSource}}});
      auto answer = db::facts::propose_fact(db_path, proposal, db::facts::kFactsFileReviewer, std::nullopt);
      if (!answer) {
        fail(item, answer.error());
        continue;
      }
      // A duplicate (a fact the user rejected earlier, or a second block of
      // the same fact) stored nothing, so it is not counted as created.
      if ((*answer)["status"] != "proposed") continue;
      const Json& id = (*answer)["fact"]["id"];
      if (id.is_string()) {
        // The proposal is already stored at this point and is confirmed in a second step. If
        // confirming fails, the item is listed as failed and not counted as created, and nothing
        // here takes the proposal back.
        auto confirmed = db::facts::confirm_fact(db_path, id.get<std::string>(), Json::object(),
                                                 db::facts::kFactsFileReviewer);
        if (!confirmed) {
          fail(item, confirmed.error());
          continue;
        }
      }
      ++created;
    } else if (const auto* update = std::get_if<OpUpdate>(&item.op)) {
      // The patch is empty when only the domain or kind was edited, and the edit call is then left
      // out.
      if (update->patch.is_object() && !update->patch.empty()) {
        if (auto edited = db::facts::edit_fact(db_path, update->id, update->patch); !edited) {
          fail(item, edited.error());
          continue;
        }
      }
      // Runs after the edit and only if that succeeded. If this step fails, the edit stays in the
      // store, yet the item is listed as failed and not as updated.
      if (update->domain || update->kind) {
        if (auto moved = db::facts::recategorize_fact(db_path, update->id, update->domain, update->kind); !moved) {
          fail(item, moved.error());
          continue;
        }
      }
      ++updated;
    }
  }
  const std::size_t stale = count(plan.items, "stale"), errors = count(plan.items, "error");
  bool refreshed = false;
  // Rewriting the file would wipe out edits that haven't reached the store, so one stale, faulty
  // or failed block is enough to leave it alone. After a rewrite the blocks carry new revs, new
  // facts have their ids, and the sidecar matches again.
  if (stale + errors + failed.size() == 0) {
    TRY_ASSIGN(std::string fresh, render(db_path));
    // The import is already in the store, so a failed write is reported through "refreshed_file"
    // and not as an error of the whole call.
    refreshed = write_file(folder, fresh).ok();
  }
  Json out = Json::object();
  out["created"] = created;
  out["updated"] = updated;
  out["stale"] = stale;
  out["errors"] = errors;
  out["failed"] = std::move(failed);
  out["refreshed_file"] = refreshed;
  return out;
}

}  // namespace db::facts_mirror
