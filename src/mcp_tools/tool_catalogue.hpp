// The catalogue of the agent tools: one JSON array of 55 tool objects
// {name, description, inputSchema, outputSchema}, kept in
// mcp_tools_list.json and compiled into the program. It is the only
// description of the tools agents ever read, the same for every agent.
#pragma once

#include <string_view>

#include "common/json.hpp"

namespace mcp_tools {

// The stored catalogue text, exactly as the JSON file holds it.
std::string_view tools_list_text();

// The catalogue parsed afresh (nothing is cached). The text is part of the
// program and checked when it is built; should it still not parse, the
// program stops with "mcp_tools_list.json must be valid JSON".
common::Json parse_tools_list();

// The `tools/list` reply: {jsonrpc "2.0", result {tools: [...]}, id}; the
// whole table in one reply, no cursor.
common::Json tools_list_response(const common::Json& id);

}  // namespace mcp_tools
