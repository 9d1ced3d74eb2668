/*
 * Reads and checks single tool arguments and shapes the paging of list results. The plain readers
 * answer nullopt for a value that is absent or of the wrong type, while the stricter checks return
 * an error text that invalid_argument wraps into a reply. Except for the profile check, which asks
 * the database layer, the functions work on their parameters alone and share no state.
 */
#include "mcp_tools/tool_support.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/time_format.hpp"
#include "db/agent_scopes.hpp"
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
  // Offsets count from 0 but the text counts from 1: offset 20 with 10 rows of 35 gives "Showing
  // 21-30 of 35. Pass offset=30", while a total of 30 gives no footer.
  if (returned == 0 || offset + returned >= total) return "";
  return fmt::format("\n\nShowing {}-{} of {}. Pass offset={} for the next page.", offset + 1, offset + returned,
                     total, offset + returned);
}

Json paged_result(std::string_view list_key, std::vector<Json> items, std::uint64_t total, std::uint64_t offset,
                  std::uint64_t limit) {
  // Taken before the items are moved away below, because the vector's size means nothing after the
  // move.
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

namespace {

bool given(const Json* value) { return value && !value->is_null(); }

// A value as the agent sent it, for the error text; long ones cut.
std::string shown(const Json& value) {
  // The limit counts characters, not bytes; a text of exactly 80 stays whole, and one of 81
  // becomes its first 80 plus an ellipsis.
  std::string text = common::dump_compact(value);
  if (common::char_count(text) <= 80) return text;
  return std::string(common::first_chars(text, 80)) + "\u2026";
}

// An empty text is refused too, as are signs and spaces, so number_of can take what passes without
// checks of its own.
bool digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

// Has no overflow or character check: callers pass at most four characters that digits() accepted,
// so the result stays within 0 to 9999.
int number_of(std::string_view text) {
  int out = 0;
  for (char c : text) out = out * 10 + (c - '0');
  return out;
}

// "YYYY-MM-DD" naming a day of the calendar.
bool is_calendar_date(std::string_view text) {
  // The length is tested first, which keeps the fixed positions read here and below inside the
  // text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  const std::string_view y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return false;
  const int year = number_of(y), month = number_of(m), day = number_of(d);
  if (month < 1 || month > 12 || day < 1) return false;
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month check above keeps this index inside the table. For 2024-02-29 the limit is 28 + 1
  // and the day passes; for 2023-02-29 it stays 28 and fails. 1900 is no leap year, 2000 is one.
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace

common::Result<std::optional<std::string>, ArgError> date_arg(const Json& args, std::string_view key) {
  const Json* value = arg(args, key);
  if (!given(value)) return std::optional<std::string>();
  if (value->is_string()) {
    const std::string text(common::trim(value->get_ref<const std::string&>()));
    if (text.empty()) return std::optional<std::string>();
    // A longer text must pass both tests: its first ten characters name a real day, and the whole
    // parses as RFC 3339. So 2026-02-30T10:00:00Z is refused on its date part before the parser is
    // asked.
    if (is_calendar_date(text) || (text.size() > 10 && is_calendar_date(std::string_view(text).substr(0, 10)) &&
                                   common::parse_rfc3339(text)))
      return std::optional<std::string>(text);
  }
  return common::Err(fmt::format("'{}' must be a date as YYYY-MM-DD or an RFC 3339 date and time such as "
                                 "2026-03-01T09:30:00Z (got {})",
                                 key, shown(*value)));
}

std::optional<ArgError> control_character(const Json& args, std::string_view key) {
  const Json* value = arg(args, key);
  if (!value || !value->is_string()) return std::nullopt;
  // The bytes must be read as unsigned: where char is signed, the bytes of a UTF-8 letter such as
  // "é" would be negative, fall below 0x20 and be refused as control characters.
  for (const unsigned char c : value->get_ref<const std::string&>())
    if (c < 0x20 || c == 0x7F)
      return fmt::format("'{}' holds the control character U+{:04X}; names and titles take printable characters only",
                         key, static_cast<unsigned>(c));
  return std::nullopt;
}

std::optional<ArgError> control_character(const Json& args, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (auto refusal = control_character(args, key)) return refusal;
  return std::nullopt;
}

bool agent_may_read_profile(const mcp_server::McpState& state, const std::string& agent_id) {
  return db::agent_has_scope(tool_db_path(state), agent_id, "profile").value_or(false);
}

Json invalid_argument(const Json& id, const ArgError& error) { return mcp_server::jsonrpc_error(id, -32602, error); }

}  // namespace mcp_tools
