/*
 * Stores the tier flags of agents and answers whether an agent holds a tier, whether from the
 * table or from a row already read as JSON. The forms taking a path open a connection and hand
 * over to the forms taking one. A tool call's usual path is a single read of the scope row; the
 * last-seen update is added when agent_last_seen says it is due and the write gate grants a turn.
 * Removing an agent also clears its tokens, requests and grants in the same transaction, and then
 * its remembered stamp.
 */
#include "db/agent_scopes.hpp"

#include <set>

#include "common/time_format.hpp"
#include "db/access_requests/requests.hpp"
#include "db/facts/grants.hpp"
#include "db/agent_last_seen.hpp"
#include "db/agent_sql.hpp"
#include "db/crypto.hpp"

namespace db {
namespace {

using agent_sql::prepare;

// A column that cannot be read counts as not set, so a read failure here withholds a tier and does
// not grant one.
bool flag_is_one(const Statement& row, int col) {
  auto value = row.int64(col);
  return value && *value == 1;
}

// Only the three tier texts are ever held; full read/write includes the
// other two.
bool tier_held(bool profile, bool communication, bool full_rw, std::string_view tier) {
  // With just the communication flag set, "communication" is held while "profile" and "full_rw"
  // are not.
  if (tier == "full_rw") return full_rw;
  if (tier == "communication") return full_rw || communication;
  if (tier == "profile") return full_rw || profile;
  return false;
}

// Keeps "no such agent" (an empty optional) apart from a failed query (an error), since the
// get-or-create path inserts a row on the first and must give up on the second.
DbResult<std::optional<common::Json>> read_scope_row_if_any(Connection& conn, const std::string& agent_id) {
  static const std::string sql = std::string("SELECT ") + kAgentScopeColumns + " FROM access_scopes WHERE agent_id = ?";
  TRY_ASSIGN(Statement stmt, agent_sql::prepare_cached(conn, sql));
  if (auto b = stmt.bind(1, agent_id); !b) return common::Err(query_error(b.error()));
  auto row = stmt.step();
  if (!row) return common::Err(query_error(row.error()));
  if (!*row) return std::optional<common::Json>();
  TRY_ASSIGN(common::Json json, agent_scope_row_to_json(stmt));
  return std::optional<common::Json>(std::move(json));
}

// For use right after a write of the row, where finding none is an error and not an ordinary
// answer.
DbResult<common::Json> read_scope_row(Connection& conn, const std::string& agent_id) {
  TRY_ASSIGN(std::optional<common::Json> row, read_scope_row_if_any(conn, agent_id));
  if (!row) return common::Err(DbError::query("Query returned no rows"));
  return std::move(*row);
}

}  // namespace

// Reads by position, so the indexes 0 to 7 must follow the order of kAgentScopeColumns; a column
// added in the middle there shifts the ones after it here.
DbResult<common::Json> agent_scope_row_to_json(const Statement& row) {
  auto agent = row.text(0);
  if (!agent) return common::Err(query_error(agent.error()));
  auto text_or_null = [&](int col) -> DbResult<common::Json> {
    auto value = row.text_opt(col);
    if (!value) return common::Err(query_error(value.error()));
    return *value ? common::Json(**value) : common::Json(nullptr);
  };
  common::Json out = common::Json::object();
  out["agent_id"] = agent.value();
  out["profile_scope"] = flag_is_one(row, 1);
  out["communication_scope"] = flag_is_one(row, 2);
  out["full_rw_scope"] = flag_is_one(row, 3);
  TRY_ASSIGN(common::Json granted, text_or_null(4));
  // A missing grant time is given as an empty string, while the two last-seen fields stay null
  // when missing.
  out["granted_at"] = granted.is_null() ? common::Json("") : granted;
  TRY_ASSIGN(out["last_seen_ip"], text_or_null(5));
  TRY_ASSIGN(out["last_seen_at"], text_or_null(6));
  out["auto_granted"] = flag_is_one(row, 7);
  return out;
}

DbResult<std::pair<common::Json, bool>> get_or_create_agent_scope_reporting_new(
    const std::string& db_path, const std::string& agent_id, const std::string& client_ip) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  return get_or_create_agent_scope_reporting_new(conn, agent_id, client_ip);
}

