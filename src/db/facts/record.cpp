/*
 * Moves facts between table rows, Fact records and JSON, and holds the error and comparison
 * helpers the other facts operations share. Rows pass through Fact::from_row, which leaves
 * `disputed` false; load_fact and load_all then work the flag out, each in its own way but by the
 * same rule. A change to that rule has to be made in both.
 */
#include "db/facts/record.hpp"

#include <fmt/format.h>

#include <unordered_map>

#include "db/crypto.hpp"

namespace db::facts {
namespace {

using common::Json;

// Parses with exceptions switched off; a failed parse becomes null, which then fails the object
// and array tests in Fact::from_row and so reads as empty.
Json parse_or_null(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, false);
  return parsed.is_discarded() ? Json(nullptr) : parsed;
}

// Needs two passes, because a fact's flag can depend on rows that come after it. A group with one
// rejected and one inferred fact counts 1, so neither is disputed.
void mark_disputed(std::vector<Fact>& facts) {
  std::unordered_map<std::string, int> live_members;
  for (const Fact& f : facts)
    if (f.status != "rejected" && f.dispute_group) ++live_members[*f.dispute_group];
  for (Fact& f : facts)
    f.disputed = f.status != "rejected" && f.dispute_group && live_members[*f.dispute_group] >= 2;
}

}  // namespace

// The indexes follow the order of kFactColumns, so a column added or moved there has to be changed
// here too.
SqlResult<Fact> Fact::from_row(const Statement& row) {
  Fact f;
  TRY_ASSIGN(f.id, row.text(0));
  TRY_ASSIGN(f.domain, row.text(1));
  TRY_ASSIGN(f.kind, row.text(2));
  TRY_ASSIGN(f.statement, row.text(3));
  TRY_ASSIGN(std::string fields, row.text(4));
  TRY_ASSIGN(std::string tags, row.text(5));
  TRY_ASSIGN(std::string sources, row.text(6));
  Json parsed_fields = parse_or_null(fields);
  f.fields = parsed_fields.is_object() ? std::move(parsed_fields) : Json::object();
  Json parsed_tags = parse_or_null(tags);
  if (parsed_tags.is_array())
    for (const Json& tag : parsed_tags)
      if (tag.is_string()) f.tags.push_back(tag.get<std::string>());
  Json parsed_sources = parse_or_null(sources);
  if (parsed_sources.is_array())
    for (Json& source : parsed_sources) f.sources.push_back(std::move(source));
  TRY_ASSIGN(f.status, row.text(7));
  TRY_ASSIGN(f.version, row.int64(8));
  TRY_ASSIGN(f.parent_id, row.text_opt(9));
  TRY_ASSIGN(f.dispute_group, row.text_opt(10));
  // The one column whose failed read is tolerated: the time becomes empty text, where a failure in
  // another column refuses the row.
  auto updated = row.text(11);
  f.updated_at = updated ? std::move(updated).value() : std::string();
  return f;
}

// Id "abc" at version 3 gives "abc@v3", so the reference changes whenever the content version
// does.
std::string Fact::ref() const { return fmt::format("{}@v{}", id, version); }

Json Fact::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["ref"] = ref();
  out["domain"] = domain;
  out["kind"] = kind;
  out["statement"] = statement;
  out["fields"] = fields;
  // Lists the names of the top-level fields only; keys nested inside a field's value are not
  // included.
  Json keys = Json::array();
  for (const auto& [key, value] : fields.items()) keys.push_back(key);
  out["do_not_alter"] = std::move(keys);
  out["tags"] = tags;
  out["status"] = status;
  out["version"] = version;
  out["sources"] = sources;
  out["parent_id"] = parent_id ? Json(*parent_id) : Json(nullptr);
  out["dispute_group"] = dispute_group ? Json(*dispute_group) : Json(nullptr);
  out["updated_at"] = updated_at;
  out["disputed"] = disputed;
  return out;
}

Json to_json(const std::vector<Fact>& facts) {
  Json out = Json::array();
  for (const Fact& f : facts) out.push_back(f.to_json());
  return out;
}

DbResult<Connection> open(const std::string& db_path) { return connect(db_path); }

DbError query_err(const SqlError& e) { return DbError::query(e.display()); }

DbError err(std::string message) { return DbError::query(std::move(message)); }

DbResult<std::string> to_text(const Json& value) { return common::dump_compact(value); }

DbResult<std::string> to_text(const std::vector<std::string>& values) { return common::dump_compact(Json(values)); }

DbResult<std::string> to_text(const std::vector<Json>& values) { return common::dump_compact(Json(values)); }

// Loads one row, then counts its group with a second query instead of reading the whole table as
// load_all does.
DbResult<std::optional<Fact>> load_fact(Connection& conn, const std::string& id) {
  auto stmt = conn.prepare(fmt::format("SELECT {} FROM facts WHERE id = ?", kFactColumns));
  if (!stmt) return common::Err(query_err(stmt.error()));
  if (auto b = stmt->bind(1, id); !b) return common::Err(query_err(b.error()));
  auto row = stmt->step();
  if (!row) return common::Err(query_err(row.error()));
  if (!*row) return std::optional<Fact>{};
  // A row that does not read as a fact is an error here, unlike in load_all, because the caller
  // asked for this very id.
  auto fact = Fact::from_row(*stmt);
  if (!fact) return common::Err(query_err(fact.error()));
  if (fact->status != "rejected" && fact->dispute_group) {
    auto count = conn.prepare("SELECT COUNT(*) FROM facts WHERE dispute_group = ? AND status != 'rejected'");
    if (!count) return common::Err(query_err(count.error()));
    if (auto b = count->bind(1, *fact->dispute_group); !b) return common::Err(query_err(b.error()));
    auto counted = count->step();
    if (!counted) return common::Err(query_err(counted.error()));
    auto n = count->int64(0);
    if (!n) return common::Err(query_err(n.error()));
    // The count includes the fact itself, so 2 means that at least one other live fact shares the
    // group.
    fact->disputed = *n >= 2;
  }
  return std::optional<Fact>(std::move(fact).value());
}

DbResult<std::vector<Fact>> load_all(Connection& conn) {
  auto stmt = conn.prepare(fmt::format("SELECT {} FROM facts", kFactColumns));
  if (!stmt) return common::Err(query_err(stmt.error()));
  std::vector<Fact> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return common::Err(query_err(row.error()));
    if (!*row) break;
    // A row that does not read as a fact (a text column holding a number,
    // say) is no fact; it is skipped so one bad row cannot hide the rest.
    if (auto fact = Fact::from_row(*stmt)) out.push_back(std::move(fact).value());
  }
  // Runs once the list is complete, since a partial list would give counts that are too low.
  mark_disputed(out);
  return out;
}

// {"a":1,"b":2} equals {"b":2,"a":1}, but [1,2] differs from [2,1]. The recursion carries the key
// rule into objects held inside arrays.
bool same_json(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    // The loop looks up only the keys of `a`, so without the size test an extra key in `b` would
    // go unnoticed.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !same_json(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  // Reached by plain values and by mismatched kinds, such as an object against an array. Numbers
  // compare by value, so 1 equals 1.0.
  return a == b;
}

}  // namespace db::facts
