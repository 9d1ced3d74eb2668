/*
 * Reports row changes in the exchanged tables through SQLite's update hook. Each watched
 * connection calls on_row_change, which filters by table name and calls the one process-wide
 * listener. Writes made while the current thread applies a peer's changes are dropped.
 */
#include "db/record_changes.hpp"

#include <array>
#include <atomic>
#include <string_view>

namespace db {

namespace {

std::atomic<void (*)()> listener{nullptr};
// A count rather than a flag, so nested guards keep reports off until the outermost one ends.
thread_local int applying_peer_changes = 0;

constexpr std::array<std::string_view, 9> kRecordTables = {
    "tasks",        "task_tombstones", "outcomes",           "task_outcomes",     "facts",
    "fact_tombstones", "job_postings", "posting_documents", "posting_tombstones"};

void on_row_change(void*, int, const char*, const char* table, sqlite3_int64) {
  auto* call = listener.load(std::memory_order_relaxed);
  if (!call || !table || applying_peer_changes > 0) return;
  const std::string_view name(table);
  for (auto record_table : kRecordTables)
    if (record_table == name) return call();
}

}  // namespace

void set_record_change_listener(void (*fn)()) { listener.store(fn); }

PeerChangesBeingApplied::PeerChangesBeingApplied() { ++applying_peer_changes; }
PeerChangesBeingApplied::~PeerChangesBeingApplied() { --applying_peer_changes; }

void watch_record_changes(sqlite3* db) { sqlite3_update_hook(db, on_row_change, nullptr); }

}  // namespace db
