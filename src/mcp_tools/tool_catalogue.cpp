/*
 * Turns the compiled-in catalogue text into a JSON array for two consumers: the tools/list reply
 * and the tool table handed to the dispatcher. Both go through the same parser, so the schemas
 * agents read and the ones the argument door is built from come from one text. Installing fills
 * the tools and handlers, builds the door from those tools, and registers the table last, when it
 * is complete. A catalogue that cannot be parsed or built into a door aborts the process.
 */
#include "mcp_tools/tool_catalogue.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "mcp_server/replies.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "mcp_tools/tool_support.hpp"

namespace mcp_tools {

extern const std::string_view kToolsListJson;  // generated from mcp_tools_list.json

std::string_view tools_list_text() { return kToolsListJson; }

common::Json parse_tools_list() {
  // The last argument turns parse exceptions off, so broken text comes back as a discarded value;
  // the check below also stops on valid JSON that is not an array.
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
  // The catalogue is part of the program and its schemas are tested; one
  // that still cannot be read stops the program as an unparsable one does.
  auto door = mcp_server::ArgumentDoor::build(table->tools);
  if (!door) {
    std::fprintf(stderr, "mcp_tools_list.json: %s\n", door.error().c_str());
    std::abort();
  }
  table->door = std::move(door).value();
  mcp_server::set_tool_table(std::move(table));
}

}  // namespace mcp_tools
