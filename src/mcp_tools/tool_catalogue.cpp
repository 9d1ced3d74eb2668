#include <memory>

#include "mcp_tools/tool_groups.hpp"

namespace mcp_tools {

void install_tool_table() {
  auto table = std::make_shared<mcp_server::ToolTable>();
  add_search_tools(table->handlers);
  add_index_tools(table->handlers);
  add_reading_tools(table->handlers);
  add_data_tools(table->handlers);
  add_writing_tools(table->handlers);
  add_reindex_tools(table->handlers);
  add_entity_tools(table->handlers);
  add_relationship_tools(table->handlers);
  mcp_server::set_tool_table(std::move(table));
}

}  // namespace mcp_tools
