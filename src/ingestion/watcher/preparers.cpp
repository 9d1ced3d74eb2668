#include "ingestion/watcher/preparers.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/cores.hpp"
#include "common/log.hpp"
#include "common/owned_threads.hpp"
#include "db/connection_pool.hpp"
#include "ingestion/watcher/ingest_file.hpp"

namespace ingestion {

namespace {

constexpr auto kIdle = std::chrono::seconds(5);
// Tasks waiting per thread before a walk waits to queue more, and below
// which it is woken to queue them: a walk wakes once per many files taken,
// not once per file (on a busy core each wake waits for its turn).
constexpr std::size_t kWaitingPerThread = 16;
constexpr std::size_t kRefillBelowPerThread = 8;

struct Pool {
  std::mutex mutex;
  std::condition_variable work;  // a task came
  std::condition_variable room;  // a task was taken
  std::deque<PreparationTask> tasks;
  std::size_t threads = 0, idle = 0;
  bool ending = false;  // idle threads end now, not after kIdle
  bool stopped = false;  // the process is stopping: nothing more is prepared
  common::OwnedThreads owned;
};

Pool& pool() {
  static auto* p = new Pool();  // never destroyed: a file may still be posted during exit
  return *p;
}

void run_guarded(PreparationTask& task) {
  try {
    task();
  } catch (const std::exception& e) {
    common::log_error("Preparing a file failed: {}", e.what());
  } catch (...) {
    common::log_error("Preparing a file failed");
  }
}

void thread_body() {
  // Preparing holds no lock anyone waits on; the writer and the agents do.
  common::lower_this_threads_priority();
  common::name_this_thread("ra-prepare");
  const db::ReadsBesideSearches not_searches;
  Pool& p = pool();
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    ++p.idle;
    const bool got = p.work.wait_for(lock, kIdle, [&] { return p.ending || !p.tasks.empty(); });
    --p.idle;
    if (!got || p.tasks.empty()) break;
    PreparationTask task = std::move(p.tasks.front());
    p.tasks.pop_front();
    if (p.tasks.size() <= kRefillBelowPerThread * p.threads) p.room.notify_all();
    lock.unlock();
    run_guarded(task);
    task = nullptr;  // what it captured goes off the lock
    lock.lock();
  }
  --p.threads;
}

// Under the pool's lock: a thread more when tasks wait for one and the
// cores allow it. False when none could be started.
bool add_thread_if_wanted(Pool& p) {
  if (p.idle >= p.tasks.size() || p.threads >= preparation_slot_count()) return true;
  try {
    p.owned.start(thread_body);
    ++p.threads;
    return true;
  } catch (const std::system_error& e) {
    common::log_error("Cannot start a thread to prepare files: {}", e.what());
    return false;
  }
}

}  // namespace

void post_preparation(PreparationTask task) {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.stopped) return;  // the task goes with this call
  p.tasks.push_back(std::move(task));
  // Without any thread the task waits for the next post to start one.
  (void)add_thread_if_wanted(p);
  p.work.notify_one();
}

namespace {

bool has_room(const Pool& p) { return p.stopped || p.threads == 0 || p.tasks.size() < kWaitingPerThread * p.threads; }

// Under the pool's lock, once there is room.
void queue_when_room(Pool& p, std::unique_lock<std::mutex>& lock, PreparationTask task) {
  if (p.stopped) return;
  p.tasks.push_back(std::move(task));
  if (!add_thread_if_wanted(p) && p.threads == 0) {
    PreparationTask own = std::move(p.tasks.back());
    p.tasks.pop_back();
    lock.unlock();
    run_guarded(own);
    return;
  }
  p.work.notify_one();
}

}  // namespace

void post_preparation_when_room(PreparationTask task) {
  Pool& p = pool();
  std::unique_lock<std::mutex> lock(p.mutex);
  p.room.wait(lock, [&] { return has_room(p); });
  queue_when_room(p, lock, std::move(task));
}

bool try_post_preparation(PreparationTask& task) {
  Pool& p = pool();
  std::unique_lock<std::mutex> lock(p.mutex);
  if (!has_room(p)) return false;
  queue_when_room(p, lock, std::move(task));
  return true;
}

void end_preparing_threads() {
  Pool& p = pool();
  p.owned.stop_waiters(p.mutex, p.ending, p.work);
}

std::size_t stop_preparing(std::chrono::milliseconds limit) {
  Pool& p = pool();
  std::deque<PreparationTask> dropped;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.stopped = true;
    p.ending = true;
    dropped.swap(p.tasks);
    p.work.notify_all();
    p.room.notify_all();
  }
  dropped.clear();  // what they captured goes off the lock
  return p.owned.stop_within(limit);
}

bool preparing_any() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return !p.tasks.empty() || p.idle < p.threads;
}

std::size_t preparing_threads() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.threads;
}

}  // namespace ingestion
