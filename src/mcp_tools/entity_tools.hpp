// The knowledge-graph entity tools: search_entities, get_entity,
// upsert_entity, batch_upsert_entities, delete_entity and merge_entities.
//
// Each handler reads its arguments (a missing required one is answered with
// the JSON-RPC error -32602 and nothing else happens), makes one storage call,
// logs the call once for the UI ("mcp-agent-log"), announces a successful
// write ("vault-data-changed") and answers through the tool-reply builders.
// Storage owns the graph's rules; a storage failure becomes a tool error.
// No state of their own; each runs on the request's worker thread.
#pragma once

#include <string>

#include "common/json.hpp"
#include "mcp_server/state.hpp"

namespace mcp_tools {

common::Json tool_search_entities(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                  common::Json arguments, common::Json request_id);
common::Json tool_get_entity(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                             common::Json arguments, common::Json request_id);
common::Json tool_upsert_entity(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                common::Json arguments, common::Json request_id);
// Elements naming the profile entity are refused one by one, as the single
// upsert refuses it; the others are written.
common::Json tool_batch_upsert_entities(const mcp_server::McpState& state, const std::string& agent_id,
                                        const std::string& client_ip, common::Json arguments,
                                        common::Json request_id);
common::Json tool_delete_entity(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                common::Json arguments, common::Json request_id);
common::Json tool_merge_entities(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                 common::Json arguments, common::Json request_id);

// The entity's `metadata` as two-space-indented JSON ("{}" when the key is
// absent).
std::string format_metadata_text(const common::Json& entity);
// "Entity ID: ", "Type: ", "Display Name: " ("unknown" for a value that is
// not text), "Metadata:" and the metadata text, one per line.
std::string format_entity_text(const common::Json& entity);

}  // namespace mcp_tools
