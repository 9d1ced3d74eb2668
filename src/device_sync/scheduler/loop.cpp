/*
 * Runs the background half of device sync on two threads for each start. The loop thread sleeps,
 * checks that its start is still current, and runs a pass when woken or when the due rule says so.
 * The notifier thread polls the change count and announces each burst to the paired devices. The
 * due state is shared by the loops of successive starts and guarded by its mutex.
 */
#include "device_sync/scheduler/loop.hpp"

#include <algorithm>
#include <thread>

#include "common/log.hpp"
#include "db/record_changes.hpp"
#include "device_sync/scheduler/change_notice.hpp"
#include "device_sync/scheduler/local_change.hpp"
#include "device_sync/scheduler/pass.hpp"
#include "device_sync/scheduler/wake.hpp"
#include "device_sync/service.hpp"

namespace device_sync::scheduler {

std::atomic<std::int64_t> LAST_SYNC_ATTEMPT_AT{0};

bool take_due_pass(DueState& state, std::int64_t steady_now, std::int64_t wall_now, std::int64_t change) {
  std::lock_guard lock(state.mutex);
  bool due = !state.attempted || steady_now - state.attempt_steady >= kFullPassSeconds;
  // Compared for inequality, not order, so a stamp that went down with the clock still counts as a
  // new change.
  if (!due && change != state.change_at_attempt) {
    if (change != state.seen_change) {
      state.seen_change = change;
      state.seen_change_steady = steady_now;
    }
    // With a stamp of 1000 and a wall clock of 1004 the age is 4, not due; a tick later it is 19.
    // If the clock was set back to 500 instead, the first age is negative, but the 15 monotonic
    // seconds since the first sighting make it due.
    const std::int64_t age = std::max(wall_now - change, steady_now - state.seen_change_steady);
    due = age >= kChangeSettleSeconds;
  }
  if (!due) return false;
  state.attempted = true;
  state.attempt_steady = steady_now;
  state.change_at_attempt = change;
  return true;
}

namespace {

void mark_pass_started(DueState& state, std::int64_t steady_now, std::int64_t change) {
  std::lock_guard lock(state.mutex);
  state.attempted = true;
  state.attempt_steady = steady_now;
  state.change_at_attempt = change;
}

}  // namespace

void run_loop(const LoopDeps& deps, DueState& state) {
  for (;;) {
    deps.sleep(kTick);
    if (!deps.still_current()) return;
    const std::int64_t wall = deps.unix_seconds();
    // Asked first, since a wake overrides the rule; marking the start keeps the rule from running
    // another pass right after it.
    if (deps.woken && deps.woken())
      mark_pass_started(state, deps.steady_seconds(), deps.last_change());
    else if (!take_due_pass(state, deps.steady_seconds(), wall, deps.last_change()))
      continue;
    LAST_SYNC_ATTEMPT_AT.store(wall);
    deps.pass();
  }
}

namespace {

DueState& process_due_state() {
  static auto* state = new DueState();  // outlives every loop thread
  return *state;
}

std::int64_t whole_seconds(std::chrono::nanoseconds since) {
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// Sends a notice for each burst of local changes while the start is current.
void run_notifier(const std::string& db_path, const std::function<bool()>& still_current) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPoll = std::chrono::milliseconds(50);
  // Starts from the current count, so changes made before this thread began are not announced.
  std::uint64_t sent = LOCAL_CHANGE_COUNT.load();
  std::uint64_t seen = sent;
  Clock::time_point first_seen{}, last_seen{};
  while (still_current()) {
    std::this_thread::sleep_for(kPoll);
    const std::uint64_t now_count = LOCAL_CHANGE_COUNT.load();
    const auto now = Clock::now();
    if (now_count != seen) {
      // Set only when nothing is pending, so the longest wait runs from the first change of a
      // burst.
      if (seen == sent) first_seen = now;
      seen = now_count;
      last_seen = now;
    }
    if (seen == sent) continue;
    // Changes every 100 ms never leave 150 ms of quiet; the notice then goes out at the first poll
    // 300 ms or more after the first was seen.
    if (now - last_seen < kNoticeQuiet && now - first_seen < kNoticeLongest) continue;
    // Takes the count read above, not a fresh one, so a change arriving meanwhile opens the next
    // burst.
    sent = seen;
    announce_change(db_path);
  }
}

}  // namespace

void spawn(const std::string& db_path, std::uint64_t run_id) {
  db::set_record_change_listener(&note_local_change);
  LoopDeps deps;
  deps.sleep = [](std::chrono::seconds s) { wait_for_wake(s); };
  deps.woken = [] { return take_wake(); };
  deps.steady_seconds = [] { return whole_seconds(std::chrono::steady_clock::now().time_since_epoch()); };
  deps.unix_seconds = [] {
    return std::max<std::int64_t>(0, whole_seconds(std::chrono::system_clock::now().time_since_epoch()));
  };
  deps.last_change = [] { return LAST_LOCAL_CHANGE_AT.load(); };
  // A run_id of 0 is never current, so such a loop ends at its first tick.
  deps.still_current = [run_id] { return run_id != 0 && running_generation() == run_id; };
  deps.pass = [db_path] { pass_finished(sync_all_paired_devices(db_path)); };
  // Copies still_current before the next line moves deps away.
  sync_threads().start([db_path, still_current = deps.still_current] { run_notifier(db_path, still_current); });
  sync_threads().start([deps = std::move(deps)] { run_loop(deps, process_due_state()); });
}

common::OwnedThreads& sync_threads() {
  static auto* threads = new common::OwnedThreads();  // never destroyed: a notice may start during exit
  return *threads;
}

void end_sync_threads() {
  // Comes before the join: a sleeping loop could otherwise take up to its 15 s tick to notice,
  // longer than the 5 s allowed here.
  wake_to_stop();
  // A closed endpoint ends every call to a device; what still runs after
  // this is stuck elsewhere and is not waited for longer.
  if (const std::size_t left = sync_threads().stop_within(kSyncThreadsEndWithin); left > 0)
    common::log_error("{} device sync thread(s) still run {} s after sync was stopped; the stop goes on without them",
                      left, kSyncThreadsEndWithin.count());
}

}  // namespace device_sync::scheduler
