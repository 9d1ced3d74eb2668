// get_facts, propose_fact, propose_facts, verify_document_claims: agents
// read and propose facts only within the domains the user granted them, and
// check their documents against the facts they cite.
#include <fmt/format.h>

#include <set>

#include "common/text.hpp"
#include "db/facts/denial.hpp"
#include "db/facts/grants.hpp"
#include "db/facts/propose.hpp"
#include "db/facts/query.hpp"
#include "db/facts/verify.hpp"
#include "db/provenance.hpp"
#include "mcp_server/announcements.hpp"
#include "mcp_tools/fact_tool_support.hpp"
#include "mcp_tools/tool_args.hpp"
#include "mcp_tools/tool_groups.hpp"

namespace mcp_tools {
namespace {

using common::Json;
using mcp_server::McpState;

// A failed lookup grants nothing: the call fails closed.
std::vector<std::string> granted_domains(const std::string& db_path, const std::string& agent_id) {
  auto domains = db::facts::agent_fact_domains(db_path, agent_id);
  return domains ? std::move(*domains) : std::vector<std::string>{};
}

// Puts the arguments on one line for the log. The replace handler substitutes invalid UTF-8, where
// the default would throw and lose the reply.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A query that does not parse skips storage and travels as an error outcome, so bad arguments are
// logged and answered the same way as a failed read.
Json tool_get_facts(const McpState& state, const std::string& agent_id, const std::string& client_ip, Json arguments,
                    Json request_id) {
  const std::string db_path = tool_db_path(state);
  const auto domains = granted_domains(db_path, agent_id);
  auto query = db::facts::FactQuery::from_json(arguments);
  db::DbResult<Json> outcome = query ? db::facts::get_facts(db_path, *query, domains)
                                     : db::DbResult<Json>(common::Err(query.error()));
  // The final false marks a read: no change is announced.
  return finish_fact_tool(state, agent_id, client_ip, request_id, "get_facts", compact(arguments), std::move(outcome),
                          false);
}

// Passes the arguments on unparsed along with the agent's id and granted domains, leaving the
// judgement of the proposal to the storage call.
Json tool_propose_fact(const McpState& state, const std::string& agent_id, const std::string& client_ip, Json arguments,
                       Json request_id) {
  const std::string db_path = tool_db_path(state);
  const auto domains = granted_domains(db_path, agent_id);
  auto outcome = db::facts::propose_fact(db_path, arguments, agent_id, domains);
  return finish_fact_tool(state, agent_id, client_ip, request_id, "propose_fact", compact(arguments), std::move(outcome),
                          true);
}

// Handles a list in which single items can be refused while the call as a whole succeeds. Those
// refusals sit inside the results, where the shared ending does not look, so this method files
// their access requests itself.
Json tool_propose_facts(const McpState& state, const std::string& agent_id, const std::string& client_ip,
                        Json arguments, Json request_id) {
  const Json* facts = arg(arguments, "facts");
  // Goes through the shared ending so that the bad call is logged too. The true passed for
  // notification has no effect, because the error path returns before it.
  if (!facts || !facts->is_array())
    return finish_fact_tool(state, agent_id, client_ip, request_id, "propose_facts", "0 facts",
                            common::Err(db::DbError::query("'facts' must be an array of fact proposals")), true);
  // Only the count is logged, which keeps the record short however long the proposals are.
  const std::string summary = fmt::format("{} facts", facts->size());
  const std::string db_path = tool_db_path(state);
  const auto domains = granted_domains(db_path, agent_id);
  std::vector<Json> items(facts->begin(), facts->end());
  auto outcome = db::facts::propose_facts(db_path, items, agent_id, domains);
  if (outcome) {
    // Each refused domain is asked for once, however many items it refused.
    std::set<std::string> denied;
    // The pointer stays null when the outcome is not an object or has no "results", which also
    // avoids the index operator creating that key.
    if (Json* results = outcome->is_object() && outcome->contains("results") ? &(*outcome)["results"] : nullptr;
        results && results->is_array()) {
      for (Json& entry : *results) {
        const Json* error = arg(entry, "error");
        if (!error || !error->is_string()) continue;
        // Errors of other kinds yield no domain and stay in the entry as they were.
        auto domain = db::facts::parse_domain_denial(error->get<std::string>());
        if (!domain) continue;
        // With items refused for domains A, A and B, the set holds A and B, so two requests are
        // filed while all three entries get the rewritten text.
        denied.insert(*domain);
        // `entry` is a reference into the outcome, so the agent reads this sentence in the reply.
        entry["error"] = mcp_server::fact_domain_denial_message(agent_id, *domain);
      }
    }
    for (const auto& domain : denied)
      mcp_server::note_access_request(state, agent_id, "fact_domain", domain, std::string("propose_facts"));
  }
  return finish_fact_tool(state, agent_id, client_ip, request_id, "propose_facts", summary, std::move(outcome), true);
}

// Reads the named document and checks its claims using only the fact domains granted to this
// agent.
Json tool_verify_document_claims(const McpState& state, const std::string& agent_id, const std::string& client_ip,
                                 Json arguments, Json request_id) {
  // A missing name becomes an empty string, which the reader refuses with its "'filename' is
  // required" message.
  const std::string filename = std::string(common::trim(text_arg(arguments, "filename").value_or("")));
  const std::string db_path = tool_db_path(state);
  // The lambda lets each failing step return early while the one call to the shared ending below
  // still logs and answers it.
  auto outcome = [&]() -> db::DbResult<Json> {
    auto document = read_vault_text_file(db_path, tool_vault_path(state), filename);
    if (!document) return common::Err(document.error());
    // Both names refer into `document`, which must outlive the verification.
    const auto& [resolved, text] = *document;
    const bool derived = db::is_document_derived(db_path, resolved);
    auto report = db::facts::verify_document(db_path, text, derived, granted_domains(db_path, agent_id));
    // Adds the resolved path to the report. The object test is needed because indexing another
    // JSON type, such as an array, by key throws.
    if (report && report->is_object()) (*report)["file"] = resolved;
    return report;
  }();
  return finish_fact_tool(state, agent_id, client_ip, request_id, "verify_document_claims",
                          fmt::format("filename='{}'", filename), std::move(outcome), false);
}

}  // namespace

// The handlers are local to this translation unit, so this table is the only way to reach them
// from outside.
void add_fact_tools(Handlers& handlers) {
  handlers["get_facts"] = tool_get_facts;
  handlers["propose_fact"] = tool_propose_fact;
  handlers["propose_facts"] = tool_propose_facts;
  handlers["verify_document_claims"] = tool_verify_document_claims;
}

}  // namespace mcp_tools
