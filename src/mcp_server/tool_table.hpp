// The tools the dispatcher offers: the catalogue `tools/list` answers and
// one handler per tool name. The tool modules register their table at
// start-up; until one is registered the catalogue is empty and every call
// is answered as an unknown tool.
//
// A handler takes the server state, the agent id, the client IP text, a copy
// of the call's arguments and of the request id, runs synchronously on the
// request's worker thread and returns the complete JSON-RPC reply (a tool
// result or tool error, or a JSON-RPC error for refused arguments).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "mcp_server/state.hpp"
#include "mcp_server/tool_arguments.hpp"

namespace mcp_server {

using ToolHandler = std::function<common::Json(const McpState& state, const std::string& agent_id,
                                               const std::string& client_ip, common::Json arguments,
                                               common::Json request_id)>;

struct ToolTable {
  common::Json tools = common::Json::array();  // the catalogue, in its order
  std::map<std::string, ToolHandler, std::less<>> handlers;  // exact names
  // The check of each call's arguments against its tool's inputSchema,
  // passed before the handler runs; none lets every call through as sent.
  std::shared_ptr<const ArgumentDoor> door;
};

// Replaces the registered table; an empty pointer removes it.
void set_tool_table(std::shared_ptr<const ToolTable> table);
std::shared_ptr<const ToolTable> current_tool_table();  // never null

// The complete `tools/list` reply: {"tools": [...]}.
common::Json tools_list_reply(const common::Json& request_id);

}  // namespace mcp_server
