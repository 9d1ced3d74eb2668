// What device sync tells the windows: "device-sync-progress" while a phase
// of a sync with one device runs, "vault-data-changed" when a phase changed
// local data, and "mcp-agent-log" (agent "device-sync") when a run failed.
//
// Everything here is fire-and-forget: nothing waits for the user interface,
// nothing reports an error, and an emission that fails is dropped. Until the
// application's set-up hook fills TRACE_SINK every operation returns at once.
// Any thread may call; the only shared thing is the read-only handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.hpp"

namespace device_sync {

inline constexpr std::string_view kProgressEvent = "device-sync-progress";

// The process-wide handle the events go through. Only the first fill
// counts; the handle is kept for the rest of the process, because protocol
// handlers may still emit while the process exits.
class TraceSink {
 public:
  void fill(const common::AppHandle& handle);
  // Nullptr while empty.
  const common::AppHandle* handle() const { return handle_.load(std::memory_order_acquire); }

 private:
  std::atomic<const common::AppHandle*> handle_{nullptr};
};

extern TraceSink TRACE_SINK;

// One "device-sync-progress" event: {role, phase, status, device_id, done, total}.
void emit_progress(std::string_view role, std::string_view phase, std::string_view status, std::string_view device_id,
                   std::uint64_t done, std::uint64_t total);

// One "vault-data-changed" event: {timestamp, tool "device_sync", summary, areas}.
void emit_data_changed(const std::vector<std::string>& areas, const std::string& summary);

// One "mcp-agent-log" entry for a failed operation ("document sync", "task
// sync", "records sync") with the device; the error text goes in whole.
void trace_sync_failure(const std::string& operation, const std::string& device_id, const std::string& error);

// "{n} file(s) skipped: a; b; c; and {n-3} more" (the tail only past three).
std::string summarize_failed_files(const std::vector<std::string>& paths);

// The guard of one phase of one sync with one device. Opening emits
// "running" (0, 0); its end emits exactly one closing event: "done" after
// done(), "failed" on any other way out (an early error return, or the task
// holding it being torn down). A moved-from guard emits nothing.
class SyncActivity {
 public:
  // role: "pull" or "serve"; phase: "documents", "tasks" or "records".
  static SyncActivity start(const char* role, const char* phase, std::string device_id);

  SyncActivity(SyncActivity&& other) noexcept;
  SyncActivity& operator=(SyncActivity&&) = delete;
  SyncActivity(const SyncActivity&) = delete;
  SyncActivity& operator=(const SyncActivity&) = delete;
  ~SyncActivity();

  // Marks the phase succeeded and ends it.
  void done() &&;

 private:
  SyncActivity(const char* role, const char* phase, std::string device_id);
  void end();

  const char* role_;
  const char* phase_;
  std::string device_id_;
  bool succeeded_ = false;
  bool open_ = true;
};

}  // namespace device_sync
