#include "mcp_tools/tool_support.hpp"

#include <fmt/format.h>

#include "mcp_server/replies.hpp"

namespace mcp_tools {

using common::Json;

std::optional<std::string> required_text_arg(const Json& args, std::string_view key) {
  auto text = text_arg(args, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<double> number_arg(const Json& args, std::string_view key) {
  const Json* value = arg(args, key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::string paging_footer(std::uint64_t offset, std::uint64_t returned, std::uint64_t total) {
  if (returned == 0 || offset + returned >= total) return "";
  return fmt::format("\n\nShowing {}-{} of {}. Pass offset={} for the next page.", offset + 1, offset + returned,
                     total, offset + returned);
}

Json paged_result(std::string_view list_key, std::vector<Json> items, std::uint64_t total, std::uint64_t offset,
                  std::uint64_t limit) {
  const std::uint64_t returned = items.size();
  Json result = Json::object();
  result["count"] = returned;
  result[std::string(list_key)] = Json(std::move(items));
  return mcp_server::with_paging(std::move(result), total, returned, offset, limit);
}

std::size_t array_field_size(const Json& value, std::string_view key) {
  const Json* field = arg(value, key);
  return field && field->is_array() ? field->size() : 0;
}

}  // namespace mcp_tools
