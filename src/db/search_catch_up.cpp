#include "db/search_catch_up.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/cores.hpp"
#include "common/owned_threads.hpp"
#include "db/connection_pool.hpp"

namespace db {
namespace {

struct Job {
  CatchUpTarget target;
  std::string name;
  std::function<void(Connection&)> run;
};

// Searches this recent keep the worker following the database, at each
// commit and at least this often.
constexpr std::chrono::milliseconds kFollowWindow{2000};
constexpr std::chrono::milliseconds kFollowEvery{25};
std::atomic<std::chrono::milliseconds::rep> follow_every{kFollowEvery.count()};  // tests lengthen it

// When a search last said so (the steady clock's count). Not the worker's:
// a search must not make the worker, whose stop at exit must come after
// every cache its jobs use has been made (those are never destroyed).
std::atomic<std::chrono::steady_clock::rep> last_search{0};

class Worker;
std::atomic<Worker*> made{nullptr};

std::mutex test_hook_mu;
std::function<void()> test_hook;  // tests only

// Set on the worker thread only: the stop it must watch.
thread_local const std::atomic<bool>* worker_stop = nullptr;

bool still_the_same_file(const CatchUpTarget& target) {
  struct stat st {};
  return ::stat(target.db_path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == target.device &&
         static_cast<std::uint64_t>(st.st_ino) == target.inode;
}

class Worker {
 public:
  // Made by the first job only, never destroyed: its thread ends at exit
  // (stop()). Its stop is registered then, after everything a job uses was
  // made (the connection pool and the crypto library by the search that
  // queued it; the caches are never destroyed), so that it runs before any
  // of that is taken down.
  static Worker& instance() {
    static Worker* worker = [] {
      auto* first = new Worker();
      made.store(first, std::memory_order_release);
      return first;
    }();
    return *worker;
  }
  // None before the first job.
  static Worker* existing() { return made.load(std::memory_order_acquire); }

  void queue(Job job) {
    if (::getpid() != pid_) return;
    std::unique_lock lock(mu_);
    auto same = [&](const Job& j) {
      return j.name == job.name && j.target.device == job.target.device && j.target.inode == job.target.inode;
    };
    if (auto at = std::find_if(queued_.begin(), queued_.end(), same); at != queued_.end()) {
      *at = std::move(job);
      return;
    }
    auto follower = std::find_if(followers_.begin(), followers_.end(), same);
    if (follower != followers_.end())
      *follower = job;
    else
      followers_.push_back(job);
    queued_.push_back(std::move(job));
    wake_.notify_all();
    if (running_) return;
    stop_.store(false, std::memory_order_release);
    try {
      // The last run's thread, ended on its own, is joined here.
      thread_.start([this] { run(); });
      running_ = true;
    } catch (const std::system_error&) {
      queued_.clear();  // no thread to be had: the searches keep answering from the database
    }
  }

  void stop() {
    if (::getpid() != pid_) return;
    std::unique_lock lock(mu_);
    queued_.clear();
    stop_.store(true, std::memory_order_release);
    wake_.notify_all();
    if (current_) sqlite3_interrupt(current_);
    lock.unlock();
    thread_.stop();
    lock.lock();
    // Jobs queued while it stopped, which found it still running, go too:
    // the searches that want them queue them again.
    queued_.clear();
    followers_.clear();
    running_ = false;
    busy_ = false;
    idle_.notify_all();
  }

  // A commit: the followers run now rather than at the next tick, so that
  // the next search finds the rows followed instead of following them on
  // its own thread.
  void poke() {
    if (::getpid() != pid_) return;
    std::lock_guard lock(mu_);
    if (!running_ || followers_.empty()) return;
    poked_ = true;
    wake_.notify_all();
  }

  void wait_idle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return !busy_ && queued_.empty(); });
  }


  CatchUpStats stats() {
    std::lock_guard lock(mu_);
    return stats_;
  }

  bool checkpoint() {
    std::function<void()> hook;
    {
      std::lock_guard lock(test_hook_mu);
      hook = test_hook;
    }
    if (hook) hook();
    return stop_.load(std::memory_order_acquire);
  }

