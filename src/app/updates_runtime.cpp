/*
 * Both functions go through one ProcessTaskPool, made on the first call to either and never
 * deleted, so no exit-time destructor touches it.
 */
#include "app/updates_runtime.hpp"

#include "common/task_pool.hpp"

namespace updates {

namespace {

common::ProcessTaskPool& pool() {
  static auto* made = new common::ProcessTaskPool("updates-block", [] { return std::size_t{2}; });
  return *made;
}

}  // namespace

boost::asio::any_io_executor blocking_executor() { return pool().get().executor(); }

std::size_t stop_blocking_executor(std::chrono::milliseconds limit) { return pool().stop_within(limit); }

}  // namespace updates
