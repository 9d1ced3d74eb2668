/*
 * Translates between page messages and C++ values. Incoming text becomes an id, a command and
 * arguments, or an error value when it is malformed; outgoing results and events become short
 * scripts that call an object in the page.
 */
#include "desktop/shell/page_wire.hpp"

#include <fmt/core.h>

namespace desktop::shell {

// The origin must be followed by nothing or by a slash; a bare prefix test would also accept a
// longer host name that begins with it.
bool is_app_page(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/';
}

common::Result<PageMessage, MessageError> parse_page_message(std::string_view text) {
  common::Json message = common::Json::parse(text, nullptr, false);
  // Error id 0 marks a message whose own id could not be read; later errors carry the id, so the
  // caller can tell which request failed.
  if (message.is_discarded() || !message.is_object()) return common::Err(MessageError{0, "message is not a JSON object"});
  const auto id = message.find("id");
  PageMessage parsed;
  // Unsigned and signed numbers are tested apart, because a large unsigned value could turn
  // negative as an int64. 0, -3, 1.5 and "7" are all refused.
  if (id == message.end() || !id->is_number_integer() || (id->is_number_unsigned() ? id->get<std::uint64_t>() == 0
                                                                                    : id->get<std::int64_t>() <= 0))
    return common::Err(MessageError{0, "message has no positive integer id"});
  parsed.id = id->get<std::uint64_t>();
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string())
    return common::Err(MessageError{parsed.id, "message cmd must be text"});
  parsed.cmd = cmd->get<std::string>();
  // A missing argument object counts as one without members.
  if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) return common::Err(MessageError{parsed.id, "message args must be a JSON object"});
    parsed.args = std::move(*args);
  }
  return parsed;
}

namespace {

// JSON text is a JavaScript expression; ASCII-only output also keeps
// U+2028/U+2029 and invalid UTF-8 out of the script.
std::string script_value(const common::Json& value) {
  return value.dump(-1, ' ', true, common::Json::error_handler_t::replace);
}

}  // namespace

// The guard in front makes the script do nothing in a page without that object. Id 7, true and a
// null value end in settle(7, true, null);
std::string settle_script(std::uint64_t id, bool ok, const common::Json& value) {
  return fmt::format("window.__rodazavur && window.__rodazavur.settle({}, {}, {});", id, ok ? "true" : "false",
                     script_value(value));
}

std::string event_script(std::string_view name, const common::Json& payload) {
  return fmt::format("window.__rodazavur && window.__rodazavur.event({}, {});", script_value(common::Json(name)),
                     script_value(payload));
}

}  // namespace desktop::shell
