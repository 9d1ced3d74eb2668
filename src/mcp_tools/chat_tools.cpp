// The chat between the user and the agents: post_message, read_messages,
// whats_new and ack_message. A message put in front of an agent (a page of
// read_messages, a "message" event of whats_new) is recorded as delivered to
// it, so the desktop can show who has seen what; the agent's own messages
// never get a receipt.
#include <fmt/format.h>


#include "common/log.hpp"
#include "db/tasks/agent_feed.hpp"
#include "db/tasks/chat.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "mcp_tools/tool_support.hpp"

namespace mcp_tools {
namespace {

using common::Json;

// Swallows whatever the emit throws. It runs after the database work, so an exception let through
// would fail a call whose message is already stored or acknowledged.
void emit_ui(const mcp_server::McpState& state, std::string_view event, const Json& payload) {
  try {
    state.app_handle.emit(event, payload);
  } catch (...) {
    // The desktop may be gone; the agent's call goes on.
  }
}

// Collects the ids of the messages the agent did not post itself and marks them in one database
// call. For agent "a1", a page posted by a1, a2 and a3 gives two ids. A message without a text
// agent_id counts as someone else's; one without a text id is skipped.
void note_chat_delivered(const mcp_server::McpState& state, const std::string& agent, const std::vector<Json>& messages) {
  std::vector<std::string> ids;
  for (const auto& message : messages) {
    const Json* poster = arg(message, "agent_id");
    if (poster && poster->is_string() && poster->get<std::string>() == agent) continue;
    const Json* id = arg(message, "id");
    if (id && id->is_string()) ids.push_back(id->get<std::string>());
  }
  // A page that is empty or holds only the agent's own messages ends here, without a database call
  // or a receipts event.
  if (ids.empty()) return;
  // A failed mark is only logged: the caller already has its messages and still gets its reply.
  // The event is left out then, since no receipt was recorded.
  auto marked = db::mark_chat_delivered(tool_db_path(state), agent, ids);
  if (!marked) {
    common::log_error("Failed to record chat delivery: {}", marked.error().display());
    return;
  }
  emit_ui(state, "chat-receipts-changed", Json(nullptr));
}

// Stores the message first, logs the outcome, and only then announces it, so a failed post reaches
// neither the other clients nor the desktop.
Json tool_post_message(const mcp_server::McpState& state, const std::string& agent, const std::string& ip, Json args,
                       Json id) {
  auto body = required_text_arg(args, "body");
  if (!body) return mcp_server::jsonrpc_error(id, -32602, "Missing 'body' parameter");
  // The catalogue caps the body (its maxLength, checked at the door): a chat
  // message coordinates, a document belongs in the vault, and every agent's
  // replies carry unread messages, so one oversized post would weigh on all.
  auto posted = db::post_chat_message(tool_db_path(state), agent, *body, text_arg(args, "reply_to"));
  // Logged before the failure return below, so that failed posts leave an entry too.
  emit_mcp_log(state, agent, ip, "post_message", fmt::format("body='{}'", *body),
               fmt::format("Agent '{}' posted a chat message", agent),
               posted ? fmt::format("Success: '{}' posted a message", agent) : error_response(posted.error()));
  if (!posted) return mcp_server::mcp_text_error(id, "Failed to post message: " + mcp_tools::agent_text(posted.error()));
  // The broadcast, the desktop event and the reply all carry the JSON the database call returned,
  // so every receiver sees the same message.
  mcp_server::broadcast_notification("notifications/chat_message", *posted);
  emit_ui(state, "agent-chat-message", *posted);
  return mcp_server::mcp_json_success(id, *posted);
}

// Returns one page of messages together with the cursor for the next. A caller pages back by
// sending next_before as 'before' until it comes back null.
Json tool_read_messages(const mcp_server::McpState& state, const std::string& agent, const std::string& ip, Json args,
                        Json id) {
  const std::uint64_t limit = page_size_arg(args, "limit");
  auto page = db::list_chat_messages_page(tool_db_path(state), limit, text_arg(args, "before"));
  emit_mcp_log(state, agent, ip, "read_messages", fmt::format("limit={}", limit),
               fmt::format("Agent '{}' read chat messages", agent),
               page ? fmt::format("Success: returned {} message(s)", page->messages.size()) : error_response(page.error()));
  if (!page) return mcp_server::mcp_text_error(id, "Failed to read messages: " + mcp_tools::agent_text(page.error()));
  // Must come before the messages are moved into the reply below; after the move there would be no
  // ids left to mark.
  note_chat_delivered(state, agent, page->messages);
  Json next_before = nullptr;
  // The cursor is the id of the page's last entry, taken as its oldest message. A page of m9, m8
  // with more behind it gives next_before "m8"; a last or empty page gives null.
  if (page->more && !page->messages.empty()) {
    const Json* oldest = arg(page->messages.back(), "id");
    if (oldest) next_before = *oldest;
  }
  Json value = Json::object();
  // Counted before the next line moves the vector away, after which its size no longer tells how
  // many messages were returned.
  const std::size_t returned = page->messages.size();
  value["messages"] = Json(std::move(page->messages));
  value["returned"] = returned;
  value["limit"] = limit;
  value["truncated"] = page->more;
  value["next_before"] = std::move(next_before);
  return mcp_server::mcp_json_success(id, value);
}

// Replies with the events as the database gave them; on the way, the chat messages among them are
// picked out and get their delivery receipts.
Json tool_whats_new(const mcp_server::McpState& state, const std::string& agent, const std::string& ip, Json args,
                    Json id) {
  const std::uint64_t limit = page_size_arg(args, "limit");
  auto events = db::get_events_since(tool_db_path(state), agent, limit);
  emit_mcp_log(state, agent, ip, "whats_new", fmt::format("limit={}", limit),
               fmt::format("Agent '{}' checked what's new", agent),
               events ? fmt::format("Success: {} new event(s) for '{}'", array_field_size(*events, "events"), agent)
                      : error_response(events.error()));
  if (!events) return mcp_server::mcp_text_error(id, "Failed to fetch events: " + mcp_tools::agent_text(events.error()));
  std::vector<Json> messages;
  if (const Json* list = arg(*events, "events"); list && list->is_array())
    for (const auto& event : *list) {
      // Either lookup may yield null, so both are tested before use. Events of other types stay in
      // the reply but earn no receipt.
      const Json* type = arg(event, "event_type");
      const Json* payload = arg(event, "payload");
      if (type && *type == "message" && payload) messages.push_back(*payload);
    }
  note_chat_delivered(state, agent, messages);
  return mcp_server::mcp_json_success(id, *events);
}

Json tool_ack_message(const mcp_server::McpState& state, const std::string& agent, const std::string& ip, Json args,
                      Json id) {
  // Gathers the ids from both argument forms. Items that are not text are dropped and duplicates
  // stay: message_ids ["m1","m2"] with message_id "m2" gives three entries, and 'requested' is
  // then 3.
  std::vector<std::string> ids;
  if (const Json* list = arg(args, "message_ids"); list && list->is_array())
    for (const auto& item : *list)
      if (item.is_string()) ids.push_back(item.get<std::string>());
  if (auto one = text_arg(args, "message_id")) ids.push_back(*one);
  // Also reached when 'message_ids' is given but is an empty array.
  if (ids.empty())
    return mcp_server::jsonrpc_error(id, -32602,
                                     "Pass 'message_ids' (or 'message_id') with the exact ids from a chat notice, "
                                     "post_message, read_messages or whats_new");
  auto acked = db::ack_chat_messages(tool_db_path(state), agent, ids);
  emit_mcp_log(state, agent, ip, "ack_message", fmt::format("ids={}", ids.size()),
               fmt::format("Agent '{}' acknowledged chat messages", agent),
               acked ? fmt::format("Success: '{}' acknowledged {} message(s)", agent, *acked) : error_response(acked.error()));
  if (!acked) return mcp_server::mcp_text_error(id, "Failed to acknowledge messages: " + mcp_tools::agent_text(acked.error()));
  emit_ui(state, "chat-receipts-changed", Json(nullptr));
  Json value = Json::object();
  // The count reported by the database call, which can differ from the number of ids sent.
  value["acknowledged"] = *acked;
  value["requested"] = ids.size();
  return mcp_server::mcp_json_success(id, value);
}

}  // namespace

// Assigns by name, so a handler already registered under one of these names is replaced.
void add_chat_tools(Handlers& handlers) {
  handlers["post_message"] = tool_post_message;
  handlers["read_messages"] = tool_read_messages;
  handlers["whats_new"] = tool_whats_new;
  handlers["ack_message"] = tool_ack_message;
}

}  // namespace mcp_tools
