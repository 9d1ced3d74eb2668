// Running work on the main thread's GLib loop from any thread. The work is
// always queued, never run in the caller, even when the caller could take
// the loop's context for a moment.
#pragma once

#include <functional>

namespace desktop::shell {

void run_on_main_thread(std::function<void()> work);

}  // namespace desktop::shell
