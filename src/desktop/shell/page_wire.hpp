// The wire between the window's page and the shell.
//
// Page -> shell: window.webkit.messageHandlers.rodazavur.postMessage(text),
// text a JSON object {"id": <positive integer, unique per page load>,
// "cmd": <text>, "args": <object>}. `cmd` is a bridge command or one of the
// shell's own ("shell.dialog.open", "shell.dialog.save", "shell.dialog.ask",
// "shell.app.version", "shell.autostart.enable", "shell.autostart.disable",
// "shell.autostart.isEnabled").
// Shell -> page, exactly one reply per id:
//   window.__rodazavur.settle(id, ok, value)
// ok true: value is the command's JSON result; ok false: value is the
// rejection, a JSON string. Events: window.__rodazavur.event(name, payload).
// Only pages of app://localhost may send messages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace desktop::shell {

inline constexpr std::string_view kMessageHandlerName = "rodazavur";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// Answers one invocation: ok with the result, or not ok with the rejection
// value (a JSON string). May be called from any thread; only the first call
// of an invocation reaches the page.
using Responder = std::function<void(bool ok, common::Json value)>;
// Runs a command that is not the shell's own, answering through `respond`.
using InvokeHandler = std::function<void(const std::string& cmd, common::Json args, Responder respond)>;

struct PageMessage {
  std::uint64_t id = 0;
  std::string cmd;
  common::Json args = common::Json::object();
};

// Whether `uri` is a page of the app's own origin.
bool is_app_page(std::string_view uri);

// A message without a usable id cannot be answered: its error says so and
// `id` is 0. A message with an id but a malformed cmd or args carries the id
// and the rejection text.
struct MessageError {
  std::uint64_t id = 0;
  std::string text;
};
common::Result<PageMessage, MessageError> parse_page_message(std::string_view text);

// The scripts the shell runs in the page.
std::string settle_script(std::uint64_t id, bool ok, const common::Json& value);
std::string event_script(std::string_view name, const common::Json& payload);

}  // namespace desktop::shell
