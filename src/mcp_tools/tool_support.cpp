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

std::optional<std::string> oversize_text(const Json& args, std::string_view key, std::size_t max_chars) {
  const Json* value = arg(args, key);
  if (!value || !value->is_string()) return std::nullopt;
  std::size_t chars = 0;
  for (unsigned char c : value->get_ref<const std::string&>()) chars += (c & 0xC0) != 0x80;
  if (chars <= max_chars) return std::nullopt;
  return fmt::format("'{}' is too long: {} characters; at most {} are allowed", key, chars, max_chars);
}

std::optional<std::string> malformed_count(const Json& args, std::string_view key) {
  const Json* value = arg(args, key);
  if (!value || value->is_null() || count_arg(args, key)) return std::nullopt;
  return fmt::format("'{}' must be a whole number of 0 or more", key);
}

}  // namespace mcp_tools
