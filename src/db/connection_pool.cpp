#include "db/connection_pool_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/cores.hpp"
#include "db/checkpoint.hpp"
#include "db/crypto.hpp"
#include "db/read_warmup.hpp"
#include "db/record_changes.hpp"
#include "db/search_catch_up.hpp"

namespace db::pooling {

namespace fs = std::filesystem;

FileIdentity identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return FileIdentity{true, st.st_dev, st.st_ino};
}

std::optional<std::string> pool_key(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return std::nullopt;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return path;
  return absolute.lexically_normal().string();
}

bool make_clean(sqlite3* db) {
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt; stmt = sqlite3_next_stmt(db, stmt))
    if (sqlite3_stmt_busy(stmt)) sqlite3_reset(stmt);
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  write_gate_check(db);
  if (sqlite3_get_autocommit(db) == 0) return false;
  if (sqlite3_db_name(db, 2) != nullptr) return false;  // something still attached
  // A statement still alive belongs to a caller who will finalize it later,
  // maybe while another thread has the handle: handles have no mutex of
  // their own, so that would corrupt it. Such a handle is closed instead;
  // it goes away with its last statement. The full-text index's own cached
  // statements are not a caller's and stay.
  if (has_live_statements(db)) return false;
  // A migration that failed between turning foreign keys off and on again
  // must not leave them off for the next user.
  // Asked first: the pragma would be parsed on every hand-back.
  int enforced = 1;
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, -1, &enforced);
  if (!enforced) sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  return true;
}

SqlResult<Connection> open_keyed(const std::string& path, const std::string& key) {
  TRY_ASSIGN(Connection conn, Connection::open(path));
  TRY(crypto::run_pragma(conn, "PRAGMA key = " + crypto::raw_key_literal(key)));
  TRY(crypto::run_pragma(conn, "PRAGMA busy_timeout = " + std::to_string(kWriteGateLongestWait.count())));
  watch_record_changes(conn.raw());
  return conn;
}

// Set while the thread's reads are work beside the searches.
thread_local bool reads_beside_searches = false;

SqlResult<Connection> Pool::lease(const std::string& path, const std::string& key, Lease kind) {
  const bool counted = kind != Lease::Background && !reads_beside_searches;
  Bucket* waiting = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting = bucket_for(path);
    changed_.wait(lock, [&] { return !waiting->fenced || waiting->fence_owner == std::this_thread::get_id(); });
    ++waiting->leasing;
  }
  // Every way out of this lease counts it done.
  struct Leased {
    Pool& pool;
    Bucket* bucket;
    ~Leased() {
      std::lock_guard<std::mutex> lock(pool.mutex_);
      --bucket->leasing;
      if (bucket->fenced) pool.changed_.notify_all();
    }
  };
  const Leased leased{*this, waiting};
  const FileIdentity identity = identity_of(path);
  std::vector<sqlite3*> stale;
  Bucket* bucket = nullptr;
  sqlite3* reused = nullptr;
  std::uint64_t generation = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    bucket = bucket_for(path);
    if (bucket->key != key || !(bucket->identity == identity)) {
      take_idle_of(bucket, stale);
      ++bucket->generation;
      bucket->key = key;
      bucket->identity = identity;
    }
    auto chosen = pick_idle(bucket, kind);
    // The handle being warmed is idle to a lease: taken rather than a new
    // one opened, and by a reader rather than a cold one (it has at least
    // part of the pages back, where any other must read them all again).
    // Background work opens one of its own instead: the warm-up is for
    // the searches.
    if (bucket->warming && kind != Lease::Background &&
        (chosen == idle_.end() || (kind == Lease::Reader && (chosen->db == bucket->bulk || !is_warm(*chosen))))) {
      sqlite3* const warmed = bucket->warming;
      bucket->yield_warmup = true;
      changed_.wait_for(lock, kTakeoverWait, [&] { return bucket->warming != warmed; });
      chosen = pick_idle(bucket, kind);
    }
    generation = bucket->generation;
    if (kind == Lease::Reader && counted) bucket->changes_caught_up = bucket->newest_change_seen;
    if (chosen != idle_.end()) {
      reused = chosen->db;
      bucket->lent[reused] =
          Bucket::Loan{generation, chosen->warmth, kind == Lease::Background, counted, chosen->returned};
      idle_.erase(chosen);
    }
  }
  for (sqlite3* db : stale) close_handle(db);
  if (reused) return Connection::lent(reused, bucket);

  TRY_ASSIGN(Connection fresh, open_keyed(path, key));
  sqlite3* db = fresh.raw();
  sqlite3_wal_hook(db, on_wal_commit, bucket);
  attach_write_gate(db, bucket->gate);
  // Closing a pooled handle (eviction, a drop) must not stall its caller
  // on a checkpoint, nor write to a file that is being set aside: the log
  // stays beside its database and is folded in by the checkpoint thread,
  // or replayed by the next open.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  fresh.release();  // the handle is in the pool's care now
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Opening created the file when it was missing: that is the file
    // the handle belongs to, not a replacement.
    if (bucket->generation == generation && !bucket->identity.exists) bucket->identity = identity_of(path);
    // Nothing cached yet, so nothing a commit can take away.
    bucket->lent[db] = Bucket::Loan{generation, Warmth{bucket->commits, counted}, kind == Lease::Background, counted};
  }
  return Connection::lent(db, bucket);
}

