// A process-wide single-instance lock: an abstract-namespace Unix stream
// socket bound to a name. Only one process can hold a name at a time; the
// kernel releases it when the holder ends, however it ends. The socket is
// close-on-exec, so child processes never inherit the lock.
#pragma once

#include <string>

#include "common/result.hpp"

namespace platform {

enum class InstanceLock {
  Acquired,       // this process holds the name until it ends
  HeldElsewhere,  // another process holds it
};

// Takes the lock named `name` (at most 107 bytes). The error text names the
// operating-system failure when the lock cannot be created at all.
common::Result<InstanceLock, std::string> acquire_instance_lock(const std::string& name);

}  // namespace platform
