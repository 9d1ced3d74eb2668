// STAND-IN until the chat store lands: the two chat operations the unread
// chat notice of agents' tool replies needs, over the `chat_messages` and
// `chat_receipts` tables. When the chat store arrives, its db:: operations
// of the same names take over and the notice switches to them.
//
// A message is pending for an agent when somebody else posted it less than a
// day ago, the agent has not acknowledged it and it was delivered to the
// agent fewer than 3 times; taking pending messages counts one more delivery
// of each, so a message rides along on at most three replies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::chat_pending {

// One more delivery of each message (in list order) to the agent: a first
// delivery creates its receipt, a later one raises the count. Ids of no
// message, and messages the agent posted itself, change nothing. Stops at
// the first failure; deliveries already counted stay.
DbResult<void> mark_chat_delivered_on(Connection& conn, const std::string& agent_id,
                                      const std::vector<std::string>& message_ids);

// At most `limit` pending messages for the agent, oldest first, as {id,
// from, body, created_at}, each then counted as delivered on the same
// connection (no transaction).
DbResult<std::vector<common::Json>> take_pending_chat_for_agent(const std::string& db_path,
                                                                const std::string& agent_id,
                                                                std::int64_t limit);

}  // namespace db::chat_pending
