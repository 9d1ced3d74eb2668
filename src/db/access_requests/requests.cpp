/*
 * Records refused access per agent, kind and target, and carries out the decision on a pending
 * request. A refusal enters through record, which trims and bounds its input, then looks up,
 * writes, prunes and counts inside one transaction. A decision first loads the request and
 * requires it to be pending; an approval then applies the grant through the fact-domain or scope
 * functions, and the row is marked last. The functions share no state in memory, only the
 * database, and those that take a path open their own connection.
 */
#include "db/access_requests/requests.hpp"

#include <algorithm>
#include <chrono>

#include "common/text.hpp"
#include "common/time_format.hpp"
#include "common/uuid.hpp"
#include "db/facts/grants.hpp"
#include "db/agent_scopes.hpp"
#include "db/agent_sql.hpp"
#include "db/crypto.hpp"

namespace db::access_requests {
namespace {

using agent_sql::prepare;

// Converts a failed execute into a DbError, so that callers can hand it on with TRY. The arguments
// fill the question marks in order.
template <class... Args>
DbResult<int> run(Connection& conn, std::string_view sql, const Args&... args) {
  auto r = conn.execute(sql, args...);
  if (!r) return common::Err(query_error(r.error()));
  return *r;
}

// The stored values that steer the next recording: the status picks the branch, and notified_at
// decides whether a pending request is told again.
struct Existing {
  std::string id;
  std::string status;
  std::optional<std::string> notified_at;
};

// Has three outcomes: an error, success with an empty optional when there is no such row, or the
// row. The table's UNIQUE constraint on these three columns means one step is enough.
DbResult<std::optional<Existing>> find_row(Connection& conn, const std::string& agent_id,
                                           const std::string& kind, const std::string& target) {
  TRY_ASSIGN(Statement stmt, prepare(conn, "SELECT id, status, notified_at FROM agent_access_requests "
                                           "WHERE agent_id = ? AND kind = ? AND target = ?"));
  if (auto b = stmt.bind_all(agent_id, kind, target); !b) return common::Err(query_error(b.error()));
  auto row = stmt.step();
  if (!row) return common::Err(query_error(row.error()));
  if (!*row) return std::optional<Existing>();
  auto id = stmt.text(0);
  auto status = stmt.text(1);
  auto notified = stmt.text_opt(2);
  if (!id) return common::Err(query_error(id.error()));
  if (!status) return common::Err(query_error(status.error()));
  Existing e{std::move(id).value(), std::move(status).value(), {}};
  if (notified) e.notified_at = std::move(notified).value();  // unreadable counts as never told
  return std::optional<Existing>(std::move(e));
}

// A missing or unreadable time counts as due, so a bad stamp leads to a telling, not to silence.
// With a telling at 10:00:00, a refusal at 10:29:59 gives 1799 and stays quiet, while one at
// 10:30:00 gives 1800 and is due. Parts of a second are cut off.
bool renotify_due(const std::optional<std::string>& notified_at, common::TimePoint now) {
  if (!notified_at) return true;
  auto told = common::parse_rfc3339(*notified_at);
  if (!told) return true;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *told).count();
  return seconds >= kRenotifySeconds;
}

// Deletes only the surplus: with 203 rows, up to 3 decided ones go. If fewer are decided, the
// table stays above the limit. Sorting the stamps as text gives time order even when their
// fractions differ in length, because "+" sorts before "." and before the digits.
DbResult<void> prune(Connection& conn) {
  TRY_ASSIGN(Statement count, prepare(conn, "SELECT COUNT(*) FROM agent_access_requests"));
  auto row = count.step();
  if (!row) return common::Err(query_error(row.error()));
  auto total = count.int64(0);
  if (!total) return common::Err(query_error(total.error()));
  std::int64_t excess = *total - kMaxRows;
  // This return is needed for more than speed: SQLite reads a negative LIMIT as no limit, which
  // would delete every decided row.
  if (excess <= 0) return {};
  TRY(run(conn,
          "DELETE FROM agent_access_requests WHERE id IN (SELECT id FROM agent_access_requests "
          "WHERE status != 'pending' ORDER BY last_seen ASC LIMIT ?)",
          excess));
  return {};
}

// Expects the caller to have opened the transaction and to end it, since the lookup decides which
// write follows. Gives the pending count after the write and whether to tell the user.
DbResult<std::pair<std::uint64_t, bool>> record_in_transaction(Connection& conn, const std::string& agent_id,
                                                               const std::string& kind,
                                                               const std::string& target,
                                                               const std::optional<std::string>& tool) {
  const common::TimePoint now = common::now();
  // One stamp serves all columns of this recording, so first_seen, last_seen and notified_at agree
  // exactly on a new or reopened row.
  const std::string stamp = common::utc_zero_offset(now);
  bool notify = false;
  TRY_ASSIGN(auto existing, find_row(conn, agent_id, kind, target));
  if (!existing) {
    // The telling is stamped in the same write that creates the row, so a refusal seconds later
    // finds it already told.
    TRY(run(conn,
            "INSERT INTO agent_access_requests (id, agent_id, kind, target, tool, status, attempts, "
            "first_seen, last_seen, notified_at) VALUES (?, ?, ?, ?, ?, 'pending', 1, ?, ?, ?)",
            "req-" + common::uuid_v4(), agent_id, kind, target, tool, stamp, stamp, stamp));
    notify = true;
  } else if (existing->status == "denied") {
    // Only the counter, time and tool change; the decision stands and `notify` stays false.
    TRY(run(conn, "UPDATE agent_access_requests SET attempts = attempts + 1, last_seen = ?, tool = ? WHERE id = ?",
            stamp, tool, existing->id));
  } else if (existing->status == "approved") {
    // The old row is reused because the UNIQUE constraint forbids a second one. Its id therefore
    // stays the same, and decided_at is cleared since a new decision is open.
    TRY(run(conn,
            "UPDATE agent_access_requests SET status = 'pending', attempts = 1, first_seen = ?, last_seen = ?, "
            "notified_at = ?, decided_at = NULL, tool = ? WHERE id = ?",
            stamp, stamp, stamp, tool, existing->id));
    notify = true;
  } else {
    // Only "pending" is left here, as the table's CHECK allows just three statuses.
    notify = renotify_due(existing->notified_at, now);
    if (notify) {
      TRY(run(conn,
              "UPDATE agent_access_requests SET attempts = attempts + 1, last_seen = ?, tool = ?, "
              "notified_at = ? WHERE id = ?",
              stamp, tool, stamp, existing->id));
    } else {
      // notified_at is left alone on purpose: moving it at each refusal would restart the waiting
      // time, and an agent refused every few minutes would never be reported again.
      TRY(run(conn, "UPDATE agent_access_requests SET attempts = attempts + 1, last_seen = ?, tool = ? WHERE id = ?",
              stamp, tool, existing->id));
    }
  }
  // Pruning skips pending rows, so it cannot lower the count taken next. A denied row just refused
  // again has the newest last_seen and is therefore last in line for deletion.
  TRY(prune(conn));
  TRY_ASSIGN(std::uint64_t pending, pending_count_conn(conn));
  return std::make_pair(pending, notify);
}

// Updates by id without looking at the status, so the caller must have loaded the request as
// pending first, as approve and deny do.
DbResult<void> mark_decided(const std::string& db_path, const std::string& id, const char* status) {
  TRY_ASSIGN(Connection conn, open(db_path));
  TRY(run(conn, "UPDATE agent_access_requests SET status = ?, decided_at = ? WHERE id = ?", status,
          common::utc_zero_offset_now(), id));
  return {};
}

// These names must match the ones grant_scope turns into flags.
bool is_tier(const std::string& text) {
  return text == "profile" || text == "communication" || text == "full_rw";
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (std::size_t idx = 0; idx < items.size(); ++idx) {
    if (idx) out += sep;
    out += items[idx];
  }
  return out;
}

// The target stored in the request wins; the argument counts only when that target is empty. The
// returned text lists what the store call gave back, not the list passed in.
DbResult<std::string> grant_fact_domain(const std::string& db_path, const PendingRequest& request,
                                        const std::optional<std::string>& domain_arg) {
  std::string domain = request.target;
  if (domain.empty() && domain_arg) domain = std::string(common::trim(*domain_arg));
  if (domain.empty()) return common::Err(err("choose which fact domain to grant"));
  std::vector<std::string> grants;
  if (domain == "*") {
    // The wildcard replaces the whole list and does not join it.
    grants = {"*"};
  } else {
    TRY_ASSIGN(grants, facts::agent_fact_domains(db_path, request.agent_id));
    // The present domains are passed on together with the new one: an agent with "a" that is
    // granted "b" gets {"a", "b"}. A domain already held is not added twice.
    if (std::find(grants.begin(), grants.end(), domain) == grants.end()) grants.push_back(domain);
  }
  TRY_ASSIGN(auto stored, facts::set_agent_fact_domains(db_path, request.agent_id, grants));
  return "fact domain(s): " + join(stored, ", ");
}

// Reads the agent's three flags, switches on the requested one and writes all three back, so tiers
// granted earlier survive. With only profile set, a request for communication writes true, true,
// false. An agent without a row starts from three false flags.
DbResult<std::string> grant_scope(const std::string& db_path, const PendingRequest& request) {
  // Without this test an unknown target would change no flag and still be reported as granted.
  if (!is_tier(request.target)) return common::Err(err("unknown scope tier"));
  TRY_ASSIGN(auto rows, list_agent_scopes(db_path));
  bool profile = false, communication = false, full_rw = false;
  for (const auto& row : rows) {
    if (row["agent_id"] != request.agent_id) continue;
    profile = row["profile_scope"].get<bool>();
    communication = row["communication_scope"].get<bool>();
    full_rw = row["full_rw_scope"].get<bool>();
    break;
  }
  if (request.target == "profile") profile = true;
  if (request.target == "communication") communication = true;
  if (request.target == "full_rw") full_rw = true;
  TRY(update_agent_scope(db_path, request.agent_id, profile, communication, full_rw));
  return request.target + " access";
}

// The connection is local to this call, so approve holds none of its own while the grant is
// written through the path.
DbResult<PendingRequest> load_pending_at(const std::string& db_path, const std::string& id) {
  TRY_ASSIGN(Connection conn, open(db_path));
  return load_pending(conn, id);
}

}  // namespace

