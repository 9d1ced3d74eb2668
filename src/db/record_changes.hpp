// Who hears of changes to the records paired devices exchange: the rows of
// tasks, outcomes, facts and job postings (and their tombstones), whatever
// writes them (an agent, the window, a merge). Device sync installs the
// listener so that a write through the store counts as a local change to
// announce. The listener runs on the writing thread inside SQLite, before
// the transaction ends: it must be quick and must not use the database.
#pragma once

#include <sqlite3.h>

namespace db {

// nullptr: nobody listens. Process-wide; any thread.
void set_record_change_listener(void (*listener)());

// Installs the watch on one connection (done for every pooled connection).
void watch_record_changes(sqlite3* db);

// While one lives, the writes of this thread are not reported: a merge of
// what a paired device sent is no change of this side to announce (and
// announcing it would have the two devices wake each other for ever).
class PeerChangesBeingApplied {
 public:
  PeerChangesBeingApplied();
  ~PeerChangesBeingApplied();
  PeerChangesBeingApplied(const PeerChangesBeingApplied&) = delete;
  PeerChangesBeingApplied& operator=(const PeerChangesBeingApplied&) = delete;
};

}  // namespace db
