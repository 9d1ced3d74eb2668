// The connection pool's own parts, shared by its two files and private to
// them: connection_pool.cpp (leases, hand-backs, drops, fences, the
// checkpoints and the units of work) and connection_pool_warmups.cpp (when
// and which idle handles are warmed after a commit). What the rest of the
// program uses is in connection_pool.hpp.
//
// The pool's invariants:
//   - a bucket per normalised path, never freed (the write-ahead hook and
//     loans point at it); it holds the key and file identity its idle
//     handles were opened for and a generation bumped on every drop;
//   - a handle is idle (in `idle_`, oldest first) or on loan (in its
//     bucket's `lent_`, with the generation it was lent in), never both;
//   - handles are closed outside the pool's lock (a close may checkpoint);
//   - the checkpoint thread leases like any caller, so it sees the same
//     key and identity checks;
//   - at most one handle of a bucket keeps the bulk writer's large cache
//     between units (`bulk`, cleared when it is closed); any other handle
//     that served a bulk unit goes back to the ordinary cache size at its
//     end, so several handles never each hold that much memory;
//   - warm-ups: a commit on one handle empties the page cache of every
//     other at its next read (write-ahead log), so the warm-up thread takes
//     the idle handles that missed a commit (the few most recently used,
//     newest first, never the bulk one), reads there what every search
//     reads (db/read_warmup.hpp) and hands them back. A handle is warm when
//     its `warmth.warmed_at` equals its bucket's `commits`: a warm-up read
//     on it after the newest commit (or
//     it was opened since). At most one handle of a bucket is warmed at a
//     time (`warming`, on loan to the warm-up thread); a lease that finds
//     no warm handle takes that one, stopping its warm-up at the next page
//     read, rather than a cold one. A handle no search used since its last
//     warm-up (indexing's own reads do not count, db::ReadsBesideSearches)
//     is warmed only when it is the newest, once the writes pause, so writes
//     in a row cost one warm-up, after them; and warm-ups spend at most a tenth of a core over
//     time (a short burst after a pause). The thread is stopped and joined
//     at exit like the checkpoint thread.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/sqlite.hpp"
#include "db/write_gate.hpp"

namespace db::pooling {

// Enough for the searches of several agents at once beside the writer; a
// handle costs three descriptors and up to a couple of megabytes of cache.
constexpr std::size_t kMaxIdlePerPath = 8;
constexpr std::size_t kMaxIdleTotal = 16;
// About 4 MB of log: SQLite's own default point for a checkpoint.
constexpr int kCheckpointFrames = 1000;
// SQLite's default cache (2 MB), that of every handle but the bulk writer's.
constexpr const char* kOrdinaryCacheSql = "PRAGMA cache_size = -2000";
// A lease waits this long at most for a warm-up to give way (it gives way
// at its next page read; this bounds a thread that stalls there).
constexpr std::chrono::milliseconds kTakeoverWait{50};
// Warm-ups take at most one part in kWarmupShare of a core over time,
// however fast the commits come, and kWarmupBurst at once after a pause.
constexpr int kWarmupShare = 10;
constexpr std::chrono::milliseconds kWarmupBurst{20};
// The handles of a path kept warm: the most recently used, those the next
// leases take (several searches at once); older ones are seldom leased
// before another commit, and warming them is work for nothing.
constexpr std::size_t kWarmedHandles = 3;
// Writes this far apart or less are one run of writes.
constexpr std::chrono::milliseconds kWritesPause{20};

struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const std::string& path);

// The path as the pool knows it: one spelling per file, so that a unit of
// work is found whatever spelling a call inside it uses. No value for
// databases that must not be shared.
std::optional<std::string> pool_key(const std::string& path);

// Leaves the handle as a fresh one would be: no statement mid-way (an
// unfinished read holds a snapshot and stops checkpoints), no transaction.
// False when that could not be had.
bool make_clean(sqlite3* db);

class Pool;

// Who a lease is for: a bulk writer (the bulk cache's handle), background
// work (a checkpoint, the searches' catch-up worker: an idle handle past
// those kept warm and the bulk one, else a new one, handed back to its old
// place among the idle ones, and never counted as a search's use), or
// anyone else.
enum class Lease { Reader, BulkWriter, Background };

