// Children started and not waited for (a program opened for the user, an
// agent's tool reopened) are reaped here once they end, so none is left a
// zombie: one thread looks at them a few times a second while any is
// left, and ends when none is. The thread is this module's own and is
// joined at exit (children still running then are left to the system).
// Thread-safe.
#pragma once

#include <sys/types.h>

namespace common {

void reap_when_done(pid_t pid);

// Stops looking and joins the thread; later calls start it again.
void stop_reaping();

}  // namespace common
