#include "app/async_runtime.hpp"

#include <algorithm>
#include <thread>

namespace app {

boost::asio::any_io_executor shared_runtime() {
  // Never destroyed: detached tasks may still run while the process exits.
  static auto* pool = new boost::asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool->get_executor();
}

}  // namespace app