DbResult<std::pair<common::Json, bool>> get_or_create_agent_scope_reporting_new(
    Connection& conn, const std::string& agent_id, const std::string& client_ip) {
  const std::string subject = "scope:" + agent_id;
  // Notes the stamp after the UPDATE has succeeded; noting it earlier would hold back the next try
  // for kLastSeenRefresh although nothing was stored.
  auto stamp = [&]() -> DbResult<void> {
    if (auto r = conn.execute_cached(
            "UPDATE access_scopes SET last_seen_ip = ?, last_seen_at = CURRENT_TIMESTAMP WHERE agent_id = ?",
            client_ip, agent_id);
        !r)
      return common::Err(query_error(r.error()));
    note_last_seen_written(conn, subject, client_ip);
    return {};
  };
  // An agent's row exists after its first call: reading it is then all
  // there is to do unless its stamp is due and may be written now (an
  // insert that does nothing would still wait for the write turn).
  TRY_ASSIGN(std::optional<common::Json> existing, read_scope_row_if_any(conn, agent_id));
  bool created = false;
  if (existing) {
    // Here and when no turn is taken, the row goes back as it was read, so its last-seen fields
    // can be older than this call.
    if (!last_seen_due(conn, subject, client_ip)) return std::make_pair(std::move(*existing), false);
    // Lives to the end of this block, so the turn is held while the UPDATE runs and is gone before
    // the row is read again.
    const StampTurn turn(conn, subject);
    if (!turn.taken()) return std::make_pair(std::move(*existing), false);
    TRY(stamp());
  } else {
    // No StampTurn is asked for here: the row has to exist before the call can answer, so this
    // write cannot be left for later.
    auto inserted = conn.execute_cached(
        "INSERT INTO access_scopes (agent_id, profile_scope, communication_scope, full_rw_scope, "
        "auto_granted, last_seen_ip, last_seen_at) VALUES (?, 0, 0, 0, 0, ?, CURRENT_TIMESTAMP) "
        "ON CONFLICT(agent_id) DO NOTHING",
        agent_id, client_ip);
    if (!inserted) return common::Err(query_error(inserted.error()));
    // When two first calls both find no row, one insert changes 1 row and reports created; the
    // other changes 0 and refreshes the stamp instead.
    created = *inserted > 0;
    if (created)
      note_last_seen_written(conn, subject, client_ip);
    else
      TRY(stamp());  // made meanwhile by another call
  }
  // Read again so that the result carries the new stamp and the values the database filled in
  // itself, such as granted_at.
  TRY_ASSIGN(common::Json row, read_scope_row(conn, agent_id));
  return std::make_pair(std::move(row), created);
}

DbResult<bool> agent_has_scope(const std::string& db_path, const std::string& agent_id,
                               const std::string& tier) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  return agent_has_scope(conn, agent_id, tier);
}

DbResult<bool> agent_has_scope(Connection& conn, const std::string& agent_id, const std::string& tier) {
  TRY_ASSIGN(Statement stmt, agent_sql::prepare_cached(conn, "SELECT profile_scope, communication_scope, full_rw_scope "
                                                             "FROM access_scopes WHERE agent_id = ?"));
  if (auto b = stmt.bind(1, agent_id); !b) return common::Err(query_error(b.error()));
  auto row = stmt.step();
  if (!row) return common::Err(query_error(row.error()));
  if (!*row) return false;
  return tier_held(flag_is_one(stmt, 0), flag_is_one(stmt, 1), flag_is_one(stmt, 2), tier);
}

// A key that is missing or not a boolean counts as not granted, so an incomplete row cannot give a
// tier.
bool scope_row_grants(const common::Json& row, std::string_view tier) {
  const auto flag = [&](const char* key) {
    auto found = row.find(key);
    return found != row.end() && found->is_boolean() && found->get<bool>();
  };
  return tier_held(flag("profile_scope"), flag("communication_scope"), flag("full_rw_scope"), tier);
}

DbResult<std::vector<common::Json>> list_agent_scopes(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  std::vector<common::Json> rows;
  {
    // The inner block ends the statement's life before the connection is closed further down.
    TRY_ASSIGN(Statement stmt, prepare(conn, std::string("SELECT ") + kAgentScopeColumns +
                                                 " FROM access_scopes ORDER BY granted_at DESC"));
    while (true) {
      auto row = stmt.step();
      if (!row) return common::Err(query_error(row.error()));
      if (!*row) break;
      TRY_ASSIGN(common::Json entry, agent_scope_row_to_json(stmt));
      rows.push_back(std::move(entry));
    }
  }
  std::set<std::string> protected_agents;
  // Revoked tokens are not filtered out, so an agent whose tokens are all revoked still shows as
  // protected, the same rule as agent_is_token_protected.
  if (auto stmt = conn.prepare("SELECT DISTINCT agent_id FROM agent_tokens")) {
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      if (auto id = stmt->text(0)) protected_agents.insert(std::move(id).value());
    }
  }
  // The grants are read over a connection of their own, so this one is finished first. The two
  // reads are no common snapshot: a grant changed in between shows its new state.
  conn.close();
  TRY_ASSIGN(auto grants, facts::all_agent_fact_domains(db_path));
  for (auto& entry : rows) {
    const std::string id = entry["agent_id"].get<std::string>();
    auto found = grants.find(id);
    // An agent without grants gets an empty array, so the key is present in each entry.
    entry["fact_domains"] = found == grants.end() ? common::Json::array() : common::Json(found->second);
    entry["token_protected"] = protected_agents.count(id) > 0;
  }
  return rows;
}

