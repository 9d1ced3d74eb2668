/*
 * Moves facts between domains and kinds and ends disputes, by direct updates of the facts table.
 * Each operation trims the id, opens its own connection and loads the fact, with a missing one
 * turned into an error. The move and the resolution then work in an immediate transaction: they
 * write, read the row back and commit as the last database step, so an error on the way returns
 * before the commit. Dismissing needs just one statement.
 */
#include "db/facts/disputes.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/facts/normalize.hpp"
#include "db/facts/record.hpp"
#include "db/facts/review.hpp"

namespace db::facts {
namespace {

using common::Json;

DbError no_fact(const std::string& id) { return err(fmt::format("no fact with id '{}'", id)); }

// A blank text counts as not given, so it cannot clear a slug. The current value is returned as
// stored, without passing the normaliser again.
DbResult<std::string> target_slug(const char* name, const std::optional<std::string>& given, const std::string& current) {
  if (!given || common::trim(*given).empty()) return current;
  const Json value = std::string(common::trim(*given));
  return normalize_slug(name, &value);
}

// Any status other than the two named reads as pending, "inferred" included.
const char* state_word(const std::string& status) {
  if (status == "user_confirmed") return "confirmed";
  if (status == "rejected") return "rejected";
  return "pending";
}

DbResult<Fact> load_existing(Connection& conn, const std::string& id) {
  TRY_ASSIGN(auto fact, load_fact(conn, id));
  if (!fact) return common::Err(no_fact(id));
  return std::move(*fact);
}

}  // namespace

DbResult<Json> recategorize_fact(const std::string& db_path, const std::string& id,
                                 const std::optional<std::string>& domain, const std::optional<std::string>& kind) {
  const std::string trimmed(common::trim(id));
  TRY_ASSIGN(Connection conn, open(db_path));
  TRY_ASSIGN(Fact fact, load_existing(conn, trimmed));
  TRY_ASSIGN(std::string new_domain, target_slug("domain", domain, fact.domain));
  TRY_ASSIGN(std::string new_kind, target_slug("kind", kind, fact.kind));
  // The comparison uses normalised slugs, so " Work " against a stored "work" is no change. This
  // returns before any write, and updated_at keeps its value.
  if (new_domain == fact.domain && new_kind == fact.kind) {
    Json out = Json::object();
    out["status"] = "unchanged";
    out["changed"] = false;
    out["fact"] = fact.to_json();
    return out;
  }

  // One transaction: a move that fails must not leave children detached.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return common::Err(query_err(tx.error()));
  // The first read ran before the write lock was held. The statement, parent and group used below
  // come from this second read, which no other connection can outdate before the commit.
  TRY_ASSIGN(fact, load_existing(conn, trimmed));
  const std::string key = normalized_for_compare(fact.statement);
  TRY_ASSIGN(std::vector<Fact> all, load_all(conn));
  // Facts in each status block the move, rejected ones too; the message tells which state the
  // other fact is in.
  for (const Fact& other : all)
    if (other.id != fact.id && other.domain == new_domain && other.kind == new_kind &&
        normalized_for_compare(other.statement) == key)
      return common::Err(err(fmt::format(
          "An identical fact already exists under {}/{} ({}). Delete or reject one of them instead of moving.",
          new_domain, new_kind, state_word(other.status))));

  const std::string now = now_timestamp();
  bool detached_parent = false, left_dispute = false;
  std::int64_t detached_children = 0;
  std::optional<std::string> parent_id = fact.parent_id;
  std::optional<std::string> group = fact.dispute_group;
  // A change of kind alone keeps the parent, the children and the dispute group, since those links
  // are bound to the domain only.
  if (new_domain != fact.domain) {
    if (parent_id) {
      TRY_ASSIGN(auto parent, load_fact(conn, *parent_id));
      // A parent that already sits in the target domain stays linked; one elsewhere, or no longer
      // stored, is dropped.
      if (!parent || parent->domain != new_domain) {
        parent_id.reset();
        detached_parent = true;
      }
    }
    // Children already in the target domain keep their link. With one child in "work" and one in
    // "home", a move to "home" detaches the first and reports 1.
    auto children =
        conn.execute("UPDATE facts SET parent_id = NULL, updated_at = ? WHERE parent_id = ? AND domain != ?", now,
                     trimmed, new_domain);
    if (!children) return common::Err(query_err(children.error()));
    detached_children = *children;
    // Must be read before the reset, or the answer would say false for a fact that did leave a
    // group.
    left_dispute = group.has_value();
    group.reset();
  }
  if (auto r = conn.execute(
          "UPDATE facts SET domain = ?, kind = ?, parent_id = ?, dispute_group = ?, updated_at = ? WHERE id = ?",
          new_domain, new_kind, parent_id, group, now, trimmed);
      !r)
    return common::Err(query_err(r.error()));
  TRY_ASSIGN(auto moved, load_fact(conn, trimmed));
  if (!moved) return common::Err(err("fact vanished after update"));
  if (auto r = tx->commit(); !r) return common::Err(query_err(r.error()));

  Json out = Json::object();
  out["status"] = "recategorized";
  out["changed"] = true;
  out["detached_parent"] = detached_parent;
  out["detached_children"] = detached_children;
  out["left_dispute"] = left_dispute;
  out["fact"] = moved->to_json();
  return out;
}

DbResult<Json> resolve_dispute(const std::string& db_path, const std::string& id, const Json& edits,
                               const std::string& reviewer) {
  const std::string trimmed(common::trim(id));
  TRY_ASSIGN(Connection conn, open(db_path));
  // The confirmation and the rejections of the others stand or fall together.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return common::Err(query_err(tx.error()));
  TRY_ASSIGN(Fact fact, load_existing(conn, trimmed));
  if (!fact.dispute_group) return common::Err(err("this fact is not part of a dispute"));
  const std::string group = *fact.dispute_group;
  // Runs on this connection, so its writes belong to the transaction above. If it refuses the
  // edits, none of the other facts has been rejected yet.
  TRY(confirm_inner(conn, trimmed, edits, reviewer, false));
  const std::string now = now_timestamp();
  // Members rejected earlier keep their reviewer and time and are not counted: in a group of three
  // with one already rejected, rejected_others is 1.
  auto rejected = conn.execute(
      "UPDATE facts SET status = ?, reviewed_by = ?, reviewed_at = ?, updated_at = ? WHERE dispute_group = ? AND id != ? "
      "AND status != ?",
      "rejected", reviewer, now, now, group, trimmed, "rejected");
  if (!rejected) return common::Err(query_err(rejected.error()));
  TRY_ASSIGN(auto kept, load_fact(conn, trimmed));
  if (!kept) return common::Err(err("fact vanished after update"));
  if (auto r = tx->commit(); !r) return common::Err(query_err(r.error()));
  Json out = Json::object();
  out["status"] = "resolved";
  out["rejected_others"] = *rejected;
  out["fact"] = kept->to_json();
  return out;
}

DbResult<std::int64_t> dismiss_dispute(const std::string& db_path, const std::string& id) {
  const std::string trimmed(common::trim(id));
  TRY_ASSIGN(Connection conn, open(db_path));
  TRY_ASSIGN(Fact fact, load_existing(conn, trimmed));
  if (!fact.dispute_group) return common::Err(err("this fact is not part of a dispute"));
  // A single statement is atomic in SQLite, so no explicit transaction is opened. Statuses stay as
  // they are, and the count includes the fact named by the id.
  auto cleared = conn.execute("UPDATE facts SET dispute_group = NULL, updated_at = ? WHERE dispute_group = ?",
                              now_timestamp(), *fact.dispute_group);
  if (!cleared) return common::Err(query_err(cleared.error()));
  return static_cast<std::int64_t>(*cleared);
}

}  // namespace db::facts