 private:
  Worker() : pid_(::getpid()) {
    std::atexit([] { instance().stop(); });
  }

  bool searched_lately() const {
    const auto last = std::chrono::steady_clock::duration(last_search.load(std::memory_order_relaxed));
    return std::chrono::steady_clock::now().time_since_epoch() - last < kFollowWindow;
  }

  void run() {
    common::name_this_thread("ra-catch-up");
    worker_stop = &stop_;
    std::unique_lock lock(mu_);
    for (;;) {
      while (!queued_.empty() && !stop_.load(std::memory_order_acquire)) {
        Job job = std::move(queued_.front());
        queued_.pop_front();
        busy_ = true;
        lock.unlock();
        run_one(job);
        lock.lock();
        busy_ = false;
        ++stats_.jobs;
        if (stop_.load(std::memory_order_acquire)) ++stats_.stopped;
        if (queued_.empty()) idle_.notify_all();
      }
      // While searches keep coming, what they keep follows the database
      // between them, so that they find it current; once they stop, so
      // does the thread.
      if (stop_.load(std::memory_order_acquire) || followers_.empty() || !searched_lately()) break;
      wake_.wait_for(lock, std::chrono::milliseconds(follow_every.load(std::memory_order_relaxed)), [this] {
        return stop_.load(std::memory_order_acquire) || !queued_.empty() || poked_;
      });
      poked_ = false;
      if (stop_.load(std::memory_order_acquire)) break;
      if (queued_.empty()) queued_.assign(followers_.begin(), followers_.end());
    }
    followers_.clear();
    running_ = false;
    idle_.notify_all();
  }

  void run_one(Job& job) {
    if (checkpoint() || !still_the_same_file(job.target)) return;
    // Running every 25 ms while searches come, it must not take the warm
    // handle the next search would have found.
    auto conn = lease_background_connection(job.target.db_path);
    if (!conn) return;
    {
      std::lock_guard lock(mu_);
      if (stop_.load(std::memory_order_acquire)) return;
      current_ = conn->raw();
    }
    // Every job reads one state of the database, as a search does.
    if (conn->execute_cached("BEGIN")) {
      job.run(*conn);
      (void)conn->execute_cached("COMMIT");
    }
    std::lock_guard lock(mu_);
    current_ = nullptr;
  }

  const pid_t pid_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::condition_variable wake_;  // a job queued, or the stop
  std::deque<Job> queued_;
  std::vector<Job> followers_;  // the last job of each name, run again while searches come
  bool running_ = false;
  bool busy_ = false;  // a job in hand
  bool poked_ = false;  // a commit since the followers last ran
  std::atomic<bool> stop_{false};
  sqlite3* current_ = nullptr;  // the running job's connection, for the stop to interrupt
  common::OwnedThreads thread_;  // never destroyed (nor the worker): stopped at exit
  CatchUpStats stats_;
};

}  // namespace

void catch_up_in_background(const CatchUpTarget& target, const std::string& name,
                            std::function<void(Connection& conn)> job) {
  Worker::instance().queue(Job{target, name, std::move(job)});
}

bool catch_up_stopping() { return worker_stop && Worker::instance().checkpoint(); }

void stop_search_catch_up() {
  if (Worker* worker = Worker::existing()) worker->stop();
}

void note_database_committed() {
  if (Worker* worker = Worker::existing()) worker->poke();
}

void set_catch_up_follow_interval_for_tests(std::chrono::milliseconds every) {
  follow_every.store(every.count(), std::memory_order_relaxed);
}

void note_search_made() {
  last_search.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void wait_for_search_catch_up() {
  if (Worker* worker = Worker::existing()) worker->wait_idle();
}

CatchUpStats search_catch_up_stats() {
  Worker* worker = Worker::existing();
  return worker ? worker->stats() : CatchUpStats{};
}

void set_catch_up_checkpoint_for_tests(std::function<void()> hook) {
  std::lock_guard lock(test_hook_mu);
  test_hook = std::move(hook);
}

}  // namespace db