void Pool::give_back(Bucket* bucket, sqlite3* db, std::optional<Warmed> warmed) {
  const bool clean = make_clean(db);
  std::vector<sqlite3*> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto loan = bucket->lent.find(db);
    const bool current = loan != bucket->lent.end() && loan->second.generation == bucket->generation;
    // A handle that wrote keeps its cache through its own commit, but that
    // holds what the write read, not what searches read: it is warmed too.
    Warmth warmth = loan != bucket->lent.end() ? loan->second.warmth : Warmth{};
    const bool background = loan != bucket->lent.end() && loan->second.background;
    if (loan != bucket->lent.end() && loan->second.counted) warmth.used = true;
    if (warmed) warmth = warmed->warmth;
    // Background work leaves the handle where it was: the newest are the
    // searches' (kept warm, leased first).
    if (background && !warmed) warmed = Warmed{warmth, loan->second.returned};
    if (loan != bucket->lent.end()) bucket->lent.erase(loan);
    if (bucket->fenced) changed_.notify_all();
    std::size_t of_path = 0;
    for (const auto& entry : idle_) of_path += entry.bucket == bucket;
    if (!clean || !current || of_path >= kMaxIdlePerPath) {
      closing.push_back(db);
      if (bucket->bulk == db) bucket->bulk = nullptr;
    } else {
      // Oldest use first, as leases and evictions read it.
      const Idle entry{bucket, db, warmth, warmed ? warmed->returned : ++returns_};
      // Background work's handle goes back before those of its own age,
      // as it was: never up among the searches' newest.
      const auto by_age = [](std::uint64_t returned, const Idle& other) { return returned < other.returned; };
      const auto at = background ? std::partition_point(idle_.begin(), idle_.end(),
                                                        [&](const Idle& other) { return other.returned < entry.returned; })
                                 : std::upper_bound(idle_.begin(), idle_.end(), entry.returned, by_age);
      idle_.insert(at, entry);
      if (!is_warm(entry) && db != bucket->bulk) warm_cv_.notify_one();
      while (idle_.size() > kMaxIdleTotal) {
        closing.push_back(idle_.front().db);
        if (idle_.front().bucket->bulk == idle_.front().db) idle_.front().bucket->bulk = nullptr;
        idle_.pop_front();
      }
    }
  }
  for (sqlite3* handle : closing) close_handle(handle);
}

