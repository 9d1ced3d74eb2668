/*
 * Stores chat messages and, per message and agent, a receipt that counts deliveries and holds the
 * time of acknowledgement. Posting writes the message, its feed event and the poster's
 * acknowledgements in one transaction. Pending messages are handed to an agent until it
 * acknowledges them, they have been delivered often enough or they are too old, and each handover
 * is counted in the transaction that selected it. The functions that take a connection join the
 * caller's transaction; their namesakes that take a database path open a connection and delegate
 * to them. History is paged from newest to oldest, with a message id as the cursor.
 */
#include "db/tasks/chat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/uuid.hpp"
#include "db/crypto.hpp"
#include "db/tasks/agent_feed.hpp"
#include "db/tasks/query_steps.hpp"

namespace db {
namespace {

using common::Json;
namespace td = tasks_detail;

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// SELECT EXISTS yields one row holding 0 or 1, so the value decides, not the presence of a row.
DbResult<bool> message_exists(Connection& conn, const std::string& id) {
  TRY_ASSIGN(Statement stmt, td::prepare(conn, "SELECT EXISTS(SELECT 1 FROM chat_messages WHERE id = ?)"));
  TRY_SQL(stmt.bind(1, id));
  TRY_SQL_ASSIGN(bool has_row, stmt.step());
  if (!has_row) return false;
  TRY_SQL_ASSIGN(std::int64_t found, stmt.int64(0));
  return found != 0;
}

}  // namespace

DbResult<Json> post_chat_message(const std::string& db_path, const std::string& poster, const std::string& body,
                                 const std::optional<std::string>& reply_to) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(Transaction tx, td::begin_write(conn));
  // Checked under the write lock, so no other writer can remove the message between this look and
  // the insert.
  if (reply_to) {
    TRY_ASSIGN(bool found, message_exists(conn, *reply_to));
    if (!found)
      return common::Err(DbError::query(fmt::format(
          "reply_to '{}' does not match any existing message id \u2014 pass the exact 'id' field from a previous "
          "post_message/read_messages/whats_new response, not a shortened, truncated, or made-up value.",
          *reply_to)));
  }
  const std::string id = common::uuid_v4();
  TRY(td::execute(conn, "INSERT INTO chat_messages (id, agent_id, body, reply_to) VALUES (?, ?, ?, ?)", id, poster,
                  body, reply_to));
  // The insert names no created_at, so the value the database filled in is read back for the reply
  // and the event.
  std::string created_at;
  {
    TRY_ASSIGN(Statement stmt, td::prepare(conn, "SELECT created_at FROM chat_messages WHERE id = ?"));
    TRY_SQL(stmt.bind(1, id));
    TRY_SQL_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return common::Err(DbError::query("Query returned no rows"));
    TRY_SQL_ASSIGN(created_at, stmt.text(0));
  }
  Json message = Json::object();
  message["id"] = id;
  message["agent_id"] = poster;
  message["body"] = body;
  message["reply_to"] = optional_text(reply_to);
  message["created_at"] = created_at;
  // The event carries the whole message as its payload and commits with it, so the feed never
  // announces a message that was not stored.
  TRY(emit_agent_event_on(conn, "message", poster, id, message));
  // Posting answers everything the poster has been shown.
  TRY(td::execute(conn, "UPDATE chat_receipts SET acked_at = CURRENT_TIMESTAMP WHERE agent_id = ? AND acked_at IS NULL",
                  poster));
  // The update above touches only receipts that already exist. If the poster has open receipts for
  // A and B and replies to C, which was never delivered to it, A and B are acknowledged there and
  // C gets its receipt here.
  if (reply_to) TRY(ack_chat_messages_on(conn, poster, {*reply_to}));
  TRY(td::commit(tx));
  return message;
}

// Inserting from a SELECT makes an unknown id, or a message the agent wrote itself, select no row
// and write nothing, without an error. The first delivery creates the receipt with the column's
// default count; each later one adds 1.
DbResult<void> mark_chat_delivered_on(Connection& conn, const std::string& agent_id,
                                      const std::vector<std::string>& message_ids) {
  for (const auto& id : message_ids) {
    TRY(td::execute(conn,
                    "INSERT INTO chat_receipts (message_id, agent_id) SELECT id, ? FROM chat_messages WHERE id = ? "
                    "AND agent_id != ? ON CONFLICT(message_id, agent_id) DO UPDATE SET "
                    "delivery_count = delivery_count + 1",
                    agent_id, id, agent_id));
  }
  return {};
}

