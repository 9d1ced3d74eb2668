/*
 * Lets a loop sleep until there is a reason to run a pass, and keeps the retry delay between
 * passes. One process-wide state behind one mutex holds the change flag, the retry time and the
 * stop count. A loop sleeps in wait_for_wake, asks take_wake whether a pass is due, and reports
 * the result to pass_finished, which sets or clears the retry.
 */
#include "device_sync/scheduler/wake.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "device_sync/scheduler/loop.hpp"

namespace device_sync::scheduler {

namespace {

using Clock = std::chrono::steady_clock;

struct WakeState {
  std::mutex mutex;
  std::condition_variable changed;
  bool peer_changed = false;
  std::optional<Clock::time_point> retry_at;
  std::chrono::seconds backoff = kFirstRetry;
  std::uint64_t stops = 0;  // how many times every sleeper was woken to see a stop
};

WakeState& state() {
  static auto* s = new WakeState();  // outlives every loop thread
  return *s;
}

bool due_locked(WakeState& s) { return s.peer_changed || (s.retry_at && Clock::now() >= *s.retry_at); }

}  // namespace

void note_peer_change() {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.peer_changed = true;
  }
  s.changed.notify_all();
}

void wait_for_wake(std::chrono::seconds longest) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  auto until = Clock::now() + longest;
  if (s.retry_at) until = std::min(until, *s.retry_at);
  // Counted rather than flagged: each sleeper compares with its own snapshot, so nobody has to
  // clear a stop before the others have seen it.
  const std::uint64_t stops = s.stops;
  s.changed.wait_until(lock, until, [&] { return due_locked(s) || s.stops != stops; });
}

void wake_to_stop() {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    ++s.stops;
  }
  s.changed.notify_all();
}

bool take_wake() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!due_locked(s)) return false;
  s.peer_changed = false;
  s.retry_at.reset();
  return true;
}

void pass_finished(bool succeeded) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (succeeded) {
    s.backoff = kFirstRetry;
    s.retry_at.reset();
    return;
  }
  s.retry_at = Clock::now() + s.backoff;
  // Failures in a row wait 5, 10, 20 s and so on, capped at kFullPassSeconds.
  s.backoff = std::min<std::chrono::seconds>(s.backoff * 2, std::chrono::seconds(kFullPassSeconds));
}

}  // namespace device_sync::scheduler