void Pool::drop(const std::string& path) {
  std::vector<sqlite3*> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = buckets_.find(path);
    if (found == buckets_.end()) return;
    take_idle_of(found->second.get(), closing);
    ++found->second->generation;
    found->second->yield_warmup = true;  // a handle being warmed is closed once back
  }
  for (sqlite3* db : closing) close_handle(db);
}

bool Pool::fence(const std::string& path, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  Bucket* bucket = bucket_for(path);
  changed_.wait(lock, [&] { return !bucket->fenced; });
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bucket->fenced = true;
  bucket->fence_owner = std::this_thread::get_id();
  bucket->yield_warmup = true;
  return changed_.wait_until(lock, deadline, [&] { return bucket->lent.empty() && bucket->leasing == 0; });
}

void Pool::unfence(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  Bucket* bucket = bucket_for(path);
  bucket->fenced = false;
  changed_.notify_all();
}

WriteGate* Pool::gate_of(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return bucket_for(path)->gate;
}

int Pool::log_frames_of(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return bucket_for(path)->log_frames.load(std::memory_order_relaxed);
}

std::size_t Pool::idle_count(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& entry : idle_) n += entry.bucket->path == path;
  if (current_warming(path)) ++n;
  return n;
}

std::size_t Pool::idle_cache_bytes(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t bytes = 0;
  std::vector<sqlite3*> handles;
  for (const auto& entry : idle_)
    if (entry.bucket->path == path) handles.push_back(entry.db);
  if (sqlite3* warmed = current_warming(path)) handles.push_back(warmed);
  for (sqlite3* db : handles) {
    int used = 0, highest = 0;
    if (sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0) == SQLITE_OK)
      bytes += static_cast<std::size_t>(used);
  }
  return bytes;
}

bool Pool::keep_bulk_cache(const std::string& path, sqlite3* db) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = buckets_.find(path);
  if (found == buckets_.end()) return false;  // a database the pool does not share
  Bucket* bucket = found->second.get();
  if (!bucket->lent.contains(db)) return false;
  if (!bucket->bulk) bucket->bulk = db;
  return bucket->bulk == db;
}

void Pool::release_idle_memory() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : idle_) {
    if (entry.bucket->bulk == entry.db) {
      sqlite3_exec(entry.db, kOrdinaryCacheSql, nullptr, nullptr, nullptr);
      entry.bucket->bulk = nullptr;
    }
    sqlite3_db_release_memory(entry.db);
  }
}

void Pool::wait_for_checkpoint(const std::string& path, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(checkpoint_mutex_);
  checkpoint_cv_.wait_for(lock, wait, [&] {
    return stopping_ || (checkpointing_path_ != path && !checkpoint_wanted_.contains(path));
  });
}

void Pool::request_checkpoint(Bucket* bucket) {
  {
    std::lock_guard<std::mutex> lock(checkpoint_mutex_);
    if (!checkpoint_wanted_.insert(bucket->path).second) return;
    if (stopping_) return;
    if (!checkpointer_started_)
      start_thread(checkpointer_started_, checkpointer_pid_, checkpointer_, "ra-checkpoint", &Pool::run_checkpoints,
                   checkpoint_exit_registered_, [] { instance().stop_checkpoints(); });
  }
  checkpoint_cv_.notify_one();
}

void Pool::start_thread(bool& started, pid_t& pid, std::thread& thread, const char* name, void (Pool::*run)(),
                  bool& exit_registered, void (*stop)()) {
  started = true;
  pid = ::getpid();
  thread = std::thread([this, name, run] {
    common::name_this_thread(name);
    (this->*run)();
  });
  if (!std::exchange(exit_registered, true)) std::atexit(stop);
}

