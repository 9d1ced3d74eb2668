/*
 * Carries out the user's decisions on stored facts, each call opening its own connection except
 * confirm_inner, which works on the caller's. Confirming and editing share one path: load the
 * fact, apply the edits in memory, then write the whole content back with write_content. Changing
 * a status updates the row directly and reads it back, and deleting runs in a transaction that
 * also leaves a tombstone.
 */
#include "db/facts/review.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "common/text.hpp"
#include "db/facts/normalize.hpp"

namespace db::facts {
namespace {

using common::Json;

// An earlier or equal time leaves the stored row as it is and still succeeds. Times are bound as
// text and compared as stored, so they need a format whose text order is also time order.
constexpr const char* kTombstoneUpsert =
    "INSERT INTO fact_tombstones (fact_id, deleted_at) VALUES (?, ?) ON CONFLICT(fact_id) DO UPDATE SET deleted_at = "
    "excluded.deleted_at WHERE excluded.deleted_at > fact_tombstones.deleted_at";

constexpr const char* kDisputed =
    "This fact is part of an unresolved dispute. Choose which version to keep (Disputes tab), or mark it as not a "
    "conflict.";

DbError no_fact(const std::string& id) { return err(fmt::format("no fact with id '{}'", id)); }

// Any status other than the two named ones sorts last, together with the rejected facts.
int status_rank(const std::string& status) {
  if (status == "inferred") return 0;
  if (status == "user_confirmed") return 1;
  return 2;
}

// Writes statement, fields, tags and version; a row that is gone by now is
// the missing-fact error, not a success.
DbResult<void> write_content(Connection& conn, const Fact& fact, std::string_view extra_sql,
                             const std::string& extra_a, const std::string& now) {
  TRY_ASSIGN(std::string fields, to_text(fact.fields));
  TRY_ASSIGN(std::string tags, to_text(fact.tags));
  // A non-empty `extra_sql` must hold exactly three placeholders, filled in order by the fact's
  // status, `extra_a` and `now`. When it is empty the status column is not written, whatever the
  // record in memory says.
  SqlResult<int> changed = extra_sql.empty()
                               ? conn.execute("UPDATE facts SET statement = ?, fields = ?, tags = ?, version = ?, "
                                              "updated_at = ? WHERE id = ?",
                                              fact.statement, fields, tags, fact.version, now, fact.id)
                               : conn.execute(fmt::format("UPDATE facts SET statement = ?, fields = ?, tags = ?, "
                                                          "version = ?, {}, updated_at = ? WHERE id = ?",
                                                          extra_sql),
                                              fact.statement, fields, tags, fact.version, fact.status, extra_a, now,
                                              now, fact.id);
  if (!changed) return common::Err(query_err(changed.error()));
  if (*changed == 0) return common::Err(no_fact(fact.id));
  return {};
}

Json content_result(const char* status, bool changed, const Fact& fact) {
  Json out = Json::object();
  out["status"] = status;
  out["content_changed"] = changed;
  out["fact"] = fact.to_json();
  return out;
}

}  // namespace

DbResult<Json> list_facts_for_review(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, open(db_path));
  TRY_ASSIGN(std::vector<Fact> all, load_all(conn));
  // Only these keys are sorted; `index` leads back to the full record, so the facts themselves are
  // never moved.
  struct Keyed {
    int rank;
    std::string domain, kind, statement;
    std::size_t index;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i)
    keyed.push_back({status_rank(all[i].status), common::to_lower(all[i].domain), common::to_lower(all[i].kind),
                     common::to_lower(all[i].statement), i});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.rank, a.domain, a.kind, a.statement) < std::tie(b.rank, b.domain, b.kind, b.statement);
  });
  Json out = Json::array();
  for (const Keyed& k : keyed) out.push_back(all[k.index].to_json());
  return out;
}

// Edits are applied one by one, so a refused `fields` can leave a new statement already in the
// record. Both confirm_inner and edit_fact return the error before writing, which keeps the stored
// row unchanged.
DbResult<bool> apply_edits(Fact& fact, const Json& edits) {
  bool changed = false;
  // Null or any other non-object means no edits, which lets a fact be confirmed just as it stands.
  if (!edits.is_object()) return false;
  if (const Json* statement = member(edits, "statement")) {
    TRY_ASSIGN(std::string text, normalize_statement(statement));
    if (text != fact.statement) {
      fact.statement = std::move(text);
      changed = true;
    }
  }
  if (const Json* fields = member(edits, "fields")) {
    TRY_ASSIGN(Json object, normalize_fields(fields));
    // Compared after normalizing and without regard to key order, so sending the same fields back
    // in another order does not raise the version.
    if (!same_json(object, fact.fields)) {
      fact.fields = std::move(object);
      changed = true;
    }
  }
  if (const Json* tags = member(edits, "tags")) {
    // Replaces the whole list and leaves `changed` alone, since tags are not content: an edit of
    // tags alone is saved at the same version.
    TRY_ASSIGN(fact.tags, normalize_tags(tags));
  }
  // Raised once per call: at version 3, a new statement together with new fields gives 4, not 5.
  if (changed) ++fact.version;
  return changed;
}