DbResult<common::Json> update_agent_scope(const std::string& db_path, const std::string& agent_id,
                                          bool profile, bool communication, bool full_rw) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  // For a known agent the conflict branch changes the three flags alone; grant time, last-seen
  // fields and auto_granted stay. A new row leaves out auto_granted and so takes the column's
  // default, unlike a first contact, which stores 0.
  if (auto r = conn.execute(
          "INSERT INTO access_scopes (agent_id, profile_scope, communication_scope, full_rw_scope) "
          "VALUES (?, ?, ?, ?) ON CONFLICT(agent_id) DO UPDATE SET profile_scope = "
          "excluded.profile_scope, communication_scope = excluded.communication_scope, "
          "full_rw_scope = excluded.full_rw_scope",
          agent_id, profile ? 1 : 0, communication ? 1 : 0, full_rw ? 1 : 0);
      !r)
    return common::Err(query_error(r.error()));
  return read_scope_row(conn, agent_id);
}

// One transaction, so no reader ever sees the agent half removed (tokens
// still in force after its scope row is gone, say). A failing removal of the
// access requests is passed over, as an agent without them is still
// forgotten; any other failure undoes the whole removal.
DbResult<void> delete_agent_scope(const std::string& db_path, const std::string& agent_id) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  // Immediate takes the write lock at the start, so a busy database is reported before anything
  // has been deleted.
  if (auto r = conn.execute_batch("BEGIN IMMEDIATE"); !r) return common::Err(query_error(r.error()));
  auto remove = [&]() -> DbResult<void> {
    if (auto r = conn.execute("DELETE FROM access_scopes WHERE agent_id = ?", agent_id); !r)
      return common::Err(query_error(r.error()));
    access_requests::forget_agent_on(conn, agent_id);
    if (auto r = conn.execute("DELETE FROM agent_tokens WHERE agent_id = ?", agent_id); !r)
      return common::Err(query_error(r.error()));
    // TRY leaves the lambda and not the function, so a failure here still reaches the ROLLBACK
    // below.
    TRY(facts::clear_agent_fact_domains_on(conn, agent_id));
    if (auto r = conn.execute_batch("COMMIT"); !r) return common::Err(query_error(r.error()));
    return {};
  };
  auto result = remove();
  // The remembered stamp is dropped after a successful COMMIT; after a rollback the row still
  // exists and its stamp still holds. The subject must be spelled as in
  // get_or_create_agent_scope_reporting_new, or the wrong entry would be erased.
  if (!result) (void)conn.execute_batch("ROLLBACK");
  else forget_last_seen(conn, "scope:" + agent_id);
  return result;
}

DbResult<void> mark_agent_connected(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  return mark_agent_connected(conn);
}

DbResult<void> mark_agent_connected(Connection& conn) {
  // Written once per database; this process then never asks again.
  if (!last_seen_due(conn, "agent_connected_at", "")) return {};
  const StampTurn turn(conn, "agent_connected_at");
  // Not getting the turn counts as success: nothing is noted, so the stamp stays due and a later
  // call tries again.
  if (!turn.taken()) return {};
  // Once kLastSeenRefresh has passed, or after a restart, the stamp is due again and this
  // statement runs again; OR IGNORE then leaves the first stored time in place.
  if (auto r = conn.execute("INSERT OR IGNORE INTO app_settings (key, value) VALUES ('agent_connected_at', ?)",
                            common::utc_zero_offset_now());
      !r)
    return common::Err(query_error(r.error()));
  note_last_seen_written(conn, "agent_connected_at", "");
  return {};
}

DbResult<bool> has_agent_ever_connected(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(Statement stmt, prepare(conn, "SELECT COUNT(*) FROM app_settings WHERE key = 'agent_connected_at'"));
  // COUNT(*) without grouping gives exactly one row, so there is no "no row" case to handle.
  auto row = stmt.step();
  if (!row) return common::Err(query_error(row.error()));
  auto count = stmt.int64(0);
  if (!count) return common::Err(query_error(count.error()));
  return *count > 0;
}

}  // namespace db
