#include "mcp_tools/tool_catalogue.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "mcp_server/replies.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "mcp_tools/tool_support.hpp"

namespace mcp_tools {

extern const std::string_view kToolsListJson;  // generated from mcp_tools_list.json

std::string_view tools_list_text() { return kToolsListJson; }

common::Json parse_tools_list() {
  common::Json tools = common::Json::parse(kToolsListJson, nullptr, false);
  if (tools.is_discarded() || !tools.is_array()) {
    std::fputs("mcp_tools_list.json must be valid JSON\n", stderr);
    std::abort();
  }
  return tools;
}

common::Json tools_list_response(const common::Json& id) {
  common::Json result = common::Json::object();
  result["tools"] = parse_tools_list();
  return mcp_server::jsonrpc_result(id, std::move(result));
}

namespace {

// Every tool that pages takes its limit and offset as whole numbers; one of
// another kind ("ten", 2.5, -1) once fell back to the default without a
// word, so the agent never learnt its page was not the one it asked for.
void check_page_arguments(Handlers& handlers, const common::Json& tools) {
  for (const auto& tool : tools) {
    const auto* name = tool.is_object() && tool.contains("name") && tool["name"].is_string()
                           ? &tool["name"].get_ref<const std::string&>()
                           : nullptr;
    if (!name || !tool.contains("inputSchema") || !tool["inputSchema"].is_object()) continue;
    const common::Json* properties = arg(tool["inputSchema"], "properties");
    std::vector<std::string> keys;
    for (const char* key : {"limit", "offset"})
      if (properties && arg(*properties, key)) keys.emplace_back(key);
    auto handler = handlers.find(*name);
    if (keys.empty() || handler == handlers.end()) continue;
    handler->second = [inner = std::move(handler->second), keys](const mcp_server::McpState& state,
                                                                 const std::string& agent_id,
                                                                 const std::string& client_ip, common::Json arguments,
                                                                 common::Json request_id) {
      for (const auto& key : keys)
        if (auto count = strict_count_arg(arguments, key); !count) return invalid_argument(request_id, count.error());
      return inner(state, agent_id, client_ip, std::move(arguments), std::move(request_id));
    };
  }
}

}  // namespace

void install_tool_table() {
  auto table = std::make_shared<mcp_server::ToolTable>();
  table->tools = parse_tools_list();
  add_search_tools(table->handlers);
  add_index_tools(table->handlers);
  add_reading_tools(table->handlers);
  add_data_tools(table->handlers);
  add_writing_tools(table->handlers);
  add_reindex_tools(table->handlers);
  add_entity_tools(table->handlers);
  add_relationship_tools(table->handlers);
  add_task_tools(table->handlers);
  add_outcome_tool(table->handlers);
  add_chat_tools(table->handlers);
  add_timeline_tools(table->handlers);
  add_fact_tools(table->handlers);
  add_posting_tools(table->handlers);
  add_profile_tools(table->handlers);
  add_sync_status_tool(table->handlers);
  check_page_arguments(table->handlers, table->tools);
  mcp_server::set_tool_table(std::move(table));
}

}  // namespace mcp_tools
