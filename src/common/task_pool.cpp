#include "common/task_pool.hpp"

#include "common/cores.hpp"

namespace common {

TaskPool::TaskPool(std::string name, std::size_t threads)
    : name_(std::move(name)), context_(static_cast<int>(threads)), work_(boost::asio::make_work_guard(context_)) {
  for (std::size_t index = 0; index < threads; ++index) threads_.start([this] { run_until_stopped(); });
}

TaskPool::~TaskPool() {
  (void)stop_within(std::chrono::milliseconds::zero());
  threads_.stop();
}

boost::asio::any_io_executor TaskPool::executor() { return context_.get_executor(); }

void TaskPool::run_until_stopped() {
  name_this_thread(name_.c_str());
  // A task that throws loses itself, not the thread: run() is entered again.
  while (!context_.stopped()) {
    try {
      context_.run();
    } catch (...) {
    }
  }
}

std::size_t TaskPool::stop_within(std::chrono::milliseconds limit) {
  stopped_.store(true, std::memory_order_release);
  // Each thread returns from run() once the task it is in returns; the
  // tasks that wait are not run any more.
  context_.stop();
  return threads_.stop_within(limit);
}

TaskPool& ProcessTaskPool::get() {
  std::call_once(made_, [this] { pool_.store(new TaskPool(name_, threads_()), std::memory_order_release); });
  TaskPool& pool = *pool_.load(std::memory_order_acquire);
  if (stopping_.load(std::memory_order_acquire) && !pool.stopped()) (void)pool.stop_within(std::chrono::milliseconds::zero());
  return pool;
}

std::size_t ProcessTaskPool::stop_within(std::chrono::milliseconds limit) {
  stopping_.store(true, std::memory_order_release);
  TaskPool* pool = pool_.load(std::memory_order_acquire);
  return pool ? pool->stop_within(limit) : 0;
}

}  // namespace common
