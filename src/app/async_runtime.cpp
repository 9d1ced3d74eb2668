#include "app/async_runtime.hpp"

#include <algorithm>
#include <thread>

#include "common/cores.hpp"

namespace app {

boost::asio::any_io_executor shared_runtime() {
  // Never destroyed: detached tasks may still run while the process exits.
  static auto* pool = new boost::asio::thread_pool(std::max<std::size_t>(2, common::usable_cores()));
  return pool->get_executor();
}

}  // namespace app
