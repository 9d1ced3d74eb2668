// The chat between the user and the agents: one shared stream of messages
// (`chat_messages`) and, per message and agent other than its poster, a
// receipt of deliveries and acknowledgement (`chat_receipts`).
//
// Chat message object: {id, agent_id, body, reply_to, created_at}.
// Pending message object: {id, from, body, created_at}.
// Receipt object: {agent_id, delivered_at, acked_at, delivery_count}.
//
// A post stores the message, its "message" event in the agent feed and the
// poster's acknowledgements in one transaction. Pages are keyed by
// (created_at, rowid), so messages of the same second are neither skipped
// nor repeated across pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

// The poster name of the user's own messages (desktop window). Agents may
// not use it (the connector's identity check refuses it).
inline constexpr const char* kUserPosterName = "human";
// A message rides along on at most this many deliveries to one agent, and
// only while younger than a day.
inline constexpr std::int64_t kMaxPendingDeliveries = 3;

DbResult<common::Json> post_chat_message(const std::string& db_path, const std::string& poster,
                                         const std::string& body, const std::optional<std::string>& reply_to);

// One more delivery of each listed message to the agent (none for its own).
DbResult<void> mark_chat_delivered(const std::string& db_path, const std::string& agent_id,
                                   const std::vector<std::string>& message_ids);
DbResult<void> mark_chat_delivered_on(Connection& conn, const std::string& agent_id,
                                      const std::vector<std::string>& message_ids);

// Acknowledges each listed message (the first acknowledgement time stays);
// the number of list entries naming somebody else's message.
DbResult<std::uint64_t> ack_chat_messages(const std::string& db_path, const std::string& agent_id,
                                          const std::vector<std::string>& message_ids);
DbResult<std::uint64_t> ack_chat_messages_on(Connection& conn, const std::string& agent_id,
                                             const std::vector<std::string>& message_ids);

// At most `limit` messages pending for the agent, oldest first, each then
// counted as delivered (in the same transaction).
DbResult<std::vector<common::Json>> take_pending_chat_for_agent(const std::string& db_path,
                                                                const std::string& agent_id, std::int64_t limit);

// {message id: [receipt object, ...]} in the order of first request.
DbResult<common::Json> chat_receipts_for(const std::string& db_path, const std::vector<std::string>& message_ids);

struct ChatPage {
  std::vector<common::Json> messages;  // newest first
  bool more = false;                   // older messages exist
};

// The newest `limit` messages older than `before` (a message id; an unknown
// id or none gives the newest page).
DbResult<ChatPage> list_chat_messages_page(const std::string& db_path, std::uint64_t limit,
                                           const std::optional<std::string>& before);

}  // namespace db
