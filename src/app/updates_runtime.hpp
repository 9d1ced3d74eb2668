// The pool for blocking work to which the retirement enforcement hands its
// blocking steps (the connector's stop). Process-wide, started on first use,
// never destroyed: a step may still run while the process exits.
#pragma once

#include "common/asio.hpp"

namespace updates {

boost::asio::any_io_executor blocking_executor();

}  // namespace updates
