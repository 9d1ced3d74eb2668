// What the knowledge-graph tool handlers share: reading their arguments, the
// paths they work on, the refused-argument reply and the paged text and
// result.
//
// Arguments: a text counts only as a JSON string (a required one must also be
// non-empty; nothing is trimmed); a count only as a non-negative JSON integer;
// a flag only as the literal true; a number as any JSON number. Anything else
// counts as absent. Arguments that are not an object hold nothing.
// Pure apart from reading the runtime paths record; any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "mcp_server/state.hpp"

namespace mcp_tools {

std::optional<std::string> text_arg(const common::Json& args, std::string_view key);
// A text argument that must be present and non-empty.
std::optional<std::string> required_text_arg(const common::Json& args, std::string_view key);
std::optional<std::uint64_t> count_arg(const common::Json& args, std::string_view key);
std::optional<double> number_arg(const common::Json& args, std::string_view key);
bool flag_arg(const common::Json& args, std::string_view key);

// The applied page size: the default when absent, 0 raised to 1, at most `max`.
std::uint64_t limit_arg(const common::Json& args, std::uint64_t default_limit, std::uint64_t max_limit);
// 0 when absent; no upper bound.
std::uint64_t offset_arg(const common::Json& args);

// The database and vault of the running program when recorded, else the
// server's own.
std::string tool_db_path(const mcp_server::MpcState& state);
std::string tool_vault_path(const mcp_server::MpcState& state);

// The JSON-RPC error -32602 answering a missing or malformed argument.
common::Json missing_parameter(const common::Json& request_id, const std::string& message);

// "\n\nShowing {O+1}-{O+N} of {T}. Pass offset={O+N} for the next page." when
// a non-empty page leaves rows after it, else "".
std::string paging_footer(std::uint64_t offset, std::uint64_t returned, std::uint64_t total);

// {count: N, <list_key>: items} with the paging keys of the page.
common::Json paged_result(std::string_view list_key, std::vector<common::Json> items, std::uint64_t total,
                          std::uint64_t offset, std::uint64_t limit);

// The text under `key` of an object, or the fallback.
std::string string_field_or(const common::Json& value, std::string_view key, std::string_view fallback);
// The integer under `key` of an object, or 0.
std::int64_t int_field_or_zero(const common::Json& value, std::string_view key);
// The length of the array under `key` of an object, or 0.
std::size_t array_field_size(const common::Json& value, std::string_view key);

// The storage error's text as agents and the log see it: "Error: {}".
inline std::string error_response(const db::DbError& error) { return "Error: " + error.display(); }

}  // namespace mcp_tools
