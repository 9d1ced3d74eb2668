/*
 * Takes JSON proposals through normalising, the grant check and the source check, and stores them
 * as 'inferred' facts, singly or as a batch. The link checks, the search for a duplicate and the
 * writes of one proposal share an immediate transaction. A batch runs the single path for each
 * item, so items commit one by one and a failed item does not undo earlier ones. Dispute flags are
 * read after the last item, because a later item can draw an earlier one into a dispute.
 */
#include "db/facts/propose.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/uuid.hpp"
#include "db/facts/denial.hpp"
#include "db/facts/grants.hpp"
#include "db/facts/normalize.hpp"
#include "db/facts/record.hpp"

namespace db::facts {
namespace {

using common::Json;

constexpr const char* kProposed =
    "Fact recorded as 'inferred' and queued for the user. It is not returned by get_facts until the user confirms "
    "it in the Rodazavur Adure desktop app (Facts page). Do not use it in documents until then.";
constexpr const char* kProposedDisputed =
    "Fact recorded as 'inferred' and marked as DISPUTED with the fact it conflicts with. The user will choose which "
    "version is right in the Rodazavur Adure app (Facts page -> Disputes); until then neither is settled. Do not use it in "
    "documents.";
constexpr const char* kDuplicate = "An identical fact already exists; nothing was created.";
constexpr const char* kDuplicateRejected =
    "The user already reviewed and rejected this fact; do not propose it again or use it.";
constexpr const char* kNeedSource =
    "at least one source is required \u2014 cite the primary document (or a note like \"stated by user in chat\")";
constexpr const char* kBadIndex =
    "conflicts_with_index must be the position of an earlier item in this batch that was proposed (or already "
    "existed)";

// A trimmed, non-empty text, or absent for anything else.
std::optional<std::string> optional_id(const Json& proposal, const char* key) {
  const Json* value = member(proposal, key);
  if (!value || !value->is_string()) return std::nullopt;
  std::string trimmed(common::trim(value->get_ref<const std::string&>()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The batch reads status, message and the fact's id back out of this object, so these keys must
// stay in step with it.
Json result(const char* status, const char* message, const Fact& fact) {
  Json out = Json::object();
  out["status"] = status;
  out["message"] = message;
  out["fact"] = fact.to_json();
  return out;
}

DbResult<std::optional<Fact>> load(Connection& conn, const std::string& id) { return load_fact(conn, id); }

// Steps after the sources, on one connection inside one transaction.
DbResult<Json> store(Connection& conn, const std::string& domain, const std::string& kind,
                     const std::string& statement, const Json& fields, const std::vector<std::string>& tags,
                     const std::vector<Json>& sources, const std::optional<std::string>& parent_id,
                     const std::optional<std::string>& conflicts_with, const std::string& proposer) {
  // Checked inside the transaction, so the parent cannot be moved or removed by another connection
  // between this test and the insert.
  if (parent_id) {
    TRY_ASSIGN(auto parent, load(conn, *parent_id));
    if (!parent) return common::Err(err(fmt::format("parent_id '{}' is not an existing fact", *parent_id)));
    if (parent->domain != domain)
      return common::Err(err(fmt::format("parent fact '{}' is in a different domain than '{}'", *parent_id, domain)));
  }
  // The new fact joins the group the other one is already in, or both get a fresh one. The flag
  // delays marking the other fact until after the insert, so a duplicate answer leaves it
  // untouched.
  std::optional<std::string> group;
  bool new_group = false;
  if (conflicts_with) {
    TRY_ASSIGN(auto other, load(conn, *conflicts_with));
    if (!other) return common::Err(err(fmt::format("conflicts_with '{}' is not an existing fact", *conflicts_with)));
    if (other->domain != domain)
      return common::Err(
          err(fmt::format("conflicts_with fact '{}' is in a different domain than '{}'", *conflicts_with, domain)));
    if (other->status == "rejected")
      return common::Err(err(fmt::format(
          "conflicts_with fact '{}' was rejected by the user, so there is nothing to dispute", *conflicts_with)));
    group = other->dispute_group;
    if (!group) {
      group = "dispute-" + common::uuid_v4();
      new_group = true;
    }
  }

  // The same text counts as a duplicate only within one domain and kind; under another kind it is
  // a new fact. Fields, tags and sources are neither compared nor merged. As the link checks come
  // first, a bad parent_id is an error even for a duplicate.
  const std::string key = normalized_for_compare(statement);
  TRY_ASSIGN(auto all, load_all(conn));
  // Rejected facts match too, which keeps a refused statement from being queued again.
  for (const Fact& f : all)
    if (f.domain == domain && f.kind == kind && normalized_for_compare(f.statement) == key)
      return result("duplicate", f.status == "rejected" ? kDuplicateRejected : kDuplicate, f);

  const std::string now = now_timestamp();
  const std::string id = "fact-" + common::uuid_v4();
  // All three conversions come before the insert, so a failure here returns with nothing written.
  TRY_ASSIGN(std::string fields_text, to_text(fields));
  TRY_ASSIGN(std::string tags_text, to_text(tags));
  TRY_ASSIGN(std::string sources_text, to_text(sources));
  // One time value fills both proposed_at and updated_at, so they are equal on a new fact.
  if (auto r = conn.execute(
          "INSERT INTO facts (id, domain, kind, statement, fields, tags, sources, status, version, parent_id, "
          "dispute_group, proposed_by, proposed_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?)",
          id, domain, kind, statement, fields_text, tags_text, sources_text, "inferred", parent_id, group, proposer,
          now, now);
      !r)
    return common::Err(query_err(r.error()));
  // Needed only for a fresh group, as the other fact has none yet. The NULL test in the statement
  // keeps an existing group from being overwritten.
  if (new_group) {
    if (auto r = conn.execute("UPDATE facts SET dispute_group = ?, updated_at = ? WHERE id = ? AND dispute_group IS NULL",
                              *group, now, *conflicts_with);
        !r)
      return common::Err(query_err(r.error()));
  }
  // The message depends on the flag as read back from the database, not on the conflicts_with
  // argument.
  TRY_ASSIGN(auto stored, load(conn, id));
  if (!stored) return common::Err(err("fact vanished after insert"));
  return result("proposed", stored->disputed ? kProposedDisputed : kProposed, *stored);
}

// Carries no fact_id, and that is how a later item pointing at this position is recognised as
// unusable.
Json failed_entry(std::size_t index, std::string error) {
  Json out = Json::object();
  out["index"] = index;
  out["status"] = "error";
  out["error"] = std::move(error);
  return out;
}

// A JSON integer of 0 or more.
std::optional<std::uint64_t> batch_index(const Json& item) {
  const Json* value = member(item, "conflicts_with_index");
  if (!value || !value->is_number_integer()) return std::nullopt;
  // Unsigned values are read as such, since one above the signed 64-bit range would not survive
  // the signed read.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto n = value->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

}  // namespace

DbResult<Json> propose_fact(const std::string& db_path, const Json& proposal, const std::string& proposer,
                            const std::optional<std::vector<std::string>>& grants) {
  TRY_ASSIGN(std::string domain, normalize_slug("domain", member(proposal, "domain")));
  // Tested on the normalised slug, the form in which grants are stored, and before the other
  // arguments, so a refused agent gets the denial and not a complaint about the statement. Absent
  // grants mean that no check is made.
  if (grants && !grants_domain(*grants, domain)) return common::Err(err(domain_denial(domain)));
  TRY_ASSIGN(std::string kind, normalize_slug("kind", member(proposal, "kind")));
  TRY_ASSIGN(std::string statement, normalize_statement(member(proposal, "statement")));
  TRY_ASSIGN(Json fields, normalize_fields(member(proposal, "fields")));
  TRY_ASSIGN(std::vector<std::string> tags, normalize_tags(member(proposal, "tags")));
  TRY_ASSIGN(Connection conn, open(db_path));
  // Needs the connection to look up derived documents, but still runs before the transaction
  // begins.
  TRY_ASSIGN(std::vector<Json> sources, normalize_sources(conn, member(proposal, "sources")));
  // An absent key and an empty array both arrive here as an empty list.
  if (sources.empty()) return common::Err(err(kNeedSource));

  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return common::Err(query_err(tx.error()));
  TRY_ASSIGN(Json stored, store(conn, domain, kind, statement, fields, tags, sources, optional_id(proposal, "parent_id"),
                                optional_id(proposal, "conflicts_with"), proposer));
  // A duplicate comes through here as well; its commit has no writes to keep.
  if (auto r = tx->commit(); !r) return common::Err(query_err(r.error()));
  return stored;
}

DbResult<Json> propose_facts(const std::string& db_path, const std::vector<Json>& items, const std::string& proposer,
                             const std::optional<std::vector<std::string>>& grants) {
  // Both size checks refuse the whole call before any item is stored.
  if (items.empty()) return common::Err(err("'facts' must be a non-empty array"));
  if (items.size() > kMaxBatch)
    return common::Err(err(fmt::format("at most {} facts per call; split the rest into another call", kMaxBatch)));

  std::vector<Json> entries;
  std::uint64_t proposed = 0, duplicates = 0, errors = 0;
  // Every path through the loop adds exactly one entry, so entries[i] always belongs to items[i];
  // the lookup by earlier position relies on this.
  for (std::size_t index = 0; index < items.size(); ++index) {
    // A copy, because conflicts_with may be set on it below while the caller's item must stay as
    // given.
    Json item = items[index];
    if (auto earlier = batch_index(item)) {
      // The position test comes first and guards the lookups after it. Item 2 may name 0 or 1, but
      // not itself or 3. An entry that turned out a duplicate is usable, since it carries the id
      // of the existing fact.
      const bool usable = *earlier < index && entries[*earlier].contains("fact_id") &&
                          entries[*earlier]["fact_id"].is_string();
      if (!usable) {
        entries.push_back(failed_entry(index, kBadIndex));
        ++errors;
        continue;
      }
      // The position wins over a conflicts_with given in the same item.
      if (item.is_object()) item["conflicts_with"] = entries[*earlier]["fact_id"];
    }
    // The call commits before the next item starts, so when a batch holds the same statement
    // twice, the second is answered as a duplicate with the first one's id.
    auto answer = propose_fact(db_path, item, proposer, grants);
    if (!answer) {
      entries.push_back(failed_entry(index, answer.error().reader_text()));
      ++errors;
      continue;
    }
    const bool duplicate = (*answer)["status"] == "duplicate";
    (duplicate ? duplicates : proposed) += 1;
    Json entry = Json::object();
    entry["index"] = index;
    entry["status"] = (*answer)["status"];
    entry["fact_id"] = (*answer)["fact"]["id"];
    // Only a placeholder; the pass after the loop sets the real value.
    entry["disputed"] = false;
    entry["message"] = duplicate ? (*answer)["message"] : Json(nullptr);
    entries.push_back(std::move(entry));
  }

  std::uint64_t in_dispute = 0;
  // By now the items are committed, so a failed open does not fail the call: the flags stay false
  // and the count 0.
  if (auto conn = open(db_path)) {
    for (Json& entry : entries) {
      bool disputed = false;
      // Error entries have no id and get false. When item 1 names item 0, both share a group,
      // though item 0's entry was written before that.
      if (entry.contains("fact_id") && entry["fact_id"].is_string())
        if (auto fact = load_fact(*conn, entry["fact_id"].get<std::string>()); fact && *fact)
          disputed = (*fact)->disputed;
      entry["disputed"] = disputed;
      // Counts entries, so two entries with the same fact id both add to it.
      if (disputed) ++in_dispute;
    }
  }

  Json out = Json::object();
  out["status"] = "batch";
  out["proposed"] = proposed;
  out["duplicates"] = duplicates;
  out["errors"] = errors;
  out["in_dispute"] = in_dispute;
  Json results = Json::array();
  for (Json& entry : entries) results.push_back(std::move(entry));
  out["results"] = std::move(results);
  return out;
}

}  // namespace db::facts
