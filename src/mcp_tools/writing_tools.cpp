#include "mcp_tools/tool_groups.hpp"

namespace mcp_tools {

void add_writing_tools(Handlers&) {}

}  // namespace mcp_tools
