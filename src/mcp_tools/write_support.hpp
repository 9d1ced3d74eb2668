// What the vault-writing tool handlers share: reading their arguments by
// the agent server's rules (a text counts only as a JSON string, a flag only
// as JSON true) and the paths they work on.
#pragma once

#include <string>
#include <string_view>

#include "app/runtime_paths.hpp"
#include "common/json.hpp"
#include "mcp_server/state.hpp"

namespace mcp_tools::write_support {

// The member's text when it is a JSON string, else the empty text.
inline std::string text_arg(const common::Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return {};
  auto found = arguments.find(key);
  return found != arguments.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The member when it is a JSON string, else nothing.
inline const common::Json* string_member(const common::Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto found = arguments.find(key);
  return found != arguments.end() && found->is_string() ? &*found : nullptr;
}

// True only for the JSON value true.
inline bool flag_arg(const common::Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return false;
  auto found = arguments.find(key);
  return found != arguments.end() && found->is_boolean() && found->get<bool>();
}

inline std::string db_path(const mcp_server::MpcState& state) { return runtime_paths::db_path_or(state.db_path); }
inline std::string vault_path(const mcp_server::MpcState& state) {
  return runtime_paths::watch_path_or(state.watch_path);
}

// Indented JSON (two spaces, ": " after keys), non-ASCII kept as UTF-8.
inline std::string pretty_json(const common::Json& value) {
  return value.dump(2, ' ', false, common::Json::error_handler_t::replace);
}

}  // namespace mcp_tools::write_support
