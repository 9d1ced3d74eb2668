// JSON-RPC replies of the agent server and the tool-reply builders every
// tool handler answers through, plus the three steps the dispatcher runs on
// each tool reply before sending it.
//
// Envelope: {"jsonrpc":"2.0", "result"|"error", "id"} in this order; an
// error is {"code","message"}. A tool result is {content:[{type:"text",
// text}], isError (error replies only, always true), structuredContent}; a
// tool error is a normal result, never a JSON-RPC error. Every JSON text this
// server writes is compact, keys in insertion order, non-ASCII unescaped.
//
// Post-processing order (the dispatcher's): strict-client step, path step,
// unread chat notice. The builders and the first two steps cannot fail;
// values of an unexpected shape pass through unchanged. Nothing here keeps
// state; any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "mcp_server/state.hpp"

namespace mcp_server {

common::Json jsonrpc_result(const common::Json& id, common::Json result);
common::Json jsonrpc_error(const common::Json& id, int code, std::string message);

// Text = compact JSON of the value; structured content = the value.
common::Json mcp_json_success(const common::Json& id, const common::Json& value);
common::Json mcp_json_success(const common::Json& id, common::Json&& value);
// Text = the readable rendering the handler composed.
common::Json mcp_structured_success(const common::Json& id, std::string text, common::Json value);
// isError true, structured content {status:"error", error}.
common::Json mcp_tool_error(const common::Json& id, std::string text, std::string error);
common::Json mcp_text_error(const common::Json& id, const std::string& message);

// Adds total, returned, offset, limit, truncated and next_offset to an
// object (existing keys keep their place); any other value is returned as is.
common::Json with_paging(common::Json value, std::uint64_t total, std::uint64_t returned,
                         std::uint64_t offset, std::uint64_t limit);

// The cursor of a paged list whose next page starts at `offset`, and the
// offset a cursor stands for: none for a text this server never issued
// (which its caller refuses, -32602, rather than start again at the top).
std::string page_cursor(std::uint64_t offset);
std::optional<std::uint64_t> page_cursor_offset(std::string_view cursor);

// The cursor of the page after the one that ends with `last_file`, in the
// file listing's order (newest indexing first, then by path). It names that
// file rather than a count: files indexed or gone while an agent pages
// through the vault (a bulk drop, a folder deleted) neither repeat a file on
// the next page nor leave one out, as an offset would.
std::string listing_cursor(const common::Json& last_file);
// Where the page after `cursor` starts in `files` (the listing as it is
// now); none for a text this server never issued. A page cursor (above)
// still stands for its offset.
std::optional<std::uint64_t> listing_cursor_start(std::string_view cursor, const std::vector<common::Json>& files);

// A result with a text but neither structuredContent nor isError becomes a
// tool error with that text (strict clients need structured content); one
// whose structuredContent has status "error" gets isError true.
common::Json ensure_tool_reply_is_strict_client_safe(common::Json reply);

// For the tools that answer with file paths: absolute paths under the path
// keys of the structured content take their canonical form, and a text that
// was the JSON of the structured content follows it.
common::Json canonicalize_tool_reply_paths(std::string_view tool_name, common::Json reply);
void canonicalize_path_fields(common::Json& value);
void canonicalize_path_value(common::Json& value);

// Attaches up to five unread chat messages for the agent as a notice (only
// for agents holding the communication tier; not for the chat tools, error
// replies or replies without a content array),
// counts each as delivered and tells the UI ("chat-receipts-changed").
common::Json append_unread_chat_notice(const McpState& state, const std::string& agent_id,
                                       std::string_view tool_name, common::Json reply);
void attach_notice_to_reply(common::Json& reply, const std::string& notice);

inline constexpr std::string_view kUnreadChatKey = "vellumark_unread_chat";
inline constexpr std::size_t kUnreadChatLimit = 5;
inline constexpr std::size_t kUnreadChatBodyChars = 500;

// Where the notice takes the agent's pending messages ({id, from, body,
// created_at}, oldest first, each counted as one more delivery): the chat
// tables of the database unless another source is set (tests put failures
// here). An empty source puts the database back.
using PendingChatSource = std::function<db::DbResult<std::vector<common::Json>>(
    const std::string& db_path, const std::string& agent_id, std::size_t limit)>;
void set_pending_chat_source(PendingChatSource source);

}  // namespace mcp_server
