// The facts section a device serves, and the write of one synced row.
#include <map>

#include "common/uuid.hpp"
#include "db/facts/normalize.hpp"
#include "db/facts/record.hpp"
#include "db/facts/sync.hpp"
#include "db/facts/sync_internal.hpp"

namespace db::facts {

using common::Json;

namespace {

// The order must match the columns after id in the SELECT of list_rows_on, which pairs names and
// values by position.
constexpr const char* kAuditColumns[] = {"proposed_by", "proposed_at", "confirmed_by",
                                         "confirmed_at", "reviewed_by", "reviewed_at"};

// Text gives its value; a missing member, null or another type gives nothing, which is stored as
// NULL when it is bound to a column.
std::optional<std::string> text_member(const Json& row, const char* key) {
  const Json* value = member(row, key);
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

}  // namespace

namespace sync_detail {

// Builds each row from two reads joined by fact id: the parsed facts decide which rows go out and
// in what order, and the audit map adds the columns. A database error in either read fails the
// whole list.
DbResult<Json> list_rows_on(Connection& conn) {
  TRY_ASSIGN(std::vector<Fact> facts, load_all(conn));
  // The audit columns of every row in one read; a row missing from it (it
  // vanished in between, or does not read) goes out without them.
  std::map<std::string, Json> audit;
  auto stmt = conn.prepare(
      "SELECT id, proposed_by, proposed_at, confirmed_by, confirmed_at, reviewed_by, reviewed_at FROM facts");
  if (!stmt) return common::Err(query_err(stmt.error()));
  while (true) {
    auto row = stmt->step();
    if (!row) return common::Err(query_err(row.error()));
    if (!*row) break;
    auto id = stmt->text(0);
    if (!id) continue;
    Json keys = Json::object();
    bool readable = true;
    // Column 0 is the id, so the audit name at index 2, confirmed_by, is read from column 3. One
    // unreadable value ends the loop and drops the audit columns of that row as a whole, so a
    // partly filled set is not sent.
    for (int col = 0; col < 6 && readable; ++col) {
      auto value = stmt->text_opt(col + 1);
      // There are two levels here: a failed read marks the row unreadable, while a successful read
      // of NULL becomes a JSON null.
      if (!value) readable = false;
      else keys[kAuditColumns[col]] = *value ? Json(**value) : Json(nullptr);
    }
    if (readable) audit.emplace(std::move(*id), std::move(keys));
  }
  Json rows = Json::array();
  for (const Fact& fact : facts) {
    Json row = fact.to_json();
    if (auto it = audit.find(fact.id); it != audit.end())
      for (const auto& [key, value] : it->second.items()) row[key] = value;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Stricter than the row list: one unreadable tombstone fails the call. In a merge this happens
// while loading, before a write is made.
DbResult<Json> list_tombstones_on(Connection& conn) {
  auto stmt = conn.prepare("SELECT fact_id, deleted_at FROM fact_tombstones");
  if (!stmt) return common::Err(query_err(stmt.error()));
  Json out = Json::array();
  while (true) {
    auto row = stmt->step();
    if (!row) return common::Err(query_err(row.error()));
    if (!*row) break;
    auto id = stmt->text(0);
    if (!id) return common::Err(query_err(id.error()));
    auto deleted_at = stmt->text(1);
    if (!deleted_at) return common::Err(query_err(deleted_at.error()));
    out.push_back(Json{{"fact_id", std::move(*id)}, {"deleted_at", std::move(*deleted_at)}});
  }
  return out;
}

// Parsed non-negative numbers are held as unsigned, so the upper bound is tested before the cast.
// 7 gives 7 and -4 gives -4, while 9223372036854775808, 2.5 and the text "3" give 1.
std::int64_t version_of(const Json& row) {
  const Json* value = member(row, "version");
  if (value && value->is_number_integer()) {
    if (value->is_number_unsigned())
      return value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)
                 ? static_cast<std::int64_t>(value->get<std::uint64_t>())
                 : 1;
    return value->get<std::int64_t>();
  }
  return 1;
}

// Writes the row without checking it against the store's rules; the merge runs refusal_of on peer
// rows before it calls this. Just updated_at is normalised, the other time stamps are stored as
// given. It opens no transaction, so the merge's writes stay inside the one it holds.
DbResult<void> apply_on(Connection& conn, const Json& row) {
  const Json* id = member(row, "id");
  if (!id || !id->is_string()) return common::Err(DbError::query("synced fact missing id"));
  // The fallback also applies to a value of the wrong type, not just to a missing one.
  const auto text_or = [&row](const char* key, const char* fallback) {
    return text_member(row, key).value_or(fallback);
  };
  const auto json_text = [&row](const char* key, const Json& fallback) {
    const Json* value = member(row, key);
    return to_text(value ? *value : fallback);
  };
  TRY_ASSIGN(std::string fields, json_text("fields", Json::object()));
  TRY_ASSIGN(std::string tags, json_text("tags", Json::array()));
  TRY_ASSIGN(std::string sources, json_text("sources", Json::array()));
  const std::optional<std::string> updated = text_member(row, "updated_at");
  const std::string updated_at = updated ? normalize_timestamp(*updated) : now_timestamp();
  // On an existing id every other column is overwritten, and an optional text column absent from
  // the row becomes NULL instead of keeping its old value. Callers therefore pass a complete row,
  // as the merge does by copying the winner before changing single keys. The values below must
  // stay in the order of the column list.
  auto written = conn.execute(
      "INSERT INTO facts (id, domain, kind, statement, fields, tags, sources, status, version, parent_id, "
      "dispute_group, proposed_by, proposed_at, confirmed_by, confirmed_at, reviewed_by, reviewed_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
      "domain = excluded.domain, kind = excluded.kind, statement = excluded.statement, fields = excluded.fields, "
      "tags = excluded.tags, sources = excluded.sources, status = excluded.status, version = excluded.version, "
      "parent_id = excluded.parent_id, dispute_group = excluded.dispute_group, proposed_by = excluded.proposed_by, "
      "proposed_at = excluded.proposed_at, confirmed_by = excluded.confirmed_by, "
      "confirmed_at = excluded.confirmed_at, reviewed_by = excluded.reviewed_by, "
      "reviewed_at = excluded.reviewed_at, updated_at = excluded.updated_at",
      id->get<std::string>(), text_or("domain", "career"), text_or("kind", "fact"), text_or("statement", ""), fields,
      tags, sources, text_or("status", "inferred"), version_of(row), text_member(row, "parent_id"),
      text_member(row, "dispute_group"), text_member(row, "proposed_by"), text_member(row, "proposed_at"),
      text_member(row, "confirmed_by"), text_member(row, "confirmed_at"), text_member(row, "reviewed_by"),
      text_member(row, "reviewed_at"), updated_at);
  if (!written) return common::Err(query_err(written.error()));
  // A fact and its tombstone must not both remain, or this device would serve the fact as present
  // and deleted at once.
  if (auto r = conn.execute("DELETE FROM fact_tombstones WHERE fact_id = ?", id->get<std::string>()); !r)
    return common::Err(query_err(r.error()));
  return {};
}

}  // namespace sync_detail

// Opens its own connection; the merge calls list_rows_on directly so that it reads inside its
// transaction.
DbResult<Json> list_all_facts_for_sync(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, open(db_path));
  return sync_detail::list_rows_on(conn);
}

DbResult<Json> list_fact_tombstones(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, open(db_path));
  return sync_detail::list_tombstones_on(conn);
}

DbResult<Json> facts_sync_section(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, open(db_path));
  TRY_ASSIGN(Json rows, sync_detail::list_rows_on(conn));
  TRY_ASSIGN(Json tombstones, sync_detail::list_tombstones_on(conn));
  Json section = Json::object();
  section["rows"] = std::move(rows);
  section["tombstones"] = std::move(tombstones);
  return section;
}

