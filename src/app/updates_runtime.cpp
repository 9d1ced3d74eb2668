#include "app/updates_runtime.hpp"

namespace updates {

boost::asio::any_io_executor shared_executor() {
  static boost::asio::thread_pool pool(2);
  return pool.get_executor();
}

boost::asio::any_io_executor blocking_executor() {
  static boost::asio::thread_pool pool(2);
  return pool.get_executor();
}

}  // namespace updates