DbResult<Connection> open(const std::string& db_path) {
  auto conn = crypto::open_encrypted(db_path);
  if (!conn) return common::Err(connection_error(conn.error()));
  return std::move(conn).value();
}

DbError err(std::string message) { return DbError::query(std::move(message)); }

DbResult<std::pair<std::uint64_t, bool>> record(const std::string& db_path, const std::string& agent_id_in,
                                                const std::string& kind, const std::string& target_in,
                                                const std::optional<std::string>& tool) {
  // Trimming comes before both the checks and the lookup, so " a " and "a" meet in the same row.
  const std::string agent_id(common::trim(agent_id_in));
  const std::string target(common::trim(target_in));
  const std::size_t agent_chars = common::char_count(agent_id);
  // The limits count code points, not bytes: a target of 80 "é" takes 160 bytes and passes. An
  // empty target is allowed, because a fact-domain request may leave the domain to be chosen at
  // approval.
  if (agent_chars == 0 || agent_chars > kMaxAgentIdChars || common::char_count(target) > kMaxTargetChars)
    return common::Err(err("access request not recorded: agent id or target out of range"));
  // Checked before the database is opened, so a wrong kind gives a clear argument error and not a
  // failed table constraint.
  if (kind != "fact_domain" && kind != "scope") return common::Err(err("unknown access request kind"));

  TRY_ASSIGN(Connection conn, open(db_path));
  // The write lock is taken up front: the lookup and the insert of two
  // refusals at once cannot interleave, so the second one finds the row.
  if (auto r = conn.execute_batch("BEGIN IMMEDIATE"); !r) return common::Err(query_error(r.error()));
  auto result = record_in_transaction(conn, agent_id, kind, target, tool);
  if (result) {
    // When the commit fails, the rollback ends the transaction and the commit's error is returned
    // in place of the count, as nothing was recorded.
    if (auto r = conn.execute_batch("COMMIT"); !r) {
      (void)conn.execute_batch("ROLLBACK");
      return common::Err(query_error(r.error()));
    }
  } else {
    (void)conn.execute_batch("ROLLBACK");
  }
  return result;
}

