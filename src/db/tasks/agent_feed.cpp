/*
 * Appends events to agent_events and hands them out in seq order, a page at a time. A read looks
 * up the agent's cursor, selects the rows above it, stores the highest seq it returned as the new
 * cursor and checks whether more remain, all in one write transaction. The emit function that
 * takes a connection lets a caller commit an event together with the change it reports.
 */
#include "db/tasks/agent_feed.hpp"

#include <algorithm>

#include "db/crypto.hpp"
#include "db/tasks/query_steps.hpp"

namespace db {
namespace {

using common::Json;
namespace td = tasks_detail;

// Reads columns by position, so it depends on the SELECT order in get_events_since. Columns that
// may be NULL go through text_opt and become JSON null.
SqlResult<Json> event_from_row(const Statement& row) {
  Json event = Json::object();
  TRY_ASSIGN(std::int64_t seq, row.int64(0));
  event["seq"] = seq;
  TRY_ASSIGN(std::string type, row.text(1));
  event["event_type"] = std::move(type);
  TRY_ASSIGN(auto agent, row.text_opt(2));
  event["agent_id"] = agent ? Json(*agent) : Json(nullptr);
  TRY_ASSIGN(auto ref, row.text_opt(3));
  event["ref_id"] = ref ? Json(*ref) : Json(nullptr);
  TRY_ASSIGN(auto payload, row.text_opt(4));
  // With exceptions turned off, a failed parse returns a discarded value; the next line turns it
  // into null so that one bad payload does not spoil the page.
  event["payload"] = payload ? Json::parse(*payload, nullptr, false) : Json(nullptr);
  if (event["payload"].is_discarded()) event["payload"] = nullptr;
  TRY_ASSIGN(std::string created, row.text(5));
  event["created_at"] = std::move(created);
  return event;
}

}  // namespace

DbResult<std::int64_t> emit_agent_event_on(Connection& conn, const std::string& event_type,
                                           const std::optional<std::string>& agent_id,
                                           const std::optional<std::string>& ref_id, const Json& payload) {
  TRY(td::execute(conn, "INSERT INTO agent_events (event_type, agent_id, ref_id, payload) VALUES (?, ?, ?, ?)",
                  event_type, agent_id, ref_id, common::dump_compact(payload)));
  return conn.last_insert_rowid();
}

DbResult<std::int64_t> emit_agent_event(const std::string& db_path, const std::string& event_type,
                                        const std::optional<std::string>& agent_id,
                                        const std::optional<std::string>& ref_id, const Json& payload) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  return emit_agent_event_on(conn, event_type, agent_id, ref_id, payload);
}

DbResult<Json> get_events_since(const std::string& db_path, const std::string& agent_id, std::int64_t limit) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  // The write lock is taken before the cursor is read: a second reader of the
  // same agent waits here and then starts from the cursor this one leaves.
  TRY_ASSIGN(Transaction tx, td::begin_write(conn));

  // An agent without a cursor row starts at 0 and so reads from the oldest event.
  std::int64_t cursor = 0;
  {
    TRY_ASSIGN(Statement stmt, td::prepare(conn, "SELECT last_seen_seq FROM agent_event_cursors WHERE agent_id = ?"));
    TRY_SQL(stmt.bind(1, agent_id));
    TRY_SQL_ASSIGN(bool has_row, stmt.step());
    if (has_row) {
      TRY_SQL_ASSIGN(cursor, stmt.int64(0));
    }
  }

  Json events = Json::array();
  // Starts at the old cursor, so an empty page leaves the position where it was.
  std::int64_t new_cursor = cursor;
  {
    TRY_ASSIGN(Statement stmt,
               td::prepare(conn,
                           "SELECT seq, event_type, agent_id, ref_id, payload, created_at FROM agent_events "
                           "WHERE seq > ? ORDER BY seq ASC LIMIT ?"));
    // SQLite reads a negative LIMIT as "no limit".
    TRY_SQL(stmt.bind_all(cursor, std::max<std::int64_t>(limit, 0)));
    for (;;) {
      TRY_SQL_ASSIGN(bool has_row, stmt.step());
      if (!has_row) break;
      TRY_SQL_ASSIGN(Json event, event_from_row(stmt));
      new_cursor = std::max(new_cursor, event["seq"].get<std::int64_t>());
      events.push_back(std::move(event));
    }
  }

  // Runs for an empty page too, which creates the agent's row or refreshes updated_at. Inside MAX
  // the bare last_seen_seq is the stored value, so the upsert cannot move a cursor back.
  TRY(td::execute(conn,
                  "INSERT INTO agent_event_cursors (agent_id, last_seen_seq, updated_at) "
                  "VALUES (?, ?, CURRENT_TIMESTAMP) ON CONFLICT(agent_id) DO UPDATE SET "
                  "last_seen_seq = MAX(last_seen_seq, excluded.last_seen_seq), updated_at = excluded.updated_at",
                  agent_id, new_cursor));

  // With the cursor at 5, a limit of 2 and events 6, 7 and 8, the page holds 6 and 7, the cursor
  // becomes 7 and event 8 makes this true. An error in this query leaves it false and does not
  // fail the read.
  bool truncated = false;
  if (auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM agent_events WHERE seq > ?)")) {
    if (stmt->bind(1, new_cursor) && stmt->step().value_or(false)) truncated = stmt->int64(0).value_or(0) != 0;
  }
  TRY(td::commit(tx));

  Json page = Json::object();
  const auto returned = static_cast<std::int64_t>(events.size());
  page["events"] = std::move(events);
  page["cursor"] = new_cursor;
  page["returned"] = returned;
  page["truncated"] = truncated;
  return page;
}

}  // namespace db
