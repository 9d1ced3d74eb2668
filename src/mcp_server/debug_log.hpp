// The connector's debug log and its events for the user interface.
//
// Debug log: "vellumark_mcp_debug.log" in this user's runtime folder
// (XDG_RUNTIME_DIR when it is an absolute path, else the program's base
// folder), one line per call: "[" local RFC 3339 time "] " message "\n". A
// message over 4000 characters is cut; a file over 10 MiB is moved to
// "vellumark_mcp_debug.log.old" before the next line. The file lies outside
// the encrypted store, so what is written there describes requests and
// replies (methods, tool names, argument keys, sizes and counts) and never
// holds their text: no document, chat, profile or fact text. It is private
// to the user all the same: created 0600, never through a symbolic link,
// never appended to when another user owns it, and pairing codes and bearer
// tokens are masked before a line is written.
// Nothing here fails; a log that cannot be written (a full disk, its name
// taken by something else) is said once on the console, and once again
// when it is written again, and its first line then counts the lines left
// out meanwhile. Any thread may call. Where the program
// writes its lines in the background (common/line_writer.hpp), a call only
// hands its line over, and lines reach the file in the order of the calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/app_handle.hpp"
#include "common/json.hpp"

namespace mcp_server {

inline constexpr std::string_view kDebugLogName = "vellumark_mcp_debug.log";
inline constexpr std::string_view kDebugLogOldName = "vellumark_mcp_debug.log.old";
inline constexpr std::size_t kDebugLogMaxBytes = 10485760;
inline constexpr std::size_t kDebugLogMessageCap = 4000;

// Full path of the log file in the current log folder.
std::string debug_log_path();

void write_to_debug_log(std::string_view message);

// What the log says of a value (a tool's arguments, an event's payload) or
// of a reply: the shape, never the text. A value: "{key: string(12 chars),
// limit: 10, flag: true, items: array(3), filter: object(2 keys)}". A reply: "result (structured
// keys: a, b; 1 content item(s), 812 chars)", "tool error (96 chars)" or
// "error -32602 (40 chars)", always followed by its size in bytes.
std::string debug_value_shape(const common::Json& arguments);
std::string debug_reply_shape(const common::Json& reply, std::size_t bytes);

// The message with secrets masked and cut to the cap (what a line holds).
std::string debug_log_text(std::string_view message);

// The payload of the "mcp-agent-log" event, keys in this order.
struct AgentLogPayload {
  std::string timestamp;
  std::string agent;
  std::string ip_address;
  std::string tool;
  std::string arguments;
  std::string message;
  std::string response;

  common::Json to_json() const;
};

inline constexpr std::string_view kAgentLogEvent = "mcp-agent-log";

// Sends a change of the connector's state to the agent log of the UI.
void emit_connector_event(const common::AppHandle& app, std::string_view kind,
                          std::string_view message);

}  // namespace mcp_server
