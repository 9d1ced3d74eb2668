#include "app/async_runtime.hpp"

#include <algorithm>
#include <thread>

#include "common/cores.hpp"

namespace app {

namespace {

boost::asio::thread_pool& runtime_pool() {
  // Never destroyed: a task may still be posted while the process exits.
  static auto* pool = new boost::asio::thread_pool(std::max<std::size_t>(2, common::usable_cores()));
  return *pool;
}

}  // namespace

boost::asio::any_io_executor shared_runtime() { return runtime_pool().get_executor(); }

void stop_shared_runtime() {
  boost::asio::thread_pool& pool = runtime_pool();
  pool.stop();
  pool.join();
}

}  // namespace app
