// A pool of threads that run posted work (an Asio executor), owned by the
// one object that made it and stopped by it. Unlike a bare thread pool it
// can be stopped when a task hangs: stop_within() drops the work that waits,
// lets each thread finish the task it is in, waits no longer than it is told
// and reports how many threads it goes on without (their tasks still run;
// they end once those return, and a later stop joins them).
//
// Once stopped, work posted to the executor is never run, and `stopped()`
// says so, for callers that would wait for such work. The pool must outlive
// every thread still in a task: one a process keeps for its whole life is
// never destroyed (a hung task may still run while the process exits).
//
// Thread-safe: executor, stop_within, stopped and threads may be called
// from any thread; a stop from one of the pool's own threads does not wait
// for itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "common/owned_threads.hpp"

namespace common {

class TaskPool {
 public:
  // `name` is its threads' name (as `ps -L` shows it, 15 bytes at most).
  TaskPool(std::string name, std::size_t threads);
  // Stops and waits for every task, however long it takes.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  boost::asio::any_io_executor executor();

  // Ends the pool (see above): how many threads are still in a task after
  // `limit`. Later calls wait again for those.
  std::size_t stop_within(std::chrono::milliseconds limit);
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Threads started and not yet joined.
  std::size_t threads() const { return threads_.running(); }

 private:
  void run_until_stopped();

  const std::string name_;
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::atomic<bool> stopped_{false};
  OwnedThreads threads_;  // last: its threads use the members above
};

// A pool a process keeps for its whole life: made on first use, stopped by
// the process's stop, never destroyed. A stop before any use makes nothing;
// one made after the stop runs nothing.
class ProcessTaskPool {
 public:
  ProcessTaskPool(const char* name, std::size_t (*threads)()) : name_(name), threads_(threads) {}
  // For one that is not the process's own after all (a test's): the pool's
  // end waits for its tasks.
  ~ProcessTaskPool() { delete pool_.load(std::memory_order_acquire); }
  ProcessTaskPool(const ProcessTaskPool&) = delete;
  ProcessTaskPool& operator=(const ProcessTaskPool&) = delete;
  TaskPool& get();
  // 0 when it was never made.
  std::size_t stop_within(std::chrono::milliseconds limit);

 private:
  const char* name_;
  std::size_t (*threads_)();
  std::once_flag made_;
  std::atomic<TaskPool*> pool_{nullptr};
  std::atomic<bool> stopping_{false};  // a pool made after the stop is made stopped
};

}  // namespace common
