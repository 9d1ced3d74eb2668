// The tools that read what is indexed, file by file: fetch_document (a page
// of one file's chunks, or the window around one chunk), summarize_document
// (an outline, one point per chunk of a page) and list_ingested_files (the
// inventory of indexed files, paged). None of them writes anything.
#pragma once

#include <string>

#include "common/json.hpp"
#include "mcp_server/state.hpp"

namespace mcp_tools {

common::Json tool_fetch_document(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                 common::Json arguments, common::Json request_id);
common::Json tool_summarize_document(const mcp_server::McpState& state, const std::string& agent_id,
                                     const std::string& client_ip, common::Json arguments, common::Json request_id);
common::Json tool_list_ingested_files(const mcp_server::McpState& state, const std::string& agent_id,
                                      const std::string& client_ip, common::Json arguments, common::Json request_id);

}  // namespace mcp_tools
