#include "db/search_spread.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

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
    static Helpers* helpers = new Helpers();  // its threads outlive static destruction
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
        std::thread([h = helper.get()] {
          for (;;) {
            h->wake.acquire();
            std::shared_ptr<SpreadJob> job = std::move(h->job);
            job->work();
            job.reset();
            h->idle.store(true, std::memory_order_release);
          }
        }).detach();
      } catch (const std::system_error&) {
        break;  // no more threads to be had: fewer helpers
      }
      helpers_.push_back(std::move(helper));
    }
  }

  const pid_t pid_;
  std::vector<std::unique_ptr<Helper>> helpers_;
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
