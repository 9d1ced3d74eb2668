// The shared multi-thread async runtime: a pool of worker threads on which
// detached tasks run (the service-mode device-sync start, device sync, the
// retirement monitor, asynchronous desktop commands). Made on first use and
// kept until the process ends or stop_shared_runtime; tasks are never
// cancelled by it.
#pragma once

#include "common/asio.hpp"

namespace app {

boost::asio::any_io_executor shared_runtime();

// Ends the runtime's threads once the steps running now are done and joins
// them; the tasks waiting are not run any more. For the end of the process.
void stop_shared_runtime();

}  // namespace app
