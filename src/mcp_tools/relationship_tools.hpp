// The knowledge-graph relationship and query tools: add_relationship,
// batch_add_relationships, delete_relationship, query_knowledge_graph,
// browse_knowledge_graph, get_graph_health and suggest_entities.
//
// They follow the entity tools' conventions (entity_tools.hpp): refused
// arguments are the JSON-RPC error -32602 with nothing logged, one agent log
// per call, "vault-data-changed" after a successful write, storage failures
// as tool errors. No state of their own.
#pragma once

#include <string>
#include <vector>

#include "common/json.hpp"
#include "mcp_server/state.hpp"

namespace mcp_tools {

common::Json tool_add_relationship(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                   common::Json arguments, common::Json request_id);
common::Json tool_batch_add_relationships(const mcp_server::McpState& state, const std::string& agent_id,
                                          const std::string& client_ip, common::Json arguments,
                                          common::Json request_id);
common::Json tool_delete_relationship(const mcp_server::McpState& state, const std::string& agent_id,
                                      const std::string& client_ip, common::Json arguments, common::Json request_id);
common::Json tool_query_knowledge_graph(const mcp_server::McpState& state, const std::string& agent_id,
                                        const std::string& client_ip, common::Json arguments,
                                        common::Json request_id);
common::Json tool_browse_knowledge_graph(const mcp_server::McpState& state, const std::string& agent_id,
                                         const std::string& client_ip, common::Json arguments,
                                         common::Json request_id);
common::Json tool_get_graph_health(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                   common::Json arguments, common::Json request_id);
common::Json tool_suggest_entities(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                   common::Json arguments, common::Json request_id);

// One triple: "{subject} ─── {predicate} ───▶ {object} (confidence: {n}%)",
// n being the score in percent rounded half to even; "?" for a missing part.
std::string format_kg_triple_line(const common::Json& triple);
// The triples' lines joined by line feeds.
std::string format_kg_triples_text(const std::vector<common::Json>& triples);

}  // namespace mcp_tools
