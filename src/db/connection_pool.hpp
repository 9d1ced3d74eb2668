// The connection pool and the unit of work: how storage calls reach the
// encrypted database without opening it each time.
//
// Pool. db::crypto::open_encrypted(db_path) (and so db::connect) leases an
// open, keyed connection for the path from one process-wide pool and the
// Connection hands it back when it is closed or destroyed. A handle kept in
// the pool keeps its parsed schema and its write-ahead log between uses;
// checkpoints run on a background thread once the log has grown, never on a
// caller's commit or close (a closed handle leaves the log for the
// checkpoint thread or the next open to fold in). A handle is handed back clean: unfinished
// statements are reset and an open transaction rolled back (a caller that
// drops its connection mid-transaction rolls back, as with a closed one);
// one that is still not clean, has a database attached, or has a statement
// not yet finalized (its owner may finalize it while another thread holds
// the handle), is closed instead. Idle handles are capped per path and in total (oldest closed
// first).
//   A pooled handle is used again only for the same key and the same file:
// each lease compares the installation key and the file's device and inode
// with those the idle handles were opened for, and closes them on any
// difference (a key change, a database deleted or replaced behind our back).
// Code that replaces the database file itself (restore, plain-to-encrypted
// conversion) calls drop_pooled_connections first: an idle handle left open
// on the old file would later fold its log into, or delete the log of, the
// file that took the name. Handles on loan at that moment are closed when
// handed back. ":memory:", "" and "file:" URIs are never pooled.
//   Warm-ups. A commit through one handle makes every other handle of the
// path drop its whole page cache at its next read (write-ahead log), and
// pages read again are decrypted again. After each commit a thread of the
// pool reads, on the idle handles that missed it, what every search reads
// (db/read_warmup.hpp), so that the next search finds those pages cached; a
// lease prefers a handle warmed since the newest commit, and when none is
// idle takes the one being warmed (its warm-up gives way at the next page
// read) before a cold one. The thread is started at the first commit and
// joined at exit.
//
// Unit of work. UnitOfWork::begin(db_path) leases one connection and begins
// BEGIN IMMEDIATE on it; until it ends, every open_encrypted/connect of that
// path on the same thread gets this very connection (borrowed), so a
// sequence of storage calls written against `db_path` shares one connection
// and one transaction. Inside it, db::Transaction nests as a savepoint; a
// literal "BEGIN" would fail, so storage code uses db::Transaction. commit()
// makes it all durable at once; ending without commit rolls all of it back.
// Units of work nest (an inner one on the same path is a savepoint). Like
// every write of the process, a unit's BEGIN IMMEDIATE waits for the path's
// write gate (db/write_gate.hpp), held until the unit ends.
//
// Thread-safety: the pool is safe to use from any thread. A leased
// Connection and a UnitOfWork belong to the thread that made them and must
// end on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <mutex>
#include <string>

#include "db/error.hpp"
#include "db/sqlite.hpp"
#include "db/write_gate.hpp"

namespace db {

// A connection for `db_path`: the unit of work's of this thread when one is
// open on the path, else an idle pooled one opened with the current
// installation key, else a newly opened one (busy timeout 5000 ms). This is
// what db::crypto::open_encrypted gives.
SqlResult<Connection> lease_connection(const std::string& db_path);

// The same for the process's own background work that runs beside the
// searches (their catch-up worker): it leaves the handles kept warm for
// searches to them (an older idle one, else a new one, handed back to its
// place among the idle ones, behind the searches'), and is not counted as a
// search's use.
SqlResult<Connection> lease_background_connection(const std::string& db_path);

// While one lives, the reads of the thread that made it are the process's
// own work beside the searches (indexing's lookups of what it has stored),
// not a search's: the handles they lease are not counted as a search's use.
// A handle a search used is warmed again right after each commit; one only
// this work used need not be, and indexing reads between every commit of
// a long run of files.
class ReadsBesideSearches {
 public:
  ReadsBesideSearches();
  ~ReadsBesideSearches();
  ReadsBesideSearches(const ReadsBesideSearches&) = delete;
  ReadsBesideSearches& operator=(const ReadsBesideSearches&) = delete;

