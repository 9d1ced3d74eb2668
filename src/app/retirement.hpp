// Version retirement: whether the running version may still use its
// networked features (the AI tool connector, network access to it, device
// sync), and what follows when that changes.
//
// A build is supported for 365 days after its build time; a verified update
// manifest can end that sooner by blocking the running version or putting it
// below a minimum. The small persistent state lives in
// "<base>/VellumarkVault/update_state.json":
//   {
//     "last_seq": <u64, highest manifest edition accepted>,
//     "blocked": {"version": ..., "message": ..., "seq": ...} | null,
//     "expired_version": <version whose window ran out> | null
//   }
// pretty-printed with two spaces, no trailing newline, written only when the
// state changed, through a temporary file and a rename. A missing or
// unreadable file (not JSON, wrong types, a key given twice, an incomplete
// block) is the default state.
//
// Invariants: last_seq never decreases (an older edition is ignored, an equal
// one applied again); a block counts only for the version that recorded it;
// expired_version is set by the clock and never cleared, so a version that
// expired stays retired even if the clock goes back; expiry wins over a block.
//
// The answer is published in the process-wide retired-info slot, read by
// every networked feature before it starts. Evaluations are serialised by
// retirement::STATE_LOCK; the slot has its own mutex, taken only to copy or
// replace its content.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/update_manifest.hpp"
#include "common/app_handle.hpp"
#include "common/asio.hpp"
#include "common/json.hpp"

namespace retired {

struct RetiredInfo {
  std::string reason;   // "expired" or "blocked"
  std::string message;  // the sentence for the user
  bool operator==(const RetiredInfo&) const = default;
};

// A copy of the slot: a value while the running version is retired.
std::optional<RetiredInfo> info();

}  // namespace retired

namespace retirement {

inline constexpr std::int64_t kSupportWindowSeconds = 31'536'000;  // 365 days
inline constexpr std::int64_t kWarningStartSeconds = 23'328'000;   // 270 days

extern std::mutex STATE_LOCK;

struct Blocked {
  std::string version;
  std::string message;
  std::uint64_t seq = 0;
  bool operator==(const Blocked&) const = default;
};

struct State {
  std::uint64_t last_seq = 0;
  std::optional<Blocked> blocked;
  std::optional<std::string> expired_version;
  bool operator==(const State&) const = default;
};

struct Status {
  std::optional<retired::RetiredInfo> retired;
  std::string expires_on;  // "%Y-%m-%d" (UTC); empty when the build time is unknown
  std::int64_t days_left = 365;
  bool expiry_warning = false;
  // Whether the slot's content changed with this evaluation; not part of
  // the JSON form.
  bool changed = false;

  // {"retired": {"reason", "message"} | null, "expires_on", "days_left", "expiry_warning"}
  common::Json to_json() const;
};

// "<base>/VellumarkVault/update_state.json".
std::string state_path();

// Reads the state, applies the manifest record when one is given, applies
// the clock, writes the state when it changed and decides. `now` is Unix
// seconds. The slot is left alone (see update_flag).
Status evaluate(const std::string& path, std::int64_t build_timestamp, std::uint64_t now,
                const update_check::Checked* checked);

// Stores the status's decision in the slot; `changed` tells whether the
// slot's content differs from before (one side empty, or another reason or
// message).
Status update_flag(Status status);

// Evaluate from the clock alone, then update the slot.
Status refresh();

// Evaluate with a verified manifest, then update the slot.
Status apply_checked(const update_check::Checked& checked);

// The clock of refresh and apply_checked: Unix seconds, 0 before the epoch.
// Tests replace it; an empty function restores the system clock.
void set_clock(std::function<std::uint64_t()> now);

// What the monitor waits with, and the check it runs each cycle. Tests
// replace both; the defaults are an Asio timer and run_update_check.
struct MonitorDeps {
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
  std::function<boost::asio::awaitable<void>(common::AppHandle)> update_check;
};

inline constexpr std::chrono::seconds kMonitorFirstDelay{20};
inline constexpr std::chrono::seconds kMonitorInterval{21'600};

MonitorDeps default_monitor_deps();

// The monitor's loop: wait 20 s; then forever: refresh (enforcing a change),
// run the update check, wait 21,600 s counted from the end of the cycle.
boost::asio::awaitable<void> run_monitor(common::AppHandle app, MonitorDeps deps);

}  // namespace retirement

// Starts the retirement monitor on the shared async runtime and returns at
// once; the task runs until the process ends.
void spawn_retirement_monitor(common::AppHandle app);

// Makes the running system follow the slot as it is when this starts: while
// retired, the connector, network access and device sync go off and the
// connector-off notice takes the connector's port; otherwise network access
// returns to its setting and the connector starts again unless the user
// turned it off or no database is set. Ends with "retirement-changed".
// Failures of single steps are ignored; nothing is reported.
boost::asio::awaitable<void> enforce_retirement_change(common::AppHandle app);

// Desktop command body: refresh, enforce a change, return the status's JSON.
boost::asio::awaitable<common::Json> get_retirement_status(common::AppHandle app);
