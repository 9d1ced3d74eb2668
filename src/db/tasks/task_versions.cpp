/*
 * Keeps a short history of content digests per task, ordered by held_order, with in_line marking
 * the versions the current one was made from. After a task row is written,
 * record_held_task_version reads it back, updates the marks, puts the new digest at the newest
 * place and trims the oldest. It works on the caller's connection, so row and history are
 * committed together, and it has to be called after the write. list_held_task_versions reads the
 * result back for all tasks at once.
 */
#include "db/tasks/task_versions.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "common/hex.hpp"
#include "db/crypto.hpp"
#include "db/tasks/query_steps.hpp"
#include "db/tasks/task_rows.hpp"

namespace db {

namespace td = tasks_detail;

namespace {

// Puts a digest at the newest place of the task's history.
DbResult<void> hold(Connection& conn, const std::string& task_id, const std::string& digest, bool in_line) {
  // A digest held before moves up instead of being added twice: with orders 1, 2, 3, holding the
  // first again makes it 4 and leaves 2, 3, 4. The first entry of a task gets 1. The conflict
  // branch also overwrites in_line, so the latest call decides the mark.
  TRY(td::execute(conn,
                  "INSERT INTO task_held_versions (task_id, content_digest, held_order, in_line) VALUES (?1, ?2, "
                  "(SELECT COALESCE(MAX(held_order), 0) + 1 FROM task_held_versions WHERE task_id = ?1), ?3) ON "
                  "CONFLICT(task_id, content_digest) DO UPDATE SET held_order = excluded.held_order, in_line = "
                  "excluded.in_line",
                  task_id, digest, static_cast<std::int64_t>(in_line ? 1 : 0)));
  return {};
}

// A peer's line is outside input, so only text in the form the history uses gets in: 16
// characters, digits or lowercase a to f.
bool plausible_digest(const std::string& digest) {
  if (digest.size() != kHeldDigestChars) return false;
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string task_content_digest(const common::Json& task, bool with_time) {
  // The default nlohmann::json keeps object keys sorted, so the trip through text removes any
  // difference in key order between two rows.
  nlohmann::json sorted = nlohmann::json::parse(common::dump_compact(task), nullptr, false);
  if (sorted.is_object()) {
    // A row that leaves values out says what storing it would make of them.
    static const nlohmann::json kStored = {{"title", "Untitled Task"}, {"status", "Active"},
                                           {"related_entities", nlohmann::json::array()},
                                           {"expected_outcomes", nlohmann::json::array()},
                                           {"linked_outcome_ids", nlohmann::json::array()},
                                           {"all_day", false}, {"origin", "local"}, {"version", 0}};
    // These defaults have to stay equal to those in apply_synced_task. A row without a status and
    // the same row with "Active" then digest alike; if the two drifted apart, a stored row would
    // no longer match the one its peer listed.
    for (const auto& [key, value] : kStored.items())
      if (!sorted.contains(key) || sorted[key].is_null()) sorted[key] = value;
    sorted.erase("created_at");
    sorted.erase("edited_by");
    if (!with_time) sorted.erase("updated_at");
    // Runs after the defaults, so a null status has already become "Active" and only keys without
    // a default go. A null due_date thus equals a missing one.
    for (auto it = sorted.begin(); it != sorted.end();) it = it->is_null() ? sorted.erase(it) : std::next(it);
  }
  const std::string text = sorted.dump();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return common::hex_encode(digest, size);
}

std::string held_digest(const common::Json& task) { return task_content_digest(task).substr(0, kHeldDigestChars); }

DbResult<void> record_held_task_version(Connection& conn, const std::string& task_id,
                                        const std::vector<std::string>* line) {
  common::Json row;
  {
    TRY_ASSIGN(Statement stmt,
               td::prepare(conn, std::string("SELECT ") + kTaskSyncColumns + " FROM tasks WHERE id = ?"));
    TRY_SQL(stmt.bind(1, task_id));
    TRY_SQL_ASSIGN(bool found, stmt.step());
    // The row is read on the caller's connection and so includes its uncommitted write. With no
    // such row the history is left alone.
    if (!found) return {};
    TRY_SQL_ASSIGN(row, task_row_from_sql(stmt));
  }
  const std::string current = held_digest(row);
  if (line) {
    // The peer's line replaces ours: what we held and it did not come from
    // stays known as held, but is no longer what the current version was
    // made from.
    TRY(td::execute(conn, "UPDATE task_held_versions SET in_line = 0 WHERE task_id = ?", task_id));
    std::size_t taken = 0;
    for (const std::string& digest : *line) {
      // The current version is not one it was made from; it is held last, unmarked. Skipped
      // entries do not use up the limit of 32.
      if (digest == current || !plausible_digest(digest)) continue;
      if (++taken > kHeldTaskVersions) break;
      TRY(hold(conn, task_id, digest, true));
    }
  } else {
    // An edit here: the version it replaced is one it was made from.
    TRY(td::execute(conn,
                    "UPDATE task_held_versions SET in_line = 1 WHERE task_id = ?1 AND content_digest <> ?2 AND "
                    "held_order = (SELECT MAX(held_order) FROM task_held_versions WHERE task_id = ?1)",
                    task_id, current));
  }
  TRY(hold(conn, task_id, current, false));
  // Orders grow by one per entry, so everything this far behind the newest
  // is past the bound.
  TRY(td::execute(conn,
                  "DELETE FROM task_held_versions WHERE task_id = ?1 AND held_order <= (SELECT MAX(held_order) FROM "
                  "task_held_versions WHERE task_id = ?1) - ?2",
                  task_id, static_cast<std::int64_t>(kHeldTaskVersions)));
  return {};
}

DbResult<void> forget_held_task_versions(Connection& conn, const std::string& task_id) {
  TRY(td::execute(conn, "DELETE FROM task_held_versions WHERE task_id = ?", task_id));
  return {};
}

DbResult<std::map<std::string, HeldVersions>> list_held_task_versions(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  // Ordering by held_order makes each line run from oldest to newest.
  TRY_ASSIGN(Statement stmt, td::prepare(conn, "SELECT task_id, content_digest, in_line FROM task_held_versions "
                                               "ORDER BY task_id, held_order"));
  std::map<std::string, HeldVersions> out;
  while (true) {
    TRY_SQL_ASSIGN(bool row, stmt.step());
    if (!row) break;
    TRY_SQL_ASSIGN(std::string id, stmt.text(0));
    TRY_SQL_ASSIGN(std::string digest, stmt.text(1));
    TRY_SQL_ASSIGN(std::int64_t in_line, stmt.int64(2));
    auto& versions = out[id];
    // Copies the digest before the next line moves it away; the other order would put an emptied
    // string into the line.
    if (in_line != 0) versions.line.push_back(digest);
    versions.held.insert(std::move(digest));
  }
  return out;
}

}  // namespace db
