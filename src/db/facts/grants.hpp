// Agents' fact-domain grants: per agent a sorted list of domain slugs, "*"
// granting every domain, present and future. A fact's domain is accepted
// when some grant equals it or some grant is "*". Agent ids are used as
// given (never trimmed or checked against known agents).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::facts {

inline constexpr const char* kAllDomains = "*";

// Whether the grant list admits the domain.
bool grants_domain(const std::vector<std::string>& grants, const std::string& domain);

// The agent's grants in text order; empty when it has none.
DbResult<std::vector<std::string>> agent_fact_domains(const std::string& db_path, const std::string& agent_id);
// Every agent with grants, each list in text order.
DbResult<std::map<std::string, std::vector<std::string>>> all_agent_fact_domains(const std::string& db_path);
// Replaces the agent's grants by the normalised, distinct, sorted domains in
// one transaction (a lone "*" is the wildcard; anything else must be a
// slug, refused before the database is opened). Gives the stored list.
DbResult<std::vector<std::string>> set_agent_fact_domains(const std::string& db_path, const std::string& agent_id,
                                                          const std::vector<std::string>& domains);
DbResult<void> clear_agent_fact_domains(const std::string& db_path, const std::string& agent_id);
// The same on the caller's connection, inside its transaction (forgetting
// an agent removes its grants with its scopes and tokens).
DbResult<void> clear_agent_fact_domains_on(Connection& conn, const std::string& agent_id);
// The distinct domains of every stored fact, rejected ones included, in text order.
DbResult<std::vector<std::string>> known_fact_domains(const std::string& db_path);

}  // namespace db::facts
