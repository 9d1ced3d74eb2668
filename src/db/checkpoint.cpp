#include "db/checkpoint.hpp"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "db/connection_pool.hpp"

namespace db {

namespace {

// The connections' own busy timeout, as the pool sets it.
constexpr std::chrono::milliseconds kPoolBusyTimeout{5000};

DbResult<void> checkpoint(const std::string& db_path, int mode, int attempts = 3,
                          std::chrono::milliseconds reader_wait = kPoolBusyTimeout) {
  // Waited for holding nothing, so that it can lease its own handle; a
  // commit between this and the turn below asks for another, which the
  // tries below wait out.
  wait_for_background_checkpoint(db_path, std::chrono::seconds(2));
  auto conn = lease_connection(db_path);
  if (!conn) return common::Err(query_error(conn.error()));
  // Folding the whole log in holds the database's write lock: it takes the
  // writers' turn like a writer, so that no writer of ours meets it.
  const WriteGateTurn turn(write_gate_for(db_path), WriteGateTurn::Wait::UntilGranted, "a checkpoint of the log");
  int rc = SQLITE_BUSY;
  if (reader_wait != kPoolBusyTimeout) sqlite3_busy_timeout(conn->raw(), static_cast<int>(reader_wait.count()));
  // Each try waits out the busy timeout; a reader that has just begun holds
  // the log a moment longer, so a few tries rather than one.
  for (int attempt = 0; attempt < attempts && rc == SQLITE_BUSY; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rc = checkpoint_handle(conn->raw(), mode);
  }
  if (reader_wait != kPoolBusyTimeout) sqlite3_busy_timeout(conn->raw(), static_cast<int>(kPoolBusyTimeout.count()));
  if (rc != SQLITE_OK) return common::Err(query_error(last_error(conn->raw(), rc)));
  return {};
}

}  // namespace

int checkpoint_handle(sqlite3* db, int mode) {
  int frames = -1;
  int rc = sqlite3_wal_checkpoint_v2(db, nullptr, mode, &frames, nullptr);
  if (rc != SQLITE_OK || frames >= 0) return rc;
  // A handle that has not read since it was opened has not yet learnt that
  // the database keeps a log: SQLite folds nothing then and answers OK, and
  // a fold on a freshly opened pooled handle was reported done while the log
  // stayed as it was. One read opens the log.
  rc = sqlite3_exec(db, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  // Still no log after the read: the database keeps none, nothing to fold.
  return sqlite3_wal_checkpoint_v2(db, nullptr, mode, nullptr, nullptr);
}

DbResult<void> checkpoint_restart(const std::string& db_path) {
  return checkpoint(db_path, SQLITE_CHECKPOINT_RESTART);
}

DbResult<void> checkpoint_truncate(const std::string& db_path) {
  return checkpoint(db_path, SQLITE_CHECKPOINT_TRUNCATE);
}

DbResult<void> checkpoint_truncate(const std::string& db_path, std::chrono::milliseconds reader_wait) {
  return checkpoint(db_path, SQLITE_CHECKPOINT_TRUNCATE, 1, reader_wait);
}

}  // namespace db