// How current a handle's page cache is: the bucket's commits when a warm-up
// last read on it with nothing cached from before them (or it was opened),
// and whether a lease used it since.
struct Warmth {
  std::uint64_t warmed_at = 0;
  bool used = true;
};

struct Bucket final : ConnectionLender {
  Bucket(Pool& pool, std::string path) : pool(pool), path(std::move(path)) {}
  void give_back(sqlite3* db) noexcept override;

  Pool& pool;
  const std::string path;
  WriteGate* const gate = make_write_gate();  // every handle of the path writes through it
  // A handle on loan: the generation it was lent in, its warmth then, and
  // whether the pool's background work has it.
  struct Loan {
    std::uint64_t generation = 0;
    Warmth warmth;
    bool background = false;
    bool counted = true;  // as a search's use, when handed back
    std::uint64_t returned = 0;  // a background loan's place among the idle handles (0: the oldest)
  };
  // Guarded by the pool's mutex.
  std::string key;
  FileIdentity identity;
  std::uint64_t generation = 0;
  std::unordered_map<sqlite3*, Loan> lent;
  // Exclusive access: while held, only its owner thread may lease.
  bool fenced = false;
  std::thread::id fence_owner;
  int leasing = 0;  // leases past the fence that are not on loan yet
  sqlite3* bulk = nullptr;  // the handle that keeps the bulk cache, idle or on loan
  std::uint64_t commits = 0;          // commits made through the path's handles
  std::chrono::steady_clock::time_point last_commit;
  sqlite3* warming = nullptr;         // on loan to the warm-up thread
  std::uint64_t warmups = 0;          // warm-ups run (for tests and diagnostics)
  // The write-ahead log's frames after the last commit through the path's
  // handles: what it holds since it last started again from its beginning.
  std::atomic<int> log_frames{0};
  // The change log's newest entry a warm-up saw, and what it was when a
  // reader last had a handle: a search brings the in-memory search caches
  // up to date, so the next one reads the rows changed since then.
  std::int64_t newest_change_seen = -1;
  std::int64_t changes_caught_up = -1;
  // Set to end the running warm-up at its next page read.
  std::atomic<bool> yield_warmup{false};
};

int on_wal_commit(void* bucket, sqlite3*, const char*, int frames);
SqlResult<Connection> lease_for(const std::string& db_path, Lease kind);

SqlResult<Connection> open_keyed(const std::string& path, const std::string& key);

class Pool {
 public:
  static Pool& instance() {
    static auto* pool = new Pool();  // lives as long as the process: loans may outlive static destruction
    return *pool;
  }

  // A bulk writer is given the handle that holds the bulk cache when it is
  // idle; everyone else leaves that handle to it while another is idle.
  SqlResult<Connection> lease(const std::string& path, const std::string& key, Lease kind);

  // `warmed`: what a warm-up left, in place of the loan's warmth, and the
  // handle's place among the idle ones before it (a warm-up is no use).
  struct Warmed {
    Warmth warmth;
    std::uint64_t returned = 0;
  };
  void give_back(Bucket* bucket, sqlite3* db, std::optional<Warmed> warmed = std::nullopt);

  void drop(const std::string& path);

  // Waits for its turn, then up to `wait` for every handle on loan to come
  // back: whether they did.
  bool fence(const std::string& path, std::chrono::milliseconds wait);

  void unfence(const std::string& path);

  WriteGate* gate_of(const std::string& path);
  int log_frames_of(const std::string& path);

  // A handle being warmed counts as idle: any lease may have it.
  std::size_t idle_count(const std::string& path);

  std::uint64_t warmups_of(const std::string& path);

  // Until none of the idle handles of the path that are kept warm waits for
  // a warm-up, for at most `wait`.
  bool wait_for_warmups(const std::string& path, std::chrono::milliseconds wait);

  std::size_t idle_cache_bytes(const std::string& path);

  // Whether `db`, at the end of a bulk unit, is (now) the bucket's one
  // handle to keep the bulk cache.
  bool keep_bulk_cache(const std::string& path, sqlite3* db);

  // Frees the page cache of every idle handle and gives the bulk handles
  // the ordinary cache size again; a handle on loan is left alone.
  void release_idle_memory();

