#include "app/async_runtime.hpp"

#include <algorithm>

#include "common/cores.hpp"
#include "common/task_pool.hpp"

namespace app {

namespace {

common::ProcessTaskPool& runtime_pool() {
  // Never destroyed: a task may still be posted while the process exits.
  static auto* pool = new common::ProcessTaskPool(
      "shared-runtime", [] { return std::max<std::size_t>(2, common::usable_cores()); });
  return *pool;
}

}  // namespace

boost::asio::any_io_executor shared_runtime() { return runtime_pool().get().executor(); }

std::size_t stop_shared_runtime(std::chrono::milliseconds limit) { return runtime_pool().stop_within(limit); }

}  // namespace app
