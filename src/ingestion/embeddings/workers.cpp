#include "ingestion/embeddings/workers.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include "common/cores.hpp"

namespace embeddings {

// A job lives on its caller's stack. Helpers join it only while it is in
// open_ (under the mutex) and count themselves in `inside`; the caller takes
// it out of open_ and waits for `inside` to fall to zero before returning,
// so no helper touches a job that is gone.
struct Workers::Job {
  const std::function<void(std::size_t)>* body = nullptr;
  std::size_t tasks = 0;
  std::atomic<std::size_t> next{0};
  int seats = 0;  // guarded by the pool's mutex
  std::atomic<int> inside{0};
  std::mutex error_mutex;
  std::exception_ptr error;
};

namespace {

inline void cpu_relax() { __builtin_ia32_pause(); }

// A helper that has just finished a step keeps watching for the next one
// this long before it sleeps: the steps of one forward pass follow each
// other within microseconds, and waking a sleeping thread costs about as
// much as a small step.
constexpr auto kSpin = std::chrono::microseconds(200);

}  // namespace

Workers& Workers::shared() {
  static Workers w(common::usable_cores());
  return w;
}

Workers::Workers(std::size_t cores) : cores_(std::max<std::size_t>(1, cores)), limit_(cores_) {}

Workers::~Workers() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  helpers_.clear();  // joins
}

void Workers::set_thread_limit(std::size_t threads) { limit_.store(std::max<std::size_t>(1, threads)); }

void Workers::start_helpers() {
  std::call_once(started_, [this] {
    for (std::size_t i = 1; i < cores_; ++i) helpers_.emplace_back([this] { helper_loop(); });
  });
}

void Workers::work_on(Job& job) {
  for (std::size_t task; (task = job.next.fetch_add(1, std::memory_order_relaxed)) < job.tasks;) {
    try {
      (*job.body)(task);
    } catch (...) {
      std::lock_guard lock(job.error_mutex);
      if (!job.error) job.error = std::current_exception();
      job.next.store(job.tasks, std::memory_order_relaxed);
    }
  }
}

namespace {
thread_local int alone_depth = 0;
}  // namespace

Workers::Alone::Alone() { ++alone_depth; }
Workers::Alone::~Alone() { --alone_depth; }

void Workers::run(std::size_t tasks, const std::function<void(std::size_t)>& body) {
  if (tasks == 0) return;
  Job job;
  job.body = &body;
  job.tasks = tasks;
  long idle = static_cast<long>(cores_) - busy_.load();
  long seats = std::min({idle, static_cast<long>(tasks) - 1, static_cast<long>(limit_.load()) - 1,
                         static_cast<long>(cores_) - 1});
  if (alone_depth > 0) seats = 0;
  if (seats > 0) {
    start_helpers();
    {
      std::lock_guard lock(mutex_);
      job.seats = static_cast<int>(seats);
      open_.push_back(&job);
      open_seats_.fetch_add(job.seats);
    }
    if (seats == 1)
      wake_.notify_one();
    else
      wake_.notify_all();
  }
  work_on(job);
  if (seats > 0) {
    {
      std::lock_guard lock(mutex_);
      std::erase(open_, &job);
      open_seats_.fetch_sub(job.seats);
      job.seats = 0;
    }
    // The helpers still inside are finishing their last task.
    for (int spins = 0; job.inside.load(std::memory_order_acquire) != 0; ++spins) {
      if (spins < 4096)
        cpu_relax();
      else
        std::this_thread::yield();
    }
  }
  if (job.error) std::rethrow_exception(job.error);
}

void Workers::helper_loop() {
  for (;;) {
    const auto watch_until = std::chrono::steady_clock::now() + kSpin;
    while (open_seats_.load(std::memory_order_relaxed) <= 0 && std::chrono::steady_clock::now() < watch_until)
      for (int i = 0; i < 64; ++i) cpu_relax();
    Job* job = nullptr;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || open_seats_.load() > 0; });
      if (stop_) return;
      for (Job* candidate : open_)
        if (candidate->seats > 0) {
          job = candidate;
          break;
        }
      if (!job) continue;
      --job->seats;
      open_seats_.fetch_sub(1);
      job->inside.fetch_add(1);
      busy_.fetch_add(1);
    }
    work_on(*job);
    busy_.fetch_sub(1);
    job->inside.fetch_sub(1, std::memory_order_release);  // the job may be gone after this
  }
}

}  // namespace embeddings
