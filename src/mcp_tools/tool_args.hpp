// How every tool handler reads its arguments and finds its paths.
//
// Every call reaches its handler through the door
// (mcp_server/tool_arguments.hpp), which holds each value to its tool's
// declared schema and hands it on decoded: a choice in its declared
// spelling, a whole number as an integer, each declared default filled in,
// each declared maximum held. These readers only take the values out; they
// decide nothing the schema says. A text is a JSON string, a count a
// non-negative JSON integer, a flag JSON true; anything else (which only a
// direct caller could pass) counts as absent. The database and
// vault paths are the recorded runtime paths when there are any, else the
// server's own, looked up again at each use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/runtime_paths.hpp"
#include "mcp_server/state.hpp"

namespace mcp_tools {

// The member `key` of an object, or null when absent or not an object.
inline const common::Json* arg(const common::Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

inline std::optional<std::string> text_arg(const common::Json& args, std::string_view key) {
  const common::Json* value = arg(args, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A list of texts: the string elements of an array, others skipped; absent
// when the value is no array.
inline std::optional<std::vector<std::string>> text_list_arg(const common::Json& args, std::string_view key) {
  const common::Json* value = arg(args, key);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *value)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

inline std::optional<std::uint64_t> count_arg(const common::Json& args, std::string_view key) {
  const common::Json* value = arg(args, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// A value read as a signed 64-bit integer: 0 when missing, not an integer
// (a number with a fraction part included) or too large.
inline std::int64_t int64_or_zero(const common::Json* value) {
  if (!value) return 0;
  if (value->is_number_unsigned())
    return value->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)
               ? static_cast<std::int64_t>(value->get<std::uint64_t>())
               : 0;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return 0;
}

// The member as a string, else the fallback.
inline std::string string_or(const common::Json& object, std::string_view key, std::string_view fallback) {
  const common::Json* value = arg(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

inline bool flag_arg(const common::Json& args, std::string_view key) {
  const common::Json* value = arg(args, key);
  return value && value->is_boolean() && value->get<bool>();
}

// A page size as the door left it: its declared default filled in and its
// declared maximum held; 0 is taken as 1 (a page shows at least one row).
inline std::uint64_t page_size_arg(const common::Json& args, std::string_view key) {
  return std::max<std::uint64_t>(count_arg(args, key).value_or(1), 1);
}

// JSON text indented by two spaces per level, non-ASCII kept as UTF-8.
inline std::string dump_indented(const common::Json& value) {
  return value.dump(2, ' ', false, common::Json::error_handler_t::replace);
}

inline std::string tool_db_path(const mcp_server::McpState& state) { return common::db_path_or(state.db_path); }
inline std::string tool_vault_path(const mcp_server::McpState& state) {
  return common::watch_path_or(state.watch_path);
}

}  // namespace mcp_tools
