// The background loop that keeps every paired device in step while sync
// runs: every 15 s it checks whether a pass is due, and runs one when it is.
//
// Due rule, checked at each tick:
//   1. no pass has started yet in this process                  -> due
//   2. at least 300 s since the last pass started                -> due
//   3. a local change was recorded since the last pass started,
//      and it is at least 10 s old                               -> due
// Intervals are measured on the monotonic clock, so a wall clock set back
// (or one that reads before 1970) never stops passes. A change's age is the
// larger of its wall-clock age and the time since the loop first saw it, so
// a change stamped before the clock went back is still picked up. The next
// sleep starts when a pass ends, so the passes of one loop never overlap.
//
// Sooner than the rule: when a paired device announces a change, or a failed
// pass's retry falls due (scheduler/wake.hpp), the loop wakes within its tick
// and runs a pass at once; the 300 s count starts again from it. Beside the
// loop, a notifier tells the paired devices of each local change
// (scheduler/change_notice.hpp).
//
// Each loop belongs to the start of sync that spawned it and ends at its
// first tick after that running state left the slot, even if a newer start
// has filled the slot since: a stop and start within one tick leaves one loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/owned_threads.hpp"

namespace device_sync::scheduler {

inline constexpr std::chrono::seconds kTick{15};
inline constexpr std::int64_t kFullPassSeconds = 300;
inline constexpr std::int64_t kChangeSettleSeconds = 10;

// The Unix second at which the last scheduled pass started; 0 until then.
extern std::atomic<std::int64_t> LAST_SYNC_ATTEMPT_AT;

// What the due rule remembers between ticks; process-wide in the real loop,
// so a new loop after a restart follows the last pass of the old one.
struct DueState {
  std::mutex mutex;
  bool attempted = false;
  std::int64_t attempt_steady = 0;    // monotonic second of the last pass start
  std::int64_t change_at_attempt = 0; // the change stamp read at that start
  std::int64_t seen_change = 0;       // the last change stamp seen pending
  std::int64_t seen_change_steady = 0;
};

// Applies the rule; when due, marks the pass as started now.
bool take_due_pass(DueState& state, std::int64_t steady_now, std::int64_t wall_now, std::int64_t change);

struct LoopDeps {
  std::function<void(std::chrono::seconds)> sleep;
  std::function<std::int64_t()> steady_seconds;
  std::function<std::int64_t()> unix_seconds;  // 0 when the clock reads before 1970
  std::function<std::int64_t()> last_change;   // LAST_LOCAL_CHANGE_AT
  std::function<bool()> still_current;         // the running state it was started for is in the slot
  std::function<void()> pass;
  // Whether a pass is wanted now whatever the rule says (consumed); none:
  // only the rule decides.
  std::function<bool()> woken = {};
};

// Runs until still_current() is false at a tick.
void run_loop(const LoopDeps& deps, DueState& state);

// The loop with the system clocks, the running slot and a real pass over
// `db_path`, on a thread of sync_threads(), with the change notifier on
// another. `run_id` is the start's number (device_sync::running_generation()).
void spawn(const std::string& db_path, std::uint64_t run_id);

// Every thread of device sync's running half (the loops, the notifiers,
// the change notices, the address learning), joined by end_sync_threads.
common::OwnedThreads& sync_threads();
// Wakes the loops to see that their start has left the slot and joins
// every thread of sync_threads() that ends within kSyncThreadsEndWithin;
// one that does not is named on the console and left to a later end.
// After the running state has left it.
inline constexpr std::chrono::seconds kSyncThreadsEndWithin{5};
void end_sync_threads();

}  // namespace device_sync::scheduler