 private:
  bool previous_;
};

// Closes the idle handles of the path and marks those on loan to be closed
// when handed back. Call before moving another file into the path's place.
void drop_pooled_connections(const std::string& db_path);

// Sole use of a database by the thread that holds it, for replacing its
// file under running writers: while it is held every other thread's lease
// of the path waits. Granted once no other grant for the path is held
// (grants are short: they wait for nothing else); it then waits up to
// `wait` for the handles on loan to come back. drained() tells whether they
// all did, so that no storage work was still in flight; one that was keeps
// working on the file it opened, whatever name that file has by then.
class ExclusiveAccess {
 public:
  // None for the paths the pool does not share (":memory:", "", "file:").
  static std::optional<ExclusiveAccess> acquire(const std::string& db_path, std::chrono::milliseconds wait);
  ExclusiveAccess(ExclusiveAccess&& other) noexcept
      : key_(std::exchange(other.key_, {})), drained_(other.drained_) {}
  ExclusiveAccess& operator=(ExclusiveAccess&&) = delete;
  ~ExclusiveAccess();

  bool drained() const { return drained_; }

 private:
  ExclusiveAccess(std::string key, bool drained) : key_(std::move(key)), drained_(drained) {}
  std::string key_;
  bool drained_ = false;
};

// Frees what the idle handles of every path hold in their page caches and
// gives the bulk writer's handle the ordinary cache size again: for when a
// run of work is over (the memory is then the heap's to return). Handles on
// loan keep theirs.
void release_idle_connection_memory();

// How many handles the pool holds idle for the path (for tests and
// diagnostics).
std::size_t idle_pooled_connections(const std::string& db_path);
// The bytes of page cache the idle handles of the path hold between them
// (for tests and diagnostics).
std::size_t idle_connection_cache_bytes(const std::string& db_path);

// Ends the warm-up under way (at its next page read) and joins the thread,
// for a stop that must leave no thread of its own running; the next commit
// starts it again.
void end_read_warmups();

// How many warm-ups of the path's idle handles have run, and a wait (up to
// `wait`) until none of the idle handles kept warm (the newest, and those of
// the few most recently used that a search used) waits for one: whether
// that came (for tests and diagnostics).
std::uint64_t read_warmups(const std::string& db_path);
bool wait_for_read_warmups(const std::string& db_path, std::chrono::milliseconds wait);

// Returns once the pool's background checkpoint of the path (running, or
// asked for by a commit) is over, or after `wait`. A checkpoint of the
// whole log meets that one's lock, which has no busy wait.
void wait_for_background_checkpoint(const std::string& db_path, std::chrono::milliseconds wait);

// What the path's write-ahead log holds after the last commit through the
// pool, in bytes: it starts from nothing again each time the log does,
// where the file keeps the size of the most it ever held. 0 before any.
std::uintmax_t write_ahead_log_held_bytes(const std::string& db_path);

// The write gate every pooled handle of the path writes through; none for
// the paths the pool does not share.
WriteGate* write_gate_for(const std::string& db_path);

// How soon a unit's commit must be on the disk. Full: before commit()
// returns (every user action). Rebuildable: for rows derived again from
// files when lost (a file's index with its file-cache row): the commit is
// not waited on the disk; a power cut may take back the last such commits,
// never half of one and never a commit of another kind, and the next full
// commit or checkpoint writes them down. A kill of the process loses none.
enum class Durability { Full, Rebuildable };

class UnitOfWork {
 public:
  static DbResult<UnitOfWork> begin(const std::string& db_path, Durability durability = Durability::Full);
  UnitOfWork(UnitOfWork&& other) noexcept;
  UnitOfWork& operator=(UnitOfWork&&) = delete;
  UnitOfWork(const UnitOfWork&) = delete;
  UnitOfWork& operator=(const UnitOfWork&) = delete;
  ~UnitOfWork();  // rolls back unless committed

  DbResult<void> commit();
  Connection& connection() { return *conn_; }

 private:
  UnitOfWork(std::unique_ptr<Connection> conn, std::unique_ptr<Transaction> tx, std::string key, bool relaxed);
  void end();
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<Transaction> tx_;
  std::string key_;  // the path as registered for this thread; empty once ended
  bool relaxed_ = false;               // the connection's commits were set not to wait for the disk
};

}  // namespace db
