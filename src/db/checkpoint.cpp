#include "db/checkpoint.hpp"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "db/connection_pool.hpp"

namespace db {

namespace {

DbResult<void> checkpoint(const std::string& db_path, int mode) {
  auto conn = lease_connection(db_path);
  if (!conn) return common::Err(query_error(conn.error()));
  // Folding the whole log in holds the database's write lock: it takes the
  // writers' turn like a writer, so that no writer of ours meets it.
  const WriteGateTurn turn(write_gate_for(db_path));
  int rc = SQLITE_BUSY;
  // A try that waited out the busy timeout met a reader, which may have just
  // begun and hold the log a moment longer: a few such tries rather than
  // one. A try that is busy at once met the pool's background checkpoint
  // (its lock has no busy wait), done within a fraction of a second: it is
  // tried again soon, not a tenth of a second later.
  int waited_tries = 0;
  int quick_tries = 0;
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    rc = sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, mode, nullptr, nullptr);
    if (rc != SQLITE_BUSY) break;
    if (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(20) && ++quick_tries <= 400) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (++waited_tries == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (rc != SQLITE_OK) return common::Err(query_error(last_error(conn->raw(), rc)));
  return {};
}

}  // namespace

DbResult<void> checkpoint_restart(const std::string& db_path) {
  return checkpoint(db_path, SQLITE_CHECKPOINT_RESTART);
}

DbResult<void> checkpoint_truncate(const std::string& db_path) {
  return checkpoint(db_path, SQLITE_CHECKPOINT_TRUNCATE);
}

}  // namespace db
