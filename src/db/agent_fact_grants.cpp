/*
 * Reads, replaces and deletes rows of `agent_fact_domains`. Replacing runs in two phases: the
 * whole input is first turned into clean slugs in memory, and a connection is opened once that has
 * succeeded. The reading calls open a connection of their own, while the clearing call works on
 * the caller's, so that it can be one step of a larger transaction.
 */
#include "db/agent_fact_grants.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "db/crypto.hpp"

namespace db::fact_grants {
namespace {

constexpr std::size_t kMaxDomainChars = 40;

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Lower-cases before the character check, so "My Docs" becomes "my_docs" and is accepted, while
// "a/b" is refused. "*" returns early because the slug check would reject it.
DbResult<std::string> normalize_domain(const std::string& entry) {
  std::string trimmed(common::trim(entry));
  if (trimmed == "*") return trimmed;
  if (trimmed.empty()) return common::Err(DbError::query("'domain' is required"));
  std::string slug = common::to_lower(trimmed);
  for (char& c : slug)
    if (is_space(static_cast<unsigned char>(c))) c = '_';
  // Length is counted in characters after trimming: 40 pass, 41 are refused.
  bool valid = common::char_count(slug) <= kMaxDomainChars &&
               std::all_of(slug.begin(), slug.end(), [](char c) {
                 return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
               });
  if (!valid)
    return common::Err(DbError::query("'domain' must be letters, digits, '_' or '-' (max 40 chars), got '" +
                                      trimmed + "'"));
  return slug;
}

}  // namespace

DbResult<std::vector<std::string>> agent_fact_domains(const std::string& db_path,
                                                      const std::string& agent_id) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare("SELECT domain FROM agent_fact_domains WHERE agent_id = ? ORDER BY domain");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, agent_id); !b) return common::Err(query_error(b.error()));
  std::vector<std::string> out;
  while (true) {
    auto row = stmt->step();
    // Rows read before the failure are still returned as a success.
    if (!row || !*row) break;  // a failing step ends the list
    if (auto domain = stmt->text(0)) out.push_back(std::move(domain).value());
  }
  return out;
}

DbResult<std::map<std::string, std::vector<std::string>>> all_agent_fact_domains(
    const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  auto stmt = conn.prepare("SELECT agent_id, domain FROM agent_fact_domains ORDER BY domain");
  if (!stmt) return common::Err(query_error(stmt.error()));
  std::map<std::string, std::vector<std::string>> out;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto agent = stmt->text(0);
    auto domain = stmt->text(1);
    // Rows arrive ordered by domain across agents, so appending leaves each agent's own list in
    // that order too.
    if (agent && domain) out[agent.value()].push_back(std::move(domain).value());
  }
  return out;
}

DbResult<std::vector<std::string>> set_agent_fact_domains(const std::string& db_path,
                                                          const std::string& agent_id,
                                                          const std::vector<std::string>& domains) {
  std::vector<std::string> list;
  for (const auto& entry : domains) {
    TRY_ASSIGN(std::string domain, normalize_domain(entry));
    // Compared after normalizing, so "Foo Bar" and "foo_bar" count as one domain and give one row.
    if (std::find(list.begin(), list.end(), domain) == list.end()) list.push_back(std::move(domain));
  }
  std::sort(list.begin(), list.end());

  TRY_ASSIGN(Connection conn, connect(db_path));
  // Deferred: the write lock is first asked for by the DELETE below, so a busy database shows up
  // inside write() and takes the rollback path.
  if (auto r = conn.execute_batch("BEGIN DEFERRED"); !r) return common::Err(query_error(r.error()));
  // A lambda so that a failing TRY leaves it and not the function, which lets the ROLLBACK below
  // run. With an empty list just the DELETE runs, which leaves the agent without grants.
  auto write = [&]() -> SqlResult<void> {
    TRY(conn.execute("DELETE FROM agent_fact_domains WHERE agent_id = ?", agent_id));
    for (const auto& domain : list)
      TRY(conn.execute("INSERT INTO agent_fact_domains (agent_id, domain) VALUES (?, ?)", agent_id, domain));
    return conn.execute_batch("COMMIT");
  };
  if (auto r = write(); !r) {
    (void)conn.execute_batch("ROLLBACK");
    // Reports the error that stopped the write; the outcome of the ROLLBACK is dropped.
    return common::Err(query_error(r.error()));
  }
  return list;
}

DbResult<void> clear_agent_fact_domains_on(Connection& conn, const std::string& agent_id) {
  if (auto r = conn.execute("DELETE FROM agent_fact_domains WHERE agent_id = ?", agent_id); !r)
    return common::Err(query_error(r.error()));
  return {};
}

}  // namespace db::fact_grants
