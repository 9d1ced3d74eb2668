// What makes the sync loop run a pass before its next tick: a paired device
// announcing that it changed, or the retry of a failed pass (5 s, then
// doubling up to the full-pass interval; a pass that succeeds resets it).
// Process-wide; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

namespace device_sync::scheduler {

inline constexpr std::chrono::seconds kFirstRetry{5};

// A paired device said it changed: the loop wakes at once.
void note_peer_change();
// Sleeps up to `longest`, less when a wake comes or a retry falls due.
void wait_for_wake(std::chrono::seconds longest);
// Wakes every sleeper without a wake to take: a loop then sees its stop.
void wake_to_stop();
// Whether a wake is pending (a peer change, or a retry now due); clears it.
bool take_wake();
// Records how a pass ended, for the retry.
void pass_finished(bool succeeded);

}  // namespace device_sync::scheduler