DbResult<void> apply_synced_fact(const std::string& db_path, const Json& row) {
  TRY_ASSIGN(Connection conn, open(db_path));
  return sync_detail::apply_on(conn, row);
}

// A version 5 UUID is computed from its name alone, so equal arguments give equal ids on both
// devices. Pass the time already normalised. Fact "f1", device "b2" and time T hash the name
// "f1:b2:T".
std::string dispute_copy_id(const std::string& fact_id, const std::string& device_id, const std::string& updated_at) {
  return "fact-" + common::uuid_v5(common::kUuidNamespaceOid, fact_id + ":" + device_id + ":" + updated_at);
}

// Depends on the fact id alone, so later disputes over the same fact lead to the same group
// whichever device loses.
std::string derived_dispute_group(const std::string& fact_id) {
  return "dispute-" + common::uuid_v5(common::kUuidNamespaceOid, "dispute:" + fact_id);
}

// The conflict list needs the qualified call, because inside this method the plain name to_json
// finds the member itself.
Json FactsSyncStats::to_json() const {
  Json out = Json::object();
  out["facts_inserted"] = facts_inserted;
  out["facts_updated"] = facts_updated;
  out["facts_deleted"] = facts_deleted;
  out["facts_status_changed"] = facts_status_changed;
  out["fact_conflicts"] = fact_conflicts;
  out["disputes_created"] = disputes_created;
  out["conflict_details"] = sync_diagnostics::to_json(conflict_details);
  out["facts_refused"] = facts_refused;
  out["refusals"] = refusals;
  return out;
}

}  // namespace db::facts
