// The write gate: one turn per database file for every write of this
// process, granted in order of asking within two lanes.
//
// SQLite lets one connection write at a time; a second one sleeps in its
// busy handler in growing steps and may keep losing the race to a writer
// that commits and begins again at once, until its busy timeout ends in
// "database is locked". Every handle the pool opens carries its file's
// gate, and Statement::step takes the turn for the handle just before its
// first statement that writes: an autocommit INSERT, UPDATE, DELETE or DDL,
// the first write of a deferred transaction, and BEGIN IMMEDIATE or
// EXCLUSIVE. The handle gives the turn up as soon as it has no write
// transaction any more (the autocommit statement done, COMMIT, ROLLBACK, or
// the handle cleaned when handed back). Reads never take it. So callers get
// it without asking, and a waiting writer goes in before a writer that asks
// again after it.
//
// Someone waits for the writes of a thread inside ForegroundWrites (an
// agent's tool call, a command of the window): they go before the
// background writers waiting (indexing batches, the watcher's notes of
// thousands of files, sync merges), which a folder dropped into the vault
// queues by the hundred. So a foreground write waits for the turn in hand
// (a batch of files ends after about 200 ms, or after the file in hand
// once a foreground writer waits) and the foreground writes ahead of it,
// not for the whole queue. A background writer is never
// passed over more than a few times in a row. Within a lane, first come,
// first served.
//
// A deferred transaction that reads before its first write keeps the
// snapshot of that read: when another writer has committed since, SQLite
// refuses it the write lock (SQLITE_BUSY) whatever the gate does. Write
// transactions therefore begin with BEGIN IMMEDIATE (a unit of work,
// db::Transaction::begin_immediate), or write first.
//
// The turn is the thread's: a thread that holds it through one handle
// passes at once with another handle (which then meets SQLite's own lock,
// as without the gate), so a thread never waits for itself. A writer never
// waits longer than the database's own busy timeout (kWriteGateLongestWait):
// past it, its statement fails with SQLITE_BUSY and a text that names the
// holder (its thread, since when, what it runs), also printed; a hold
// longer than kWriteGateLongHold is printed with the same when it ends.

// Thread-safety: every function here may be called from any thread; a
// handle's own calls come from the one thread that uses it at the time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace db {

// The busy timeout of every handle the pool opens, and so the longest a
// writer waits for the gate.
constexpr auto kWriteGateLongestWait = std::chrono::milliseconds(5000);
constexpr auto kWriteGateLongHold = std::chrono::seconds(2);
// How the refusal of a writer that waited too long begins, as SQLite's own
// SQLITE_BUSY text does: a writer that can try again later looks for it.
inline constexpr const char* kDatabaseLockedText = "database is locked";
// SQLite's own words for a write the disk had no room for (SQLITE_FULL).
inline constexpr const char* kDiskFullText = "database or disk is full";

class WriteGate;

// A new gate for one database file; lives as long as the process.
WriteGate* make_write_gate();

// The handle writes through `gate` from now on (the pool, at open).
void attach_write_gate(sqlite3* db, WriteGate* gate);
// Forgets the handle, giving up its turn if it held one (at close).
void detach_write_gate(sqlite3* db);

// Around every sqlite3_step of ours: takes the turn when the statement is
// about to write and the handle has none; gives it up once the handle's
// write transaction is over. write_gate_check is also called after a
// reset, a finalize and a hand-back.
// write_gate_before_step gives the text of the refusal when the turn did
// not come within kWriteGateLongestWait (the statement is then not run).
std::optional<std::string> write_gate_before_step(sqlite3* db, sqlite3_stmt* stmt);
void write_gate_check(sqlite3* db);

// The gate a pooled handle writes through; null for a handle of no pool.
WriteGate* write_gate_of(sqlite3* db);

// Holds the gate's turn for the life of the object on the calling thread,
// without a handle: the writes of this thread pass, every other thread's
// wait. Reentrant like the handle's turn. `what` says what the turn is for
// to a writer that waits too long (static text).
class WriteGateTurn {
 public:
  enum class Wait { UntilGranted, OnlyIfFree };
  explicit WriteGateTurn(WriteGate* gate, Wait wait = Wait::UntilGranted, const char* what = "a turn held without a statement");
  ~WriteGateTurn();
  WriteGateTurn(const WriteGateTurn&) = delete;
  WriteGateTurn& operator=(const WriteGateTurn&) = delete;

  // Whether the thread's writes now pass without waiting behind another
  // writer of this process: the turn was taken, or there is no gate.
  // False with OnlyIfFree when another thread held the turn or writers
  // were waiting, and with UntilGranted when the wait was too long (which
  // is printed with the holder).
  bool taken() const { return taken_; }

 private:
  WriteGate* gate_;
  bool taken_ = true;
};

// The writes of the calling thread go in the foreground lane for the life
// of the object (nested ones included).
class ForegroundWrites {
 public:
  ForegroundWrites();
  ~ForegroundWrites();
  ForegroundWrites(const ForegroundWrites&) = delete;
  ForegroundWrites& operator=(const ForegroundWrites&) = delete;
};

struct WriteGateStats {
  std::uint64_t grants = 0;  // turns granted to a thread that held none
  std::chrono::microseconds longest_wait{0};  // of any turn so far
  std::chrono::microseconds longest_foreground_wait{0};
  // From the grant to the release: what the others waited for at most.
  std::chrono::microseconds longest_hold{0};
  std::size_t waiting = 0;  // writers waiting now
};
WriteGateStats write_gate_stats(const WriteGate* gate);

// Whether a foreground writer waits for the turn now, without the gate's
// lock: a background writer in a long turn ends it early for them.
bool foreground_writer_waiting(const WriteGate* gate);

}  // namespace db
