// The pool for blocking work to which the retirement enforcement hands its
// blocking steps (the connector's stop). Process-wide, started on first use,
// ended by the process's stop (stop_blocking_executor) and never destroyed:
// a step that hangs may still run while the process exits.
#pragma once

#include <chrono>
#include <cstddef>

#include "common/asio.hpp"

namespace updates {

boost::asio::any_io_executor blocking_executor();

// Drops the steps that wait and waits up to `limit` for those running: how
// many threads it goes on without. Steps handed over later never run.
std::size_t stop_blocking_executor(std::chrono::milliseconds limit);

}  // namespace updates
