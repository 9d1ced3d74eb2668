/*
 * Keeps the one registered ToolTable behind a mutex and hands out shared pointers to it, so a
 * reader keeps the table it took alive while set_tool_table puts another in its place.
 */
#include "mcp_server/tool_table.hpp"

#include <mutex>

#include "mcp_server/replies.hpp"

namespace mcp_server {
namespace {

struct TableSlot {
  std::mutex mutex;
  std::shared_ptr<const ToolTable> table;
};
TableSlot& table_slot() {
  static TableSlot slot;
  return slot;
}

}  // namespace

void set_tool_table(std::shared_ptr<const ToolTable> table) {
  std::lock_guard<std::mutex> lock(table_slot().mutex);
  table_slot().table = std::move(table);
}

std::shared_ptr<const ToolTable> current_tool_table() {
  // Stands in while the slot is null, so callers dereference the result unchecked.
  static const auto empty = std::make_shared<const ToolTable>();
  std::lock_guard<std::mutex> lock(table_slot().mutex);
  return table_slot().table ? table_slot().table : empty;
}

common::Json tools_list_reply(const common::Json& request_id) {
  common::Json result = common::Json::object();
  result["tools"] = current_tool_table()->tools;
  return jsonrpc_result(request_id, std::move(result));
}

}  // namespace mcp_server
