#include "mcp_tools/tool_groups.hpp"

namespace mcp_tools {

void add_index_tools(Handlers&) {}

}  // namespace mcp_tools
