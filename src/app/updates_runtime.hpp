// The async runtime on which the retirement monitor and the update and
// retirement commands run, and the pool for blocking work they hand blocking
// steps to. Both are process-wide thread pools started on first use and
// joined when the process ends.
#pragma once

#include "common/asio.hpp"

namespace updates {

boost::asio::any_io_executor shared_executor();
boost::asio::any_io_executor blocking_executor();

}  // namespace updates