DbResult<void> mark_chat_delivered(const std::string& db_path, const std::string& agent_id,
                                   const std::vector<std::string>& message_ids) {
  // Returns before a connection is opened when there is nothing to mark.
  if (message_ids.empty()) return {};
  TRY_ASSIGN(Connection conn, connect(db_path));
  return mark_chat_delivered_on(conn, agent_id, message_ids);
}

// Also creates the receipt when the message was never marked as delivered. COALESCE keeps the time
// of the first acknowledgement when the same message is acknowledged again.
DbResult<std::uint64_t> ack_chat_messages_on(Connection& conn, const std::string& agent_id,
                                             const std::vector<std::string>& message_ids) {
  std::uint64_t written = 0;
  for (const auto& id : message_ids) {
    TRY_ASSIGN(int changed,
               td::execute(conn,
                           "INSERT INTO chat_receipts (message_id, agent_id, acked_at) SELECT id, ?, "
                           "CURRENT_TIMESTAMP FROM chat_messages WHERE id = ? AND agent_id != ? "
                           "ON CONFLICT(message_id, agent_id) DO UPDATE SET acked_at = "
                           "COALESCE(acked_at, CURRENT_TIMESTAMP)",
                           agent_id, id, agent_id));
    // Counts receipts written, not messages newly acknowledged: a repeated acknowledgement still
    // runs the update, while an unknown id or the agent's own message adds 0.
    written += static_cast<std::uint64_t>(changed);
  }
  return written;
}

DbResult<std::uint64_t> ack_chat_messages(const std::string& db_path, const std::string& agent_id,
                                          const std::vector<std::string>& message_ids) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  return ack_chat_messages_on(conn, agent_id, message_ids);
}

DbResult<std::vector<Json>> take_pending_chat_for_agent(const std::string& db_path, const std::string& agent_id,
                                                        std::int64_t limit) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  // The LEFT JOIN keeps messages that have no receipt yet, and COALESCE counts those as 0
  // deliveries. The oldest come first, with rowid settling equal times, so a limit holds back the
  // newest.
  constexpr const char* kPendingSql =
      "SELECT m.id, m.agent_id, m.body, m.created_at FROM chat_messages m LEFT JOIN "
      "chat_receipts r ON r.message_id = m.id AND r.agent_id = ?1 WHERE m.agent_id != ?1 AND "
      "m.created_at > datetime('now', ?2) AND r.acked_at IS NULL AND "
      "COALESCE(r.delivery_count, 0) < ?3 ORDER BY m.created_at ASC, m.rowid ASC LIMIT ?4";
  // Almost every call finds nothing: a look without the write lock first,
  // which every tool call of every agent would otherwise queue for.
  {
    auto prepared = conn.prepare_cached(kPendingSql);
    if (!prepared) return common::Err(query_error(prepared.error()));
    Statement probe = std::move(prepared).value();
    TRY_SQL(probe.bind_all(agent_id, "-1 day", kMaxPendingDeliveries, std::max<std::int64_t>(limit, 0)));
    TRY_SQL_ASSIGN(bool any, probe.step());
    if (!any) return std::vector<Json>{};
  }
  // Selecting and counting the deliveries together keeps two replies at
  // once from both carrying a message past its last allowed delivery.
  TRY_ASSIGN(Transaction tx, td::begin_write(conn));
  // The query runs again under the lock because another call may have delivered or acknowledged
  // the same messages since the probe; the list can therefore still come out empty.
  std::vector<Json> messages;
  std::vector<std::string> ids;
  {
    TRY_ASSIGN(Statement stmt, td::prepare(conn, kPendingSql));
    // SQLite reads a negative LIMIT as "no limit".
    TRY_SQL(stmt.bind_all(agent_id, "-1 day", kMaxPendingDeliveries, std::max<std::int64_t>(limit, 0)));
    for (;;) {
      TRY_SQL_ASSIGN(bool has_row, stmt.step());
      if (!has_row) break;
      Json message = Json::object();
      TRY_SQL_ASSIGN(std::string id, stmt.text(0));
      message["id"] = id;
      TRY_SQL_ASSIGN(message["from"], stmt.text(1));
      TRY_SQL_ASSIGN(message["body"], stmt.text(2));
      TRY_SQL_ASSIGN(message["created_at"], stmt.text(3));
      ids.push_back(std::move(id));
      messages.push_back(std::move(message));
    }
  }
  // The ids come from a query that leaves out the agent's own messages, so each one passes the
  // same filter in the receipt insert.
  TRY(mark_chat_delivered_on(conn, agent_id, ids));
  TRY(td::commit(tx));
  return messages;
}