std::deque<Pool::Idle>::iterator Pool::pick_idle(Bucket* bucket, Lease kind) {
  if (kind == Lease::Background) {
    std::size_t of_bucket = 0;
    for (const Idle& entry : idle_) of_bucket += entry.bucket == bucket && entry.db != bucket->bulk;
    if (of_bucket <= kWarmedHandles) return idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
      if (it->bucket == bucket && it->db != bucket->bulk) return it;
    return idle_.end();
  }
  const bool bulk_writer = kind == Lease::BulkWriter;
  auto chosen = idle_.rend(), cold = idle_.rend(), bulk = idle_.rend();
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (it->bucket != bucket) continue;
    const bool is_bulk = it->db == bucket->bulk;
    if (bulk_writer) {
      if (chosen == idle_.rend() || is_bulk) chosen = it;
      if (is_bulk) break;
      continue;
    }
    if (is_bulk) {
      bulk = it;
    } else if (is_warm(*it)) {
      chosen = it;
      break;
    } else if (cold == idle_.rend()) {
      cold = it;
    }
  }
  if (chosen == idle_.rend()) chosen = cold != idle_.rend() ? cold : bulk;
  return chosen == idle_.rend() ? idle_.end() : std::next(chosen).base();
}

Bucket* Pool::bucket_for(const std::string& path) {
  auto& slot = buckets_[path];
  if (!slot) slot = std::make_unique<Bucket>(*this, path);
  return slot.get();
}

void Pool::take_idle_of(Bucket* bucket, std::vector<sqlite3*>& out) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (it->bucket == bucket) {
      if (bucket->bulk == it->db) bucket->bulk = nullptr;
      out.push_back(it->db);
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
}

void Pool::run_checkpoints() {
  for (;;) {
    std::string path;
    {
      std::unique_lock<std::mutex> lock(checkpoint_mutex_);
      checkpoint_cv_.wait(lock, [this] { return stopping_ || !checkpoint_wanted_.empty(); });
      if (stopping_) return;
      path = *checkpoint_wanted_.begin();
      checkpoint_wanted_.erase(checkpoint_wanted_.begin());
      checkpointing_ = true;
      checkpointing_path_ = path;
    }
    if (auto conn = lease_for(path, Lease::Background))
      checkpoint_handle(conn->raw(), SQLITE_CHECKPOINT_PASSIVE);
    {
      std::lock_guard<std::mutex> lock(checkpoint_mutex_);
      checkpointing_ = false;
      checkpointing_path_.clear();
    }
    checkpoint_cv_.notify_all();
  }
}

void Pool::stop_checkpoints() {
  if (::getpid() != checkpointer_pid_) return;
  std::unique_lock<std::mutex> lock(checkpoint_mutex_);
  stopping_ = true;
  checkpoint_cv_.notify_all();
  checkpoint_cv_.wait(lock, [this] { return !checkpointing_; });
  lock.unlock();
  if (checkpointer_.joinable()) checkpointer_.join();
}


void Bucket::give_back(sqlite3* db) noexcept { pool.give_back(this, db); }

// Called after each commit with the log's length in frames. Taking this hook
// also turns off SQLite's own checkpoint on commit.
int on_wal_commit(void* bucket, sqlite3*, const char*, int frames) {
  auto* b = static_cast<Bucket*>(bucket);
  b->log_frames.store(frames, std::memory_order_relaxed);
  b->pool.note_commit(b);
  note_database_committed();
  if (frames >= kCheckpointFrames) b->pool.request_checkpoint(b);
  return SQLITE_OK;
}

namespace {

// Starts writing the log's pages still held in memory to the disk, without
// waiting for them: waiting (and for the disk's own cache to be flushed)
// held the bulk writer about 10 ms a batch, a tenth of its time on short
// notes, for commits that promise no more than the order of their pages.
void start_writing_write_ahead_log(sqlite3* db) {
  const char* main_file = sqlite3_db_filename(db, "main");
  if (!main_file || !*main_file) return;
  const char* wal = sqlite3_filename_wal(main_file);
  if (!wal || !*wal) return;
  const int fd = ::open(wal, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
}

// The units of work open on this thread, innermost last: (pool key, handle).
thread_local std::vector<std::pair<std::string, sqlite3*>> open_units;

sqlite3* unit_handle(const std::string& key) {
  for (auto it = open_units.rbegin(); it != open_units.rend(); ++it)
    if (it->first == key) return it->second;
  return nullptr;
}

}  // namespace

SqlResult<Connection> lease_for(const std::string& db_path, Lease kind) {
  auto pooled = pool_key(db_path);
  if (pooled) {
    if (sqlite3* shared = unit_handle(*pooled)) return Connection::borrowed(shared);
  }
  // Read on every lease: the key's store may have changed since.
  TRY_ASSIGN(std::string key, crypto::get_or_create_db_key(db_path));
  if (!pooled) return open_keyed(db_path, key);
  return Pool::instance().lease(*pooled, key, kind);
}

}  // namespace db::pooling