// The status is read and compared here, not filtered in the SQL, so that an unknown id and an
// already decided request give different messages.
DbResult<PendingRequest> load_pending(Connection& conn, const std::string& request_id) {
  TRY_ASSIGN(Statement stmt,
             prepare(conn, "SELECT agent_id, kind, target, status FROM agent_access_requests WHERE id = ?"));
  if (auto b = stmt.bind(1, request_id); !b) return common::Err(query_error(b.error()));
  auto row = stmt.step();
  if (!row) return common::Err(query_error(row.error()));
  if (!*row) return common::Err(err("no such access request"));
  // The lambda gives TRY_ASSIGN a scope that returns SQL errors; they are converted to a DbError
  // once, below.
  auto read = [&]() -> SqlResult<std::pair<PendingRequest, std::string>> {
    PendingRequest request;
    TRY_ASSIGN(request.agent_id, stmt.text(0));
    TRY_ASSIGN(request.kind, stmt.text(1));
    TRY_ASSIGN(request.target, stmt.text(2));
    TRY_ASSIGN(std::string status, stmt.text(3));
    return std::make_pair(std::move(request), std::move(status));
  };
  auto values = read();
  if (!values) return common::Err(query_error(values.error()));
  if (values->second != "pending") return common::Err(err("that request has already been decided"));
  return std::move(values->first);
}

