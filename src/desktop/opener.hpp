// Hands a file, folder or link to the desktop's opener ("xdg-open" found on
// PATH), which starts the user's default application for it. The opener
// runs from an argument vector, never through a shell, with the item as its
// one argument; the caller passes absolute paths or https links, so the
// item never reads as an option. The wait for the opener is bounded: one
// still running after `wait` is left to finish on its own (and reaped) and
// counts as a success, so the event-loop thread is never held for long.
#pragma once

#include <chrono>
#include <string>

#include "common/result.hpp"

namespace desktop {

inline constexpr std::chrono::milliseconds kOpenerWait{5000};

// The error is the operating system's text for a failed start, or the
// opener's exit status ("the opener exited with status 4", "the opener was
// ended by signal 9").
common::Result<void, std::string> open_with_desktop(const std::string& item,
                                                    std::chrono::milliseconds wait = kOpenerWait);

}  // namespace desktop
