#include "db/search_spread.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

#include "common/cores.hpp"

namespace db {

// One spread: the next task to take and the tasks not yet finished. Shared
// with the helpers it was handed to, so that one waking after the last task
// is taken only finds nothing to do.
struct SpreadJob {
  std::function<void(std::size_t)> run;
  std::size_t tasks;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> remaining;
  std::mutex failure_mutex;
  std::exception_ptr failure;

  SpreadJob(std::function<void(std::size_t)> fn, std::size_t count) : run(std::move(fn)), tasks(count), remaining(count) {}

  void work() {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < tasks;) {
      try {
        run(i);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
      if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) remaining.notify_all();
    }
  }
};

namespace {

struct Helper {
  std::atomic<bool> idle{true};
  std::binary_semaphore wake{0};
  std::shared_ptr<SpreadJob> job;  // set by the claimer before `wake`
};

class Helpers {
 public:
  static Helpers& instance() {
    static Helpers* helpers = new Helpers();  // never destroyed: its threads end at exit (stop())
    return *helpers;
  }

  // Hands `job` to idle helpers, at most `helpers` of them.
  void hand_out(const std::shared_ptr<SpreadJob>& job, std::size_t helpers) {
    if (::getpid() != pid_) return;
    std::size_t handed = 0;
    for (auto& helper : helpers_) {
      if (handed >= helpers) break;
      bool idle = true;
      if (!helper->idle.compare_exchange_strong(idle, false, std::memory_order_acq_rel)) continue;
      helper->job = job;
      helper->wake.release();
      ++handed;
    }
  }

 private:
  Helpers() : pid_(::getpid()) {
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned count = cores > 4 ? std::min(3u, cores / 4) : 0;
    for (unsigned i = 0; i < count; ++i) {
      auto helper = std::make_unique<Helper>();
      try {
        threads_.emplace_back([this, h = helper.get()] {
          common::name_this_thread("ra-spread");
          for (;;) {
            h->wake.acquire();
            if (stopping_.load(std::memory_order_acquire)) return;
            std::shared_ptr<SpreadJob> job = std::move(h->job);
            job->work();
            job.reset();
            h->idle.store(true, std::memory_order_release);
          }
        });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: fewer helpers
      }
      helpers_.push_back(std::move(helper));
    }
    if (!threads_.empty()) std::atexit([] { instance().stop(); });
  }

  // At exit: each helper ends after the job in hand and is joined. A
  // child forked from this process has none of these threads to join.
  void stop() {
    if (::getpid() != pid_) return;
    stopping_.store(true, std::memory_order_release);
    for (auto& helper : helpers_) helper->wake.release();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  const pid_t pid_;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<Helper>> helpers_;
  std::vector<std::thread> threads_;
};

}  // namespace

SpreadWork::SpreadWork(std::size_t tasks, std::function<void(std::size_t)> run, bool caller_busy) {
  if (tasks == 0) return;
  job_ = std::make_shared<SpreadJob>(std::move(run), tasks);
  Helpers::instance().hand_out(job_, caller_busy ? tasks : tasks - 1);
}

SpreadWork::~SpreadWork() {
  try {
    join();
  } catch (...) {  // NOLINT(bugprone-empty-catch): a failure no one asked for
  }
}

void SpreadWork::join() {
  if (!job_) return;
  std::shared_ptr<SpreadJob> job = std::move(job_);
  job->work();
  for (std::size_t left; (left = job->remaining.load(std::memory_order_acquire)) != 0;)
    job->remaining.wait(left, std::memory_order_acquire);
  if (job->failure) std::rethrow_exception(job->failure);
}

}  // namespace db
