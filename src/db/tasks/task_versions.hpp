// The versions of each task this installation has held, by content digest,
// and among them the line of the one it holds now: the versions that one
// was made from. Every write of a task row records the version it leaves in
// the same transaction: a local edit puts the version it replaced into the
// line; a version taken from a peer brings the line the peer sent with it.
// So a version served back later by another device is known for one held
// before, and a peer's version made from ours is told from one made apart.
// The history is bounded per task (the newest kept); a deleted task's goes
// with it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

inline constexpr std::size_t kHeldTaskVersions = 32;
// How much of a digest is kept and sent: enough to tell a task's few dozen
// versions apart, small enough that thousands of tasks stay well under the
// payload cap.
inline constexpr std::size_t kHeldDigestChars = 16;

// SHA-256 (hex) of the task row as device sync lists it, in key order, with
// created_at (never changed by a merge once a task exists), the key that
// names a version's maker, and empty values left out (those that storing
// fills in taken as filled), so that a row as one device lists it and as
// another stored it digest alike. Without the time,
// two versions that differ only in their updated_at digest alike.
std::string task_content_digest(const common::Json& task, bool with_time = true);
// The part of the digest the history keeps.
std::string held_digest(const common::Json& task);

struct HeldVersions {
  std::set<std::string> held;     // every version held, the current one included
  std::vector<std::string> line;  // those the current one was made from
};

// Records the task's version now stored (nothing when there is no such
// row), on the caller's transaction. Without a line it was made here, on top
// of the version held before; with one (digests as held_digest gives them)
// it came from a peer that made it from those.
DbResult<void> record_held_task_version(Connection& conn, const std::string& task_id,
                                        const std::vector<std::string>* line = nullptr);
DbResult<void> forget_held_task_versions(Connection& conn, const std::string& task_id);
DbResult<std::map<std::string, HeldVersions>> list_held_task_versions(const std::string& db_path);

// Runs one UPDATE of a task row and records the version it leaves, in one
// transaction; gives the number of rows changed.
template <class... Args>
DbResult<int> update_task_row(Connection& conn, const std::string& task_id, std::string_view sql,
                              const Args&... args) {
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return common::Err(query_error(tx.error()));
  auto changed = conn.execute(sql, args...);
  if (!changed) return common::Err(query_error(changed.error()));
  if (*changed > 0) TRY(record_held_task_version(conn, task_id));
  if (auto done = tx->commit(); !done) return common::Err(query_error(done.error()));
  return *changed;
}

}  // namespace db
