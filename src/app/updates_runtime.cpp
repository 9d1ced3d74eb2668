#include "app/updates_runtime.hpp"

namespace updates {

boost::asio::any_io_executor blocking_executor() {
  static auto* pool = new boost::asio::thread_pool(2);
  return pool->get_executor();
}

}  // namespace updates