  // Until the background checkpoint of `path` (running or asked for) is
  // over, for at most `wait`.
  void wait_for_checkpoint(const std::string& path, std::chrono::milliseconds wait);

  // A warm-up under way gives way at its next page read and the thread is
  // joined. At exit (`for_good`, like the checkpoints) none starts after;
  // else the next commit starts the thread again.
  void stop_warmups(bool for_good);
  // From the write-ahead hook, on the thread that committed.
  void note_commit(Bucket* bucket);

  void request_checkpoint(Bucket* bucket);

 private:
  // One of the pool's own threads, stopped by `stop` at exit (which waits
  // for it: the cryptography library's clean-up runs after), registered
  // once however often the thread is started.
  void start_thread(bool& started, pid_t& pid, std::thread& thread, const char* name, void (Pool::*run)(),
                    bool& exit_registered, void (*stop)());

  struct Idle {
    Bucket* bucket;
    sqlite3* db;
    Warmth warmth;
    std::uint64_t returned = 0;  // when a user handed it back (of `returns_`)
  };

  static bool is_warm(const Idle& entry) { return entry.warmth.warmed_at == entry.bucket->commits; }

  // The handle a lease gets: the bulk writer the bulk one, else the newest.
  // Background work the oldest of those past the kWarmedHandles newest
  // (those the searches' next leases take, kept warm for them) and the bulk
  // one, else none (a new one is opened). Everyone else the newest warm
  // one, else the newest cold one, and the bulk one only when no other is
  // idle.
  std::deque<Idle>::iterator pick_idle(Bucket* bucket, Lease kind);

  // The handle being warmed for the path, when it is still one of the
  // bucket's current ones. Under the pool's mutex.
  sqlite3* current_warming(const std::string& path);

  Bucket* bucket_for(const std::string& path);

  void take_idle_of(Bucket* bucket, std::vector<sqlite3*>& out);

  // The newest idle handle that missed a commit and may be warmed now, of
  // the kWarmedHandles a path's next leases take: at once when a search used
  // it since its last warm-up, else the newest only, once the path's writes
  // pause (writes in a row with no search between cost one warm-up, after
  // them).
  // Else idle_.end(), and in `wake` when a deferred one is due. Under the
  // pool's mutex.
  std::deque<Idle>::iterator next_to_warm(std::chrono::steady_clock::time_point now,
                                          std::optional<std::chrono::steady_clock::time_point>& wake);

  // One handle at a time, each handed back as soon as it is done (or a
  // lease wants it). The time spent is drawn from an allowance that grows by
  // a tenth of the time passing, up to kWarmupBurst: the warm-ups after a
  // lone write run at once, those of writes in a row take a tenth of a core.
  void run_warmups();

  // Folds the log into the database file while writers go on; PASSIVE never
  // waits for readers or the writer, so it costs them nothing.
  void run_checkpoints();

  // At exit the cryptography library's own clean-up runs next; a checkpoint
  // still encrypting pages then would crash the exit. Waits for the one in
  // progress and lets no other start.
  // A child forked from this process has no checkpoint thread: nothing to
  // wait for there.
  void stop_checkpoints();

  std::mutex mutex_;
  std::condition_variable changed_;  // a fence or a loan ended
  std::map<std::string, std::unique_ptr<Bucket>> buckets_;
  std::deque<Idle> idle_;  // by `returned`
  std::uint64_t returns_ = 0;
  std::condition_variable warm_cv_;  // a handle missed a commit, or the stop
  bool warmer_started_ = false;
  bool warm_stopping_ = false;  // while the thread is being stopped
  bool warm_exiting_ = false;   // the process is ending: no thread starts again
  bool warm_exit_registered_ = false;
  std::thread warmer_;
  pid_t warmer_pid_ = 0;

  std::mutex checkpoint_mutex_;
  std::condition_variable checkpoint_cv_;
  std::set<std::string> checkpoint_wanted_;
  bool checkpointer_started_ = false;
  bool checkpoint_exit_registered_ = false;
  std::thread checkpointer_;
  pid_t checkpointer_pid_ = 0;
  bool checkpointing_ = false;
  std::string checkpointing_path_;  // while checkpointing_
  bool stopping_ = false;
};

}  // namespace db::pooling
