/*
 * Builds the table of cited facts that the claim checker works on, then adds the document's
 * derived state to its report. Each cited id is loaded on one connection and reduced to what the
 * caller may see before the checker gets it. The check after a write first decides whether the
 * document needs one at all and then takes the same path.
 */
#include "db/facts/verify.hpp"

#include "db/fact_check/analyze.hpp"
#include "db/fact_check/patterns.hpp"
#include "db/facts/grants.hpp"
#include "db/facts/record.hpp"
#include "db/provenance.hpp"

namespace db::facts {
namespace {

using common::Json;

constexpr const char* kNotDerived =
    "This document is not flagged as derived, so future searches will treat it as source material. Call "
    "set_document_provenance with provenance 'derived'.";

fact_check::CheckedFact checked(const Fact& fact, bool visible) {
  fact_check::CheckedFact out;
  out.id = fact.id;
  // Just the id and the status leave here, so the report cannot reveal a hidden statement or its
  // fields.
  if (!visible) {
    out.status = "inaccessible";
    return out;
  }
  out.status = fact.status;
  out.statement = fact.statement;
  out.fields = fact.fields;
  out.kind = fact.kind;
  out.version = fact.version;
  out.disputed = fact.disputed;
  return out;
}

}  // namespace

DbResult<Json> verify_document(const std::string& db_path, const std::string& text, bool derived,
                               const std::optional<std::vector<std::string>>& restriction) {
  TRY_ASSIGN(Connection conn, open(db_path));
  fact_check::FactTable table;
  for (const std::string& id : fact_check::cited_ids(text)) {
    TRY_ASSIGN(auto fact, load_fact(conn, id));
    // An id without a stored fact stays out of the table, while a hidden one goes in as
    // inaccessible, so the checker can tell them apart.
    if (!fact) continue;
    const bool visible = !restriction || grants_domain(*restriction, fact->domain);
    table.emplace(id, checked(*fact, visible));
  }
  Json report = fact_check::analyze(text, table);
  report["derived"] = derived;
  if (!derived) {
    Json warning = Json::object();
    warning["severity"] = "warning";
    warning["type"] = "not_flagged_derived";
    warning["line"] = 0;
    warning["text"] = "";
    warning["message"] = kNotDerived;
    warning["fact_ref"] = nullptr;
    if (report["issues"].is_array()) report["issues"].insert(report["issues"].begin(), std::move(warning));
    // The count must follow the added issue: 2 becomes 3, and a missing or non-integer count
    // becomes 1.
    Json& warnings = report["summary"]["warnings"];
    warnings = warnings.is_number_integer() ? warnings.get<std::uint64_t>() + 1 : 1;
    report["ok"] = false;
  }
  return report;
}

DbResult<std::optional<Json>> verify_generated(const std::string& db_path, const std::string& file_path,
                                               const std::string& text,
                                               const std::optional<std::vector<std::string>>& restriction) {
  const bool derived = is_document_derived(db_path, file_path);
  // A derived document is checked even without citations.
  if (!derived && !fact_check::has_citation_comment(text)) return std::optional<Json>{};
  TRY_ASSIGN(Json report, verify_document(db_path, text, derived, restriction));
  return std::optional<Json>(std::move(report));
}

}  // namespace db::facts
