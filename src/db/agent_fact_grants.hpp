// STAND-IN until the facts store lands: the agents' fact-domain grants
// (`agent_fact_domains`, one row per agent and domain; "*" grants every
// domain), as far as agent access control reads and writes them. When the
// facts store arrives, its db::facts grant operations take over and the
// callers of this header switch to them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::fact_grants {

// The agent's granted domains in text order.
DbResult<std::vector<std::string>> agent_fact_domains(const std::string& db_path,
                                                      const std::string& agent_id);

// Every agent with grants, each list in text order.
DbResult<std::map<std::string, std::vector<std::string>>> all_agent_fact_domains(
    const std::string& db_path);

// Replaces the agent's grants: each entry trimmed, "*" kept, any other entry
// a domain slug (lower case, white space to "_", at most 40 letters, digits,
// "_" or "-"); a bad entry refuses the whole call before anything is
// written. Duplicates dropped, sorted, written in one transaction. Gives the
// stored list.
DbResult<std::vector<std::string>> set_agent_fact_domains(const std::string& db_path,
                                                          const std::string& agent_id,
                                                          const std::vector<std::string>& domains);

// Deletes every grant of the agent on the caller's connection.
DbResult<void> clear_agent_fact_domains_on(Connection& conn, const std::string& agent_id);

}  // namespace db::fact_grants
