// What the tool handlers share beyond the common argument rules of
// tool_args.hpp: required texts, numbers, the paged text and result of the
// list tools, and the log line of a storage failure.
// Pure; any thread may call.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "db/error.hpp"
#include "ingestion/extract/tabular_error.hpp"
#include "mcp_tools/tool_args.hpp"

namespace mcp_tools {

// A text argument that must be present and non-empty (nothing is trimmed).
std::optional<std::string> required_text_arg(const common::Json& args, std::string_view key);
// Any JSON number, integer or fraction; anything else counts as absent.
std::optional<double> number_arg(const common::Json& args, std::string_view key);

// The rules a schema cannot say (types, choices and counts are the door's):
// an agent that guesses a value gets told what to send instead of an answer
// for something it did not ask. Absent and JSON null count as not given;
// anything else must be of the stated form. The error is the text of a
// -32602 reply.
using ArgError = std::string;

// A date "YYYY-MM-DD" or an RFC 3339 date and time (an empty text counts as
// not given), returned as sent.
common::Result<std::optional<std::string>, ArgError> date_arg(const common::Json& args, std::string_view key);
// A name or title holding a control character (U+0000 to U+001F, or
// U+007F): such names end up in file names and in lines of files, where a
// NUL cuts them and a line break splits them. The error names the first one.
std::optional<ArgError> control_character(const common::Json& args, std::string_view key);
// The same for several arguments; the first refusal.
std::optional<ArgError> control_character(const common::Json& args, std::initializer_list<std::string_view> keys);
// Lengths, types, choices and ranges are the catalogue's: each tool's
// inputSchema, checked at the door before its handler runs, so agents read
// the limits in tools/list. A search text (a query, a name to look for)
// takes at most 4,000 characters there: a search is a question, not a
// document, and past this the patterns of the keyword scans outgrow what
// the database accepts.

// The -32602 reply of an argument error.
common::Json invalid_argument(const common::Json& id, const ArgError& error);

// Whether the agent holds the profile tier (full access included): the
// user's profile entity and its fields are shown to no one else, whichever
// tool asks. A scope that cannot be read grants nothing.
bool agent_may_read_profile(const mcp_server::McpState& state, const std::string& agent_id);

// "\n\nShowing {O+1}-{O+N} of {T}. Pass offset={O+N} for the next page." when
// a non-empty page leaves rows after it, else "".
std::string paging_footer(std::uint64_t offset, std::uint64_t returned, std::uint64_t total);

// {count: N, <list_key>: items} with the paging keys of the page.
common::Json paged_result(std::string_view list_key, std::vector<common::Json> items, std::uint64_t total,
                          std::uint64_t offset, std::uint64_t limit);

// The length of the array under `key` of an object, or 0.
std::size_t array_field_size(const common::Json& value, std::string_view key);

// What an agent, and the window's agent log, is told of a storage failure.
inline std::string agent_text(const db::DbError& error) { return error.reader_text(); }

// An ingestion step's failure in its display form, with the template of a
// storage failure it carries taken out the same way.
inline std::string agent_text(const ingestion::IngestionError& error) {
  std::string text = error.display();
  constexpr std::string_view kStorageTemplate = "Query execution failed: ";
  for (auto at = text.find(kStorageTemplate); at != std::string::npos; at = text.find(kStorageTemplate, at))
    text.erase(at, kStorageTemplate.size());
  return text;
}

// The agent log's response to a storage failure: "Error: {agent text}".
inline std::string error_response(const db::DbError& error) { return "Error: " + agent_text(error); }

}  // namespace mcp_tools
