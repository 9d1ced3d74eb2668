/*
 * Hands an agent the last day's chat messages from others that it has not acknowledged, and counts
 * each hand-over in chat_receipts. Messages and ids are collected first and marked afterwards on
 * the same connection; the messages are returned only if marking succeeds. The count feeds back
 * into the selection, which leaves out a message once it reaches three.
 */
#include "db/agent_chat_pending.hpp"

#include "db/agent_sql.hpp"
#include "db/crypto.hpp"

namespace db::chat_pending {

// Selecting from chat_messages means an unknown id or the agent's own message adds no receipt and
// raises no error. The WHERE clause also keeps SQLite from reading ON CONFLICT as part of a join.
DbResult<void> mark_chat_delivered_on(Connection& conn, const std::string& agent_id,
                                      const std::vector<std::string>& message_ids) {
  for (const auto& id : message_ids) {
    auto r = conn.execute(
        "INSERT INTO chat_receipts (message_id, agent_id) SELECT id, ? FROM chat_messages WHERE id = ? AND "
        "agent_id != ? ON CONFLICT(message_id, agent_id) DO UPDATE SET delivery_count = delivery_count + 1",
        agent_id, id, agent_id);
    if (!r) return common::Err(query_error(r.error()));
  }
  return {};
}

DbResult<std::vector<common::Json>> take_pending_chat_for_agent(const std::string& db_path,
                                                                const std::string& agent_id,
                                                                std::int64_t limit) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  std::vector<common::Json> messages;
  std::vector<std::string> ids;
  {
    // The LEFT JOIN keeps messages without a receipt: their acked_at is NULL and their count
    // becomes 0. The agent test on the receipt must stay in the ON clause, or those messages would
    // drop out. The rowid settles the order of equal times.
    TRY_ASSIGN(Statement stmt,
               agent_sql::prepare(conn,
                                  "SELECT m.id, m.agent_id, m.body, m.created_at FROM chat_messages m LEFT JOIN "
                                  "chat_receipts r ON r.message_id = m.id AND r.agent_id = ?1 WHERE m.agent_id != "
                                  "?1 AND m.created_at > datetime('now', ?2) AND r.acked_at IS NULL AND "
                                  "COALESCE(r.delivery_count, 0) < ?3 ORDER BY m.created_at ASC, m.rowid ASC "
                                  "LIMIT ?4"));
    if (auto b = stmt.bind_all(agent_id, "-1 day", std::int64_t{3}, limit); !b)
      return common::Err(query_error(b.error()));
    while (true) {
      auto row = stmt.step();
      if (!row) return common::Err(query_error(row.error()));
      if (!*row) break;
      auto read = [&]() -> SqlResult<common::Json> {
        common::Json message = common::Json::object();
        TRY_ASSIGN(message["id"], stmt.text(0));
        TRY_ASSIGN(message["from"], stmt.text(1));
        TRY_ASSIGN(message["body"], stmt.text(2));
        TRY_ASSIGN(auto created, stmt.text_opt(3));
        message["created_at"] = created ? common::Json(*created) : common::Json(nullptr);
        return message;
      };
      auto message = read();
      // One unreadable row fails the whole call, before any message has been marked.
      if (!message) return common::Err(query_error(message.error()));
      ids.push_back((*message)["id"].get<std::string>());
      messages.push_back(std::move(message).value());
    }
  }
  TRY(mark_chat_delivered_on(conn, agent_id, ids));
  return messages;
}

}  // namespace db::chat_pending
