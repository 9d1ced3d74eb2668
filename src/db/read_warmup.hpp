// Warming a reading handle after another handle's commit.
//
// In write-ahead-log mode a handle drops its whole page cache when its next
// read transaction finds that the log changed, and every page is then read
// and decrypted again: that made the first search after any write about
// twice as slow as the next. warm_search_pages begins a read transaction on
// an idle handle (so the reset happens there) and reads the pages every
// search reads: the change keys of the in-memory search caches, the
// full-text index's structure, the people the ranking knows, the derived
// files, and the chunk rows changed since `changed_after` (the next search
// reads each of them once to bring its caches up to date).
//
// It stops at the next page read once `yield` is set (a search wants the
// handle, the pool stops or gives up the file), and leaves the handle with
// no statement alive and no transaction open. Tables a database lacks are
// skipped. Thread-safety: the caller holds the handle alone.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

namespace db {

struct Warmup {
  bool finished = false;          // every read done (not stopped by `yield`, no read failed)
  std::int64_t newest_change = 0;  // the change log's newest entry seen (`changed_after` when none)
};

// At most this many changed rows are read ahead in one warm-up (the newest):
// it stays short, and a larger change is read by the search itself.
inline constexpr int kWarmupChangedRows = 256;

Warmup warm_search_pages(sqlite3* db, std::int64_t changed_after, const std::atomic<bool>& yield);

}  // namespace db
