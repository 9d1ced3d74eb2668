// What the tool handlers share beyond the common argument rules of
// tool_args.hpp: required texts, numbers, the paged text and result of the
// list tools, and the log line of a storage failure.
// Pure; any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "mcp_tools/tool_args.hpp"

namespace mcp_tools {

// A text argument that must be present and non-empty (nothing is trimmed).
std::optional<std::string> required_text_arg(const common::Json& args, std::string_view key);
// Any JSON number, integer or fraction; anything else counts as absent.
std::optional<double> number_arg(const common::Json& args, std::string_view key);

// "\n\nShowing {O+1}-{O+N} of {T}. Pass offset={O+N} for the next page." when
// a non-empty page leaves rows after it, else "".
std::string paging_footer(std::uint64_t offset, std::uint64_t returned, std::uint64_t total);

// {count: N, <list_key>: items} with the paging keys of the page.
common::Json paged_result(std::string_view list_key, std::vector<common::Json> items, std::uint64_t total,
                          std::uint64_t offset, std::uint64_t limit);

// The length of the array under `key` of an object, or 0.
std::size_t array_field_size(const common::Json& value, std::string_view key);

// The refusal of a text argument longer than `max_chars` characters (code
// points): "'{key}' is too long: {n} characters; at most {max} are allowed",
// or nothing when it is absent or short enough.
std::optional<std::string> oversize_text(const common::Json& args, std::string_view key, std::size_t max_chars);

// The refusal of a count argument (limit, offset) that is present and not
// null but no non-negative whole number: "'{key}' must be a whole number of
// 0 or more", or nothing.
std::optional<std::string> malformed_count(const common::Json& args, std::string_view key);

// The agent log's response to a storage failure: "Error: {display form}".
inline std::string error_response(const db::DbError& error) { return "Error: " + error.display(); }

}  // namespace mcp_tools