// Works on the caller's connection so that record can count inside its open transaction and see
// its own uncommitted write.
DbResult<std::uint64_t> pending_count_conn(Connection& conn) {
  TRY_ASSIGN(Statement stmt, prepare(conn, "SELECT COUNT(*) FROM agent_access_requests WHERE status = 'pending'"));
  auto row = stmt.step();
  if (!row) return common::Err(query_error(row.error()));
  auto count = stmt.int64(0);
  if (!count) return common::Err(query_error(count.error()));
  return static_cast<std::uint64_t>(*count);
}

// A failing step ends the whole listing with an error, whereas a row whose columns cannot be read
// costs only that row.
DbResult<std::vector<common::Json>> list_pending(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, open(db_path));
  TRY_ASSIGN(Statement stmt, prepare(conn, "SELECT id, agent_id, kind, target, tool, attempts, first_seen, last_seen "
                                           "FROM agent_access_requests WHERE status = 'pending' "
                                           "ORDER BY last_seen DESC"));
  std::vector<common::Json> out;
  while (true) {
    auto row = stmt.step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    auto read = [&]() -> SqlResult<common::Json> {
      auto text_or_null = [&](int col) -> SqlResult<common::Json> {
        TRY_ASSIGN(auto value, stmt.text_opt(col));
        return value ? common::Json(*value) : common::Json(nullptr);
      };
      common::Json entry = common::Json::object();
      TRY_ASSIGN(std::string id, stmt.text(0));
      TRY_ASSIGN(std::string agent, stmt.text(1));
      TRY_ASSIGN(std::string kind, stmt.text(2));
      TRY_ASSIGN(std::string target, stmt.text(3));
      entry["id"] = id;
      entry["agent_id"] = agent;
      entry["kind"] = kind;
      entry["target"] = target;
      // True when approve will need a domain argument, because the request itself names none.
      entry["needs_domain"] = kind == "fact_domain" && target.empty();
      TRY_ASSIGN(entry["tool"], text_or_null(4));
      TRY_ASSIGN(entry["attempts"], stmt.int64(5));
      TRY_ASSIGN(entry["first_seen"], text_or_null(6));
      TRY_ASSIGN(entry["last_seen"], text_or_null(7));
      return entry;
    };
    if (auto entry = read()) out.push_back(std::move(entry).value());  // an unreadable row is left out
  }
  return out;
}

// A request approved once fails here the second time, since its status is no longer pending. If
// marking failed after the grant, approving again is harmless to the grants: a domain already held
// is not doubled and a flag already set stays set.
DbResult<common::Json> approve(const std::string& db_path, const std::string& request_id,
                               const std::optional<std::string>& domain) {
  const std::string id(common::trim(request_id));
  TRY_ASSIGN(PendingRequest request, load_pending_at(db_path, id));
  std::string granted;
  if (request.kind == "fact_domain") {
    TRY_ASSIGN(granted, grant_fact_domain(db_path, request, domain));
  } else {
    // The table's CHECK admits two kinds, so anything but "fact_domain" is a scope request.
    TRY_ASSIGN(granted, grant_scope(db_path, request));
  }
  TRY(mark_decided(db_path, id, "approved"));
  common::Json out = common::Json::object();
  out["status"] = "approved";
  out["agent_id"] = request.agent_id;
  out["granted"] = granted;
  return out;
}

DbResult<void> deny(const std::string& db_path, const std::string& request_id) {
  const std::string id(common::trim(request_id));
  // Loaded only for the check: a missing or already decided request stops here with its error, and
  // the values are dropped.
  TRY(load_pending_at(db_path, id));
  return mark_decided(db_path, id, "denied");
}

void forget_agent(const std::string& db_path, const std::string& agent_id) {
  auto conn = open(db_path);
  if (conn) forget_agent_on(*conn, agent_id);
}

// Runs on the caller's connection, so the deletion becomes part of any transaction open there.
void forget_agent_on(Connection& conn, const std::string& agent_id) {
  (void)conn.execute("DELETE FROM agent_access_requests WHERE agent_id = ?", agent_id);
}

}  // namespace db::access_requests