DbResult<Json> chat_receipts_for(const std::string& db_path, const std::vector<std::string>& message_ids) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(Statement stmt, td::prepare(conn,
                                         "SELECT agent_id, delivered_at, acked_at, delivery_count FROM chat_receipts "
                                         "WHERE message_id = ? ORDER BY delivered_at ASC, rowid ASC"));
  Json map = Json::object();
  for (const auto& id : message_ids) {
    // One prepared statement serves all the ids. SQLite refuses to bind to a statement that has
    // been stepped and not reset, so the reset has to come first.
    TRY_SQL(stmt.reset());
    TRY_SQL(stmt.bind(1, id));
    Json receipts = Json::array();
    for (;;) {
      TRY_SQL_ASSIGN(bool has_row, stmt.step());
      if (!has_row) break;
      Json receipt = Json::object();
      TRY_SQL_ASSIGN(receipt["agent_id"], stmt.text(0));
      TRY_SQL_ASSIGN(auto delivered, stmt.text_opt(1));
      receipt["delivered_at"] = optional_text(delivered);
      TRY_SQL_ASSIGN(auto acked, stmt.text_opt(2));
      receipt["acked_at"] = optional_text(acked);
      TRY_SQL_ASSIGN(receipt["delivery_count"], stmt.int64(3));
      receipts.push_back(std::move(receipt));
    }
    // An id with no receipts, known or not, maps to an empty array; a repeated id only fills the
    // same key again.
    map[id] = std::move(receipts);
  }
  return map;
}

DbResult<ChatPage> list_chat_messages_page(const std::string& db_path, std::uint64_t limit,
                                           const std::optional<std::string>& before) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  std::optional<std::string> cursor_time;
  std::optional<std::int64_t> cursor_rowid;
  if (before) {
    TRY_ASSIGN(Statement stmt, td::prepare(conn, "SELECT created_at, rowid FROM chat_messages WHERE id = ?"));
    TRY_SQL(stmt.bind(1, *before));
    TRY_SQL_ASSIGN(bool has_row, stmt.step());
    // A cursor that names no message would page from the newest again,
    // and an agent paging back would go round for ever.
    if (!has_row)
      return common::Err(DbError::query(fmt::format(
          "No chat message has the id '{}'; 'before' takes the id of a message, such as the next_before of the "
          "previous page",
          *before)));
    TRY_SQL_ASSIGN(cursor_time, stmt.text_opt(0));
    TRY_SQL_ASSIGN(cursor_rowid, stmt.int64(1));
  }
  // The limit is clamped because SQLite takes a signed 64-bit value, and adding 1 to the largest
  // unsigned one would wrap to 0.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto probe = static_cast<std::int64_t>(limit >= kMax ? kMax : limit + 1);
  // Without a cursor ?1 is NULL and every row qualifies. The rowid comparison splits messages of
  // equal time: with rowids 7, 8 and 9 at one created_at and a cursor on 8, the page goes on with
  // 7, which a comparison of times alone would skip.
  TRY_ASSIGN(Statement stmt,
             td::prepare(conn,
                         "SELECT id, agent_id, body, reply_to, created_at FROM chat_messages WHERE (?1 IS NULL OR "
                         "created_at < ?1 OR (created_at = ?1 AND rowid < ?2)) ORDER BY created_at DESC, rowid DESC "
                         "LIMIT ?3"));
  TRY_SQL(stmt.bind_all(cursor_time, cursor_rowid, probe));
  ChatPage page;
  for (;;) {
    TRY_SQL_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    Json message = Json::object();
    TRY_SQL_ASSIGN(message["id"], stmt.text(0));
    TRY_SQL_ASSIGN(message["agent_id"], stmt.text(1));
    TRY_SQL_ASSIGN(message["body"], stmt.text(2));
    TRY_SQL_ASSIGN(auto reply, stmt.text_opt(3));
    message["reply_to"] = optional_text(reply);
    TRY_SQL_ASSIGN(auto created, stmt.text_opt(4));
    message["created_at"] = optional_text(created);
    page.messages.push_back(std::move(message));
  }
  // One row more than asked for was requested. With a limit of 2, a third row proves that older
  // messages remain; it sets the flag and is dropped, so it opens the next page instead.
  if (page.messages.size() > limit) {
    page.more = true;
    page.messages.resize(limit);
  }
  return page;
}

}  // namespace db
