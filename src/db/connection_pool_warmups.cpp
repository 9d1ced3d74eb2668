// When and which idle handles are warmed after a commit (the pool's
// invariants are in connection_pool_internal.hpp).
#include <unistd.h>

#include <algorithm>

#include "db/connection_pool_internal.hpp"
#include "db/read_warmup.hpp"

namespace db::pooling {

std::uint64_t Pool::warmups_of(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = buckets_.find(path);
  return found == buckets_.end() ? 0 : found->second->warmups;
}

// Applies the selection rule of next_to_warm without its timing: newest first, the bulk handle
// skipped before counting, at most kWarmedHandles looked at. A cold handle counts as waiting only
// if a search used it or it is the newest. The handle being warmed is not in idle_, hence the
// separate check of `warming`.
bool Pool::wait_for_warmups(const std::string& path, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  Bucket* bucket = bucket_for(path);
  return changed_.wait_for(lock, wait, [&] {
    if (bucket->warming) return false;
    std::size_t seen = 0;
    for (auto it = idle_.rbegin(); it != idle_.rend() && seen < kWarmedHandles; ++it) {
      if (it->bucket != bucket || it->db == bucket->bulk) continue;
      ++seen;
      if (!is_warm(*it) && (it->warmth.used || seen == 1)) return false;
    }
    return true;
  });
}

// The thread is moved out under the lock but joined without it, since run_warmups needs mutex_ to
// finish its handle and see warm_stopping_. A forked child has no such thread, so the pid check
// returns before the join.
void Pool::stop_warmups(bool for_good) {
  std::thread ending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (for_good) warm_exiting_ = true;
    if (!warmer_started_ || ::getpid() != warmer_pid_) return;
    warm_stopping_ = true;
    for (auto& [path, bucket] : buckets_) bucket->yield_warmup = true;
    ending = std::move(warmer_);
  }
  warm_cv_.notify_all();
  if (ending.joinable()) ending.join();
  std::lock_guard<std::mutex> lock(mutex_);
  warm_stopping_ = false;
  warmer_started_ = false;
}

void Pool::note_commit(Bucket* bucket) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Raising the count makes every idle handle of the bucket cold at once, as is_warm compares
    // for equality.
    ++bucket->commits;
    bucket->last_commit = std::chrono::steady_clock::now();
    if (!warmer_started_ && !warm_exiting_)
      start_thread(warmer_started_, warmer_pid_, warmer_, "ra-warm-reads", &Pool::run_warmups,
                   warm_exit_registered_, [] { instance().stop_warmups(true); });
  }
  warm_cv_.notify_one();
}

sqlite3* Pool::current_warming(const std::string& path) {
  const auto found = buckets_.find(path);
  if (found == buckets_.end() || !found->second->warming) return nullptr;
  Bucket* bucket = found->second.get();
  const auto loan = bucket->lent.find(bucket->warming);
  // A drop during the warm-up bumps the bucket's generation, so the handle no longer matches and
  // is not offered.
  return loan != bucket->lent.end() && loan->second.generation == bucket->generation ? bucket->warming : nullptr;
}

std::deque<Pool::Idle>::iterator Pool::next_to_warm(std::chrono::steady_clock::time_point now,
                                        std::optional<std::chrono::steady_clock::time_point>& wake) {
  std::unordered_map<const Bucket*, std::size_t> seen;
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    Bucket* bucket = it->bucket;
    // The bulk test comes first, so that handle takes none of the kWarmedHandles places; warm
    // handles do take one.
    if (it->db == bucket->bulk || ++seen[bucket] > kWarmedHandles) continue;
    if (bucket->fenced || bucket->warming || is_warm(*it)) continue;
    // A reverse iterator's base() points one element past it, so next() comes first to name the
    // same entry for erase.
    if (it->warmth.used) return std::next(it).base();
    // While no lease takes them, only the newest is kept warm: a search
    // that comes takes it, and the others would be warmed again at every
    // commit of a long run of writes for nothing.
    if (seen[bucket] > 1) continue;
    // Each commit moves this on: commits at 0, 15 and 30 ms give one warm-up, due at 50 ms.
    const auto due = bucket->last_commit + kWritesPause;
    if (due <= now) return std::next(it).base();
    if (!wake || due < *wake) wake = due;
  }
  return idle_.end();
}

void Pool::run_warmups() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex_);
  Clock::duration allowance = kWarmupBurst;
  Clock::time_point counted = Clock::now();
  for (;;) {
    if (warm_stopping_) return;
    const Clock::time_point now = Clock::now();
    allowance = std::min<Clock::duration>(kWarmupBurst, allowance + (now - counted) / kWarmupShare);
    counted = now;
    // A 30 ms warm-up on a full 20 ms allowance leaves -10 ms; the 30 ms that passed earn back 3,
    // so the wait is 70 ms. The extra 100 microseconds bring the allowance above zero.
    if (allowance <= Clock::duration::zero()) {
      warm_cv_.wait_until(lock, now - allowance * kWarmupShare + std::chrono::microseconds(100),
                          [this] { return warm_stopping_; });
      continue;
    }
    std::optional<Clock::time_point> wake;
    const auto next = next_to_warm(now, wake);
    if (next == idle_.end()) {
      if (wake)
        warm_cv_.wait_until(lock, *wake);
      else
        warm_cv_.wait(lock);
      continue;
    }
    const Idle entry = *next;
    idle_.erase(next);
    Bucket* bucket = entry.bucket;
    bucket->lent[entry.db] = Bucket::Loan{bucket->generation, entry.warmth};
    bucket->warming = entry.db;
    // The lock has been held since warm_stopping_ was tested, so this cannot wipe out a stop's
    // request.
    bucket->yield_warmup = false;
    // Taken before unlocking: if commit 8 lands during a warm-up begun at 7, the handle is marked
    // 7 and stays cold.
    const std::uint64_t target = bucket->commits;
    const std::int64_t changed_after = bucket->changes_caught_up;
    lock.unlock();
    const auto started = Clock::now();
    const Warmup warmup = warm_search_pages(entry.db, changed_after, bucket->yield_warmup);
    const auto took = Clock::now() - started;
    lock.lock();
    const bool yielded = bucket->yield_warmup.load();
    bucket->warming = nullptr;
    ++bucket->warmups;
    // One that failed on its own (a table unreadable, a key gone) is not
    // tried again before the next commit; one that gave way is.
    Warmth warmth = entry.warmth;
    if (warmup.finished || !yielded) warmth = Warmth{target, false};
    bucket->newest_change_seen = std::max(bucket->newest_change_seen, warmup.newest_change);
    lock.unlock();
    give_back(bucket, entry.db, Warmed{warmth, entry.returned});
    changed_.notify_all();  // a lease waiting for the handle
    lock.lock();
    allowance -= took;
  }
}

}  // namespace db::pooling
