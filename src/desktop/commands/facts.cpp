#include "desktop/commands/facts.hpp"

#include "db/facts/disputes.hpp"
#include "db/facts/grants.hpp"
#include "db/facts/review.hpp"

namespace desktop::commands {

using common::Json;

Json fact_edits(const std::optional<std::string>& statement, const std::optional<Json>& fields,
                const std::optional<std::vector<std::string>>& tags) {
  Json edits = Json::object();
  if (statement) edits["statement"] = *statement;
  if (fields) edits["fields"] = *fields;
  if (tags) edits["tags"] = *tags;
  return edits;
}

BodyResult list_facts(const std::string& db_path) { return json_or_display(db::facts::list_facts_for_review(db_path)); }

BodyResult confirm_fact(const std::string& db_path, const std::string& id, const std::optional<std::string>& statement,
                        const std::optional<Json>& fields, const std::optional<std::vector<std::string>>& tags) {
  return json_or_display(
      db::facts::confirm_fact(db_path, id, fact_edits(statement, fields, tags), db::facts::kDesktopReviewer));
}

BodyResult reject_fact(const std::string& db_path, const std::string& id) {
  return json_or_display(db::facts::set_status(db_path, id, "rejected", db::facts::kDesktopReviewer));
}

BodyResult restore_fact(const std::string& db_path, const std::string& id) {
  return json_or_display(db::facts::set_status(db_path, id, "inferred", db::facts::kDesktopReviewer));
}

BodyResult delete_fact(const std::string& db_path, const std::string& id) {
  return json_or_display(db::facts::delete_fact(db_path, id));
}

BodyResult recategorize_fact(const std::string& db_path, const std::string& id,
                             const std::optional<std::string>& domain, const std::optional<std::string>& kind) {
  return json_or_display(db::facts::recategorize_fact(db_path, id, domain, kind));
}

BodyResult list_fact_domains(const std::string& db_path) {
  return json_or_display(db::facts::known_fact_domains(db_path));
}

BodyResult resolve_fact_dispute(const std::string& db_path, const std::string& keep_id,
                                const std::optional<std::string>& statement, const std::optional<Json>& fields,
                                const std::optional<std::vector<std::string>>& tags) {
  return json_or_display(
      db::facts::resolve_dispute(db_path, keep_id, fact_edits(statement, fields, tags), db::facts::kDesktopReviewer));
}

BodyResult dismiss_fact_dispute(const std::string& db_path, const std::string& id) {
  return json_or_display(db::facts::dismiss_dispute(db_path, id));
}

BodyResult set_agent_fact_domains(const std::string& db_path, const std::string& agent_id,
                                  const std::vector<std::string>& domains) {
  return json_or_display(db::facts::set_agent_fact_domains(db_path, agent_id, domains));
}

}  // namespace desktop::commands
