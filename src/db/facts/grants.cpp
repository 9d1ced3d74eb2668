/*
 * Keeps agents' grants as one row per agent and domain, and tests a loaded list in memory. Readers
 * return what they could read, so a broken row can only narrow access. Replacing a list normalises
 * all of it first, then deletes the old rows and inserts the new ones in one transaction.
 */
#include "db/facts/grants.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "common/text.hpp"
#include "db/facts/normalize.hpp"
#include "db/facts/record.hpp"

namespace db::facts {
namespace {

// The texts of column 0 (and 1) of every row; unreadable rows are left out,
// and a failing step ends the list, erring toward fewer grants.
DbResult<std::vector<std::string>> text_column(Connection& conn, const char* sql, const std::string* bound) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return common::Err(query_err(stmt.error()));
  // A bound text needs a statement with one placeholder; null is for statements without any.
  if (bound)
    if (auto b = stmt->bind(1, *bound); !b) return common::Err(query_err(b.error()));
  std::vector<std::string> out;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (auto text = stmt->text(0)) out.push_back(std::move(text).value());
  }
  return out;
}

}  // namespace

bool grants_domain(const std::vector<std::string>& grants, const std::string& domain) {
  // The match is exact, with no trimming or case folding, so the domain must already be a
  // normalised slug. An empty list admits nothing.
  return std::any_of(grants.begin(), grants.end(),
                     [&](const std::string& grant) { return grant == kAllDomains || grant == domain; });
}

DbResult<std::vector<std::string>> agent_fact_domains(const std::string& db_path, const std::string& agent_id) {
  TRY_ASSIGN(Connection conn, open(db_path));
  return text_column(conn, "SELECT domain FROM agent_fact_domains WHERE agent_id = ? ORDER BY domain", &agent_id);
}

DbResult<std::map<std::string, std::vector<std::string>>> all_agent_fact_domains(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, open(db_path));
  // Ordering by domain alone is enough: the map groups the rows by agent, and each agent's rows
  // still arrive in domain order.
  auto stmt = conn.prepare("SELECT agent_id, domain FROM agent_fact_domains ORDER BY domain");
  if (!stmt) return common::Err(query_err(stmt.error()));
  std::map<std::string, std::vector<std::string>> out;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto agent = stmt->text(0);
    auto domain = stmt->text(1);
    if (agent && domain) out[agent.value()].push_back(std::move(domain).value());
  }
  return out;
}

DbResult<std::vector<std::string>> set_agent_fact_domains(const std::string& db_path, const std::string& agent_id,
                                                          const std::vector<std::string>& domains) {
  std::vector<std::string> list;
  for (const std::string& entry : domains) {
    std::string domain(common::trim(entry));
    // The wildcard must be tested first, because "*" is not a slug character and the normaliser
    // would refuse it. One bad entry refuses the whole list and leaves the old grants in place.
    if (domain != kAllDomains) {
      const common::Json value = entry;
      TRY_ASSIGN(domain, normalize_slug("domain", &value));
    }
    // Compared after normalising, so "Work" and " work " yield one row.
    if (std::find(list.begin(), list.end(), domain) == list.end()) list.push_back(std::move(domain));
  }
  std::sort(list.begin(), list.end());

  TRY_ASSIGN(Connection conn, open(db_path));
  if (auto r = conn.execute_batch("BEGIN DEFERRED"); !r) return common::Err(query_err(r.error()));
  // The lambda gives every failure, the commit's included, one exit to the rollback below. An
  // empty list runs only the delete and leaves the agent without grants.
  auto write = [&]() -> SqlResult<void> {
    TRY(conn.execute("DELETE FROM agent_fact_domains WHERE agent_id = ?", agent_id));
    for (const std::string& domain : list)
      TRY(conn.execute("INSERT INTO agent_fact_domains (agent_id, domain) VALUES (?, ?)", agent_id, domain));
    return conn.execute_batch("COMMIT");
  };
  // The rollback's own result is dropped so that the caller gets the error that caused it.
  if (auto r = write(); !r) {
    (void)conn.execute_batch("ROLLBACK");
    return common::Err(query_err(r.error()));
  }
  return list;
}

DbResult<void> clear_agent_fact_domains(const std::string& db_path, const std::string& agent_id) {
  TRY_ASSIGN(Connection conn, open(db_path));
  return clear_agent_fact_domains_on(conn, agent_id);
}

DbResult<void> clear_agent_fact_domains_on(Connection& conn, const std::string& agent_id) {
  // An agent without grants matches no row, which still counts as success.
  if (auto r = conn.execute("DELETE FROM agent_fact_domains WHERE agent_id = ?", agent_id); !r)
    return common::Err(query_err(r.error()));
  return {};
}

DbResult<std::vector<std::string>> known_fact_domains(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, open(db_path));
  return text_column(conn, "SELECT DISTINCT domain FROM facts ORDER BY domain", nullptr);
}

}  // namespace db::facts