// Opens no transaction, so a caller that must tie the confirmation to other writes has to hold one
// on this connection.
DbResult<Json> confirm_inner(Connection& conn, const std::string& id, const Json& edits, const std::string& reviewer,
                             bool dispute_check) {
  const std::string trimmed(common::trim(id));
  TRY_ASSIGN(auto loaded, load_fact(conn, trimmed));
  if (!loaded) return common::Err(no_fact(trimmed));
  Fact fact = std::move(*loaded);
  // Tested before any edit is applied. A fact that is already confirmed passes even when disputed,
  // so its content can still be changed this way.
  if (dispute_check && fact.disputed && fact.status != "user_confirmed") return common::Err(err(kDisputed));
  TRY_ASSIGN(bool changed, apply_edits(fact, edits));
  // Has to be set before the write, because write_content takes the status from the record.
  fact.status = "user_confirmed";
  const std::string now = now_timestamp();
  TRY(write_content(conn, fact, "status = ?, confirmed_by = ?, confirmed_at = ?", reviewer, now));
  // The fact is not read back, so the returned record gets the same time that was stored.
  fact.updated_at = now;
  return content_result("confirmed", changed, fact);
}

DbResult<Json> confirm_fact(const std::string& db_path, const std::string& id, const Json& edits,
                            const std::string& reviewer) {
  TRY_ASSIGN(Connection conn, open(db_path));
  return confirm_inner(conn, id, edits, reviewer, true);
}

// Leaves content, version and the confirmation columns alone; only the status, the review columns
// and the update time move.
DbResult<Json> set_status(const std::string& db_path, const std::string& id, const std::string& status,
                          const std::string& reviewer) {
  const std::string trimmed(common::trim(id));
  const std::string now = now_timestamp();
  TRY_ASSIGN(Connection conn, open(db_path));
  auto changed = conn.execute("UPDATE facts SET status = ?, reviewed_by = ?, reviewed_at = ?, updated_at = ? WHERE id = ?",
                              status, reviewer, now, now, trimmed);
  if (!changed) return common::Err(query_err(changed.error()));
  if (*changed == 0) return common::Err(no_fact(trimmed));
  // Read after the update so that `disputed` fits the new status: a fact just rejected comes back
  // undisputed, and one restored into a group with another live fact comes back disputed.
  TRY_ASSIGN(auto fact, load_fact(conn, trimmed));
  // Reached when another connection deletes the row between the update and this read.
  if (!fact) return common::Err(err("fact vanished after update"));
  Json out = Json::object();
  out["status"] = status;
  out["fact"] = fact->to_json();
  return out;
}

// Keeps the status, so an edited confirmed fact stays confirmed. There is no dispute check, and
// the row is written even when nothing changed.
DbResult<Json> edit_fact(const std::string& db_path, const std::string& id, const Json& edits) {
  const std::string trimmed(common::trim(id));
  TRY_ASSIGN(Connection conn, open(db_path));
  TRY_ASSIGN(auto loaded, load_fact(conn, trimmed));
  if (!loaded) return common::Err(no_fact(trimmed));
  Fact fact = std::move(*loaded);
  TRY_ASSIGN(bool changed, apply_edits(fact, edits));
  const std::string now = now_timestamp();
  TRY(write_content(conn, fact, "", "", now));
  fact.updated_at = now;
  return content_result("edited", changed, fact);
}

DbResult<void> delete_fact(const std::string& db_path, const std::string& id) {
  const std::string trimmed(common::trim(id));
  const std::string now = now_timestamp();
  TRY_ASSIGN(Connection conn, open(db_path));
  // Takes the write lock at the start, so no other writer can add a child or change the row
  // between the steps below.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return common::Err(query_err(tx.error()));
  // The dispute group needs no repair: the flag is counted at load, so a sole remaining live
  // member simply stops being disputed.
  auto deleted = conn.execute("DELETE FROM facts WHERE id = ?", trimmed);
  if (!deleted) return common::Err(query_err(deleted.error()));
  // Leaves before the tombstone is written, so an unknown or mistyped id does not record a
  // deletion.
  if (*deleted == 0) return common::Err(no_fact(trimmed));
  // Children survive as facts without a parent, and their update time moves because their row has
  // changed.
  if (auto r = conn.execute("UPDATE facts SET parent_id = NULL, updated_at = ? WHERE parent_id = ?", now, trimmed); !r)
    return common::Err(query_err(r.error()));
  if (auto r = conn.execute(kTombstoneUpsert, trimmed, now); !r) return common::Err(query_err(r.error()));
  if (auto r = tx->commit(); !r) return common::Err(query_err(r.error()));
  return {};
}

// Writes only the tombstone; a fact row with this id, if there is one, stays in place.
DbResult<void> record_fact_tombstone(const std::string& db_path, const std::string& id, const std::string& deleted_at) {
  TRY_ASSIGN(Connection conn, open(db_path));
  if (auto r = conn.execute(kTombstoneUpsert, id, deleted_at); !r) return common::Err(query_err(r.error()));
  return {};
}

}  // namespace db::facts
