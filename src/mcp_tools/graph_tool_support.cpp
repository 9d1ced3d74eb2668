/*
 * Reads values out of JSON objects and shapes paged replies for the graph tool handlers. The typed
 * readers go through find_member, which gives a null pointer for a non-object or a missing key,
 * and test the JSON type before converting, so a wrong type ends in an absent value or a default.
 * limit_arg and offset_arg build on count_arg, so all counts follow one rule. paging_footer and
 * paged_result describe the same page, one as text and the other as JSON.
 */
#include "mcp_tools/graph_tool_support.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/runtime_paths.hpp"
#include "mcp_server/replies.hpp"

namespace mcp_tools {
namespace {

using common::Json;

// The pointer refers into value, so it is valid only while that object lives unchanged.
const Json* find_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

}  // namespace

std::optional<std::string> text_arg(const Json& args, std::string_view key) {
  const Json* value = find_member(args, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> required_text_arg(const Json& args, std::string_view key) {
  auto text = text_arg(args, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> count_arg(const Json& args, std::string_view key) {
  const Json* value = find_member(args, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Covers integers held in signed form, such as those set from a signed variable. A value of -1
  // or 3.0 passes neither test and counts as absent.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

std::optional<double> number_arg(const Json& args, std::string_view key) {
  const Json* value = find_member(args, key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

bool flag_arg(const Json& args, std::string_view key) {
  const Json* value = find_member(args, key);
  return value && value->is_boolean() && value->get<bool>();
}

std::uint64_t limit_arg(const Json& args, std::uint64_t default_limit, std::uint64_t max_limit) {
  auto given = count_arg(args, "limit");
  if (!given) return default_limit;
  // std::clamp needs max_limit to be at least 1. With a maximum of 100, a limit of 500 becomes
  // 100, while -5 never gets here because count_arg drops it and the default applies.
  return std::clamp<std::uint64_t>(*given, 1, max_limit);
}

std::uint64_t offset_arg(const Json& args) { return count_arg(args, "offset").value_or(0); }

std::string tool_db_path(const mcp_server::MpcState& state) { return runtime_paths::db_path_or(state.db_path); }

std::string tool_vault_path(const mcp_server::MpcState& state) {
  return runtime_paths::watch_path_or(state.watch_path);
}

Json missing_parameter(const Json& request_id, const std::string& message) {
  return mcp_server::jsonrpc_error(request_id, -32602, message);
}

std::string paging_footer(std::uint64_t offset, std::uint64_t returned, std::uint64_t total) {
  // With offset 20, 10 rows and a total of 45 the text reads "Showing 21-30 of 45" and names
  // offset 30. With offset 40 and 5 rows, 45 reaches the total and there is no footer.
  if (returned == 0 || offset + returned >= total) return "";
  return fmt::format("\n\nShowing {}-{} of {}. Pass offset={} for the next page.", offset + 1, offset + returned,
                     total, offset + returned);
}

Json paged_result(std::string_view list_key, std::vector<Json> items, std::uint64_t total, std::uint64_t offset,
                  std::uint64_t limit) {
  // The size is taken before the items are moved into the result, as both count and the paging
  // keys need it.
  const std::uint64_t returned = items.size();
  Json result = Json::object();
  result["count"] = returned;
  result[std::string(list_key)] = Json(std::move(items));
  return mcp_server::with_paging(std::move(result), total, returned, offset, limit);
}

std::string string_field_or(const Json& value, std::string_view key, std::string_view fallback) {
  const Json* field = find_member(value, key);
  if (field && field->is_string()) return field->get<std::string>();
  return std::string(fallback);
}

std::int64_t int_field_or_zero(const Json& value, std::string_view key) {
  const Json* field = find_member(value, key);
  // A fraction such as 2.5 gives 0 rather than being rounded, while negative integers are kept.
  if (!field || !field->is_number_integer()) return 0;
  return field->get<std::int64_t>();
}

std::size_t array_field_size(const Json& value, std::string_view key) {
  const Json* field = find_member(value, key);
  return field && field->is_array() ? field->size() : 0;
}

}  // namespace mcp_tools
