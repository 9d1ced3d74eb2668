#include "db/search_catch_up.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/cores.hpp"
#include "db/crypto.hpp"

namespace db {
namespace {

struct Job {
  CatchUpTarget target;
  std::string name;
  std::function<void(Connection&)> run;
};

// Set on the worker thread only: the stop it must watch.
thread_local const std::atomic<bool>* worker_stop = nullptr;

bool still_the_same_file(const CatchUpTarget& target) {
  struct stat st {};
  return ::stat(target.db_path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == target.device &&
         static_cast<std::uint64_t>(st.st_ino) == target.inode;
}

class Worker {
 public:
  static Worker& instance() {
    static Worker* worker = new Worker();  // never destroyed: its thread ends at exit (stop())
    return *worker;
  }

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
    queued_.push_back(std::move(job));
    if (running_) return;
    // The last run has returned (running_ was cleared as its final step).
    if (thread_.joinable()) thread_.join();
    stop_.store(false, std::memory_order_release);
    try {
      thread_ = std::thread([this] { run(); });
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
    if (current_) sqlite3_interrupt(current_);
    std::thread thread = std::move(thread_);
    lock.unlock();
    if (thread.joinable()) thread.join();
    lock.lock();
    // Jobs queued while it stopped, which found it still running, go too:
    // the searches that want them queue them again.
    queued_.clear();
    running_ = false;
    idle_.notify_all();
  }

  void wait_idle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return !running_ && queued_.empty(); });
  }

  CatchUpStats stats() {
    std::lock_guard lock(mu_);
    return stats_;
  }

  void set_hook(std::function<void()> hook) {
    std::lock_guard lock(hook_mu_);
    hook_ = std::move(hook);
  }

  bool checkpoint() {
    std::function<void()> hook;
    {
      std::lock_guard lock(hook_mu_);
      hook = hook_;
    }
    if (hook) hook();
    return stop_.load(std::memory_order_acquire);
  }

 private:
  Worker() : pid_(::getpid()) {
    std::atexit([] { instance().stop(); });
  }

  void run() {
    common::name_this_thread("ra-catch-up");
    worker_stop = &stop_;
    std::unique_lock lock(mu_);
    while (!queued_.empty() && !stop_.load(std::memory_order_acquire)) {
      Job job = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      run_one(job);
      lock.lock();
      ++stats_.jobs;
      if (stop_.load(std::memory_order_acquire)) ++stats_.stopped;
    }
    running_ = false;
    idle_.notify_all();
  }

  void run_one(Job& job) {
    if (checkpoint() || !still_the_same_file(job.target)) return;
    auto conn = connect(job.target.db_path);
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
  std::deque<Job> queued_;
  bool running_ = false;
  std::atomic<bool> stop_{false};
  sqlite3* current_ = nullptr;  // the running job's connection, for the stop to interrupt
  std::thread thread_;
  CatchUpStats stats_;
  std::mutex hook_mu_;
  std::function<void()> hook_;
};

}  // namespace

void catch_up_in_background(const CatchUpTarget& target, const std::string& name,
                            std::function<void(Connection& conn)> job) {
  Worker::instance().queue(Job{target, name, std::move(job)});
}

bool catch_up_stopping() { return worker_stop && Worker::instance().checkpoint(); }

void stop_search_catch_up() { Worker::instance().stop(); }

void wait_for_search_catch_up() { Worker::instance().wait_idle(); }

CatchUpStats search_catch_up_stats() { return Worker::instance().stats(); }

void set_catch_up_checkpoint_for_tests(std::function<void()> hook) { Worker::instance().set_hook(std::move(hook)); }

}  // namespace db