namespace db {

using namespace pooling;

ReadsBesideSearches::ReadsBesideSearches() : previous_(std::exchange(pooling::reads_beside_searches, true)) {}
ReadsBesideSearches::~ReadsBesideSearches() { pooling::reads_beside_searches = previous_; }

SqlResult<Connection> lease_connection(const std::string& db_path) { return lease_for(db_path, Lease::Reader); }

SqlResult<Connection> lease_background_connection(const std::string& db_path) {
  return lease_for(db_path, Lease::Background);
}

void release_idle_connection_memory() { Pool::instance().release_idle_memory(); }

void drop_pooled_connections(const std::string& db_path) {
  if (auto pooled = pool_key(db_path)) Pool::instance().drop(*pooled);
}

ExclusiveAccess::~ExclusiveAccess() {
  if (!key_.empty()) Pool::instance().unfence(key_);
}

std::optional<ExclusiveAccess> ExclusiveAccess::acquire(const std::string& db_path, std::chrono::milliseconds wait) {
  auto pooled = pool_key(db_path);
  if (!pooled) return std::nullopt;
  const bool drained = Pool::instance().fence(*pooled, wait);
  return std::optional<ExclusiveAccess>(ExclusiveAccess(std::move(*pooled), drained));
}

std::size_t idle_pooled_connections(const std::string& db_path) {
  auto pooled = pool_key(db_path);
  return pooled ? Pool::instance().idle_count(*pooled) : 0;
}

std::size_t idle_connection_cache_bytes(const std::string& db_path) {
  auto pooled = pool_key(db_path);
  return pooled ? Pool::instance().idle_cache_bytes(*pooled) : 0;
}

void end_read_warmups() { Pool::instance().stop_warmups(false); }

std::uint64_t read_warmups(const std::string& db_path) {
  auto pooled = pool_key(db_path);
  return pooled ? Pool::instance().warmups_of(*pooled) : 0;
}

bool wait_for_read_warmups(const std::string& db_path, std::chrono::milliseconds wait) {
  auto pooled = pool_key(db_path);
  return !pooled || Pool::instance().wait_for_warmups(*pooled, wait);
}

void wait_for_background_checkpoint(const std::string& db_path, std::chrono::milliseconds wait) {
  if (auto pooled = pool_key(db_path)) Pool::instance().wait_for_checkpoint(*pooled, wait);
}

std::uintmax_t write_ahead_log_held_bytes(const std::string& db_path) {
  auto pooled = pool_key(db_path);
  if (!pooled) return 0;
  // A frame is one page (the database's default size: nothing sets another)
  // and its header.
  constexpr std::uintmax_t kFrameBytes = 4096 + 24;
  return static_cast<std::uintmax_t>(Pool::instance().log_frames_of(*pooled)) * kFrameBytes;
}

WriteGate* write_gate_for(const std::string& db_path) {
  auto pooled = pool_key(db_path);
  return pooled ? Pool::instance().gate_of(*pooled) : nullptr;
}

// ---- UnitOfWork ----

constexpr const char* kBulkWriteCacheSql = "PRAGMA cache_size = -49152";  // KiB
// Back to commits that wait for the disk. The cache of the path's bulk
// handle keeps its size: the next batch (the pool keeps that handle for
// bulk writers) finds the index's pages still there, where a cache cut back
// to the default would read and decrypt them again, and free and allocate
// again the memory of every page. Any other handle that served a batch
// (the bulk one was on loan) is cut back: each handle that ever wrote a
// batch kept its own 48 MB, and the writer, handed whichever handle came
// back last, went through several of them in one run.
constexpr const char* kEndBulkWriteSql = "PRAGMA synchronous = FULL";

DbResult<UnitOfWork> UnitOfWork::begin(const std::string& db_path, Durability durability) {
  std::string key = pool_key(db_path).value_or(db_path);
  const bool outermost = !unit_handle(key);
  auto conn =
      lease_for(db_path, outermost && durability == Durability::Rebuildable ? Lease::BulkWriter : Lease::Reader);
  if (!conn) return common::Err(connection_error(conn.error()));
  auto owned = std::make_unique<Connection>(std::move(conn).value());
  // Only outside a transaction can the setting change; an inner unit
  // commits with its outer one anyway.
  const bool relaxed = outermost && durability == Durability::Rebuildable &&
                       crypto::run_pragma(*owned, "PRAGMA synchronous = NORMAL").ok();
  // A batch of files is megabytes of new pages (a 200 ms batch of short
  // notes dirtied more than 16 MB): with a smaller cache they would spill
  // into the log mid-transaction and be read back (and decrypted) at the
  // next touch.
  if (relaxed) (void)crypto::run_pragma(*owned, kBulkWriteCacheSql);
  auto tx = Transaction::begin_immediate(*owned);
  if (!tx && relaxed) (void)owned->execute_batch(kEndBulkWriteSql);
  if (!tx) return common::Err(query_error(tx.error()));
  auto held = std::make_unique<Transaction>(std::move(tx).value());
  open_units.emplace_back(key, owned->raw());
  return UnitOfWork(std::move(owned), std::move(held), std::move(key), relaxed);
}

UnitOfWork::UnitOfWork(std::unique_ptr<Connection> conn, std::unique_ptr<Transaction> tx, std::string key,
                       bool relaxed)
    : conn_(std::move(conn)), tx_(std::move(tx)), key_(std::move(key)), relaxed_(relaxed) {}

UnitOfWork::UnitOfWork(UnitOfWork&& other) noexcept
    : conn_(std::move(other.conn_)),
      tx_(std::move(other.tx_)),
      key_(std::move(other.key_)),
      relaxed_(other.relaxed_) {
  other.key_.clear();
}

UnitOfWork::~UnitOfWork() { end(); }

void UnitOfWork::end() {
  if (key_.empty()) return;
  for (auto it = open_units.rbegin(); it != open_units.rend(); ++it) {
    if (it->first == key_ && it->second == conn_->raw()) {
      open_units.erase(std::next(it).base());
      break;
    }
  }
  const std::string key = std::move(key_);
  key_.clear();
  tx_.reset();  // rolls back when not committed
  // The handle goes back to users whose commits must reach the disk.
  if (relaxed_) {
    (void)conn_->execute_batch(kEndBulkWriteSql);
    if (!Pool::instance().keep_bulk_cache(key, conn_->raw())) (void)conn_->execute_batch(kOrdinaryCacheSql);
    // The commit left megabytes of the log unwritten to the disk; the next
    // full commit (an agent's, a note's) would wait for all of them under
    // its turn. Their writing starts now, with the turn already handed on.
    start_writing_write_ahead_log(conn_->raw());
  }
  conn_.reset();
}

DbResult<void> UnitOfWork::commit() {
  if (key_.empty() || !tx_) return common::Err(DbError::query("unit of work already finished"));
  if (!conn_->in_transaction()) {
    // A call inside ran a literal ROLLBACK: what came after it was written
    // on its own, and this unit can no longer stand for all of it.
    end();
    return common::Err(DbError::query("unit of work: its transaction was ended from inside"));
  }
  auto done = tx_->commit();
  end();
  if (!done) return common::Err(query_error(done.error()));
  return {};
}

}  // namespace db
