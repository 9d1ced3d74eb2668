// The tools that show the store's structure rather than document text:
// get_table_rows (a structured table of an ingested spreadsheet or CSV),
// get_index_status, get_vault_schema and find_duplicate_files. Each makes
// one read-only storage call and adds a readable summary to its result.
#pragma once

#include <string>

#include "common/json.hpp"
#include "mcp_server/state.hpp"

namespace mcp_tools {

common::Json tool_get_table_rows(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                 common::Json arguments, common::Json request_id);
common::Json tool_get_index_status(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                   common::Json arguments, common::Json request_id);
common::Json tool_get_vault_schema(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                   common::Json arguments, common::Json request_id);
common::Json tool_find_duplicate_files(const mcp_server::McpState& state, const std::string& agent_id,
                                       const std::string& client_ip, common::Json arguments, common::Json request_id);

}  // namespace mcp_tools
