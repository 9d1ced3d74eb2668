// The shared multi-thread async runtime: a pool of worker threads on which
// detached tasks run (the service-mode device-sync start, device sync, the
// retirement monitor, asynchronous desktop commands). Made on first use and
// kept until the process's stop (stop_shared_runtime); tasks are never
// cancelled by it.
#pragma once

#include <chrono>
#include <cstddef>

#include "common/asio.hpp"

namespace app {

boost::asio::any_io_executor shared_runtime();

// Ends the runtime: the tasks waiting are not run any more, the steps
// running now are waited for up to `limit`. Answers how many threads it
// goes on without (a step that hangs); they end with the process.
std::size_t stop_shared_runtime(std::chrono::milliseconds limit);

}  // namespace app
