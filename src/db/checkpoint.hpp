// Folding the write-ahead log back into the database file.
#pragma once

#include <chrono>
#include <string>

#include "db/error.hpp"

struct sqlite3;

namespace db {

// Folds the whole write-ahead log into the database and cuts the log file
// back to nothing (wal_checkpoint(TRUNCATE)), waiting out the busy timeout
// for readers and a writer. The pool's background checkpoints never shrink
// the file, so a long run of writes (a first index of a folder) and a stop
// call this. Busy when a reader or writer would not let go in time.
DbResult<void> checkpoint_truncate(const std::string& db_path);
// The same fold, waiting at most `reader_wait` (once) for readers to let go
// of the log: for the middle of a long run of writes, where the fold holds
// every writer back while it waits and a reader holding a snapshot for long
// (a backup, an export) would hold them for the whole busy timeout.
DbResult<void> checkpoint_truncate(const std::string& db_path, std::chrono::milliseconds reader_wait);
// The same fold without cutting the file (wal_checkpoint(RESTART)): every
// write is in the synced database file and the next write starts the log
// from its beginning. Cutting a log of hundreds of megabytes costs the
// kernel a tenth of a second of freeing its pages, which need not come
// before a walk is reported done.
DbResult<void> checkpoint_restart(const std::string& db_path);
// One checkpoint of `mode` on the handle, as sqlite3_wal_checkpoint_v2
// returns it, except that a handle which has not opened the log yet opens
// it first: SQLite would fold nothing on it and still answer OK.
int checkpoint_handle(sqlite3* db, int mode);

}  // namespace db
