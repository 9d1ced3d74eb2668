/*
 * Builds the JSON events of device sync and sends them through one process-wide handle. Each
 * emitter returns early while that handle is unset, then passes its payload to emit_to_windows,
 * which drops whatever exception the emission throws. The phase guard sits on top of
 * emit_progress: start() sends the opening event, and end(), reached from done() or the
 * destructor, sends the closing one once.
 */
#include "device_sync/trace.hpp"

#include <utility>

#include "common/json.hpp"
#include "common/time_format.hpp"
#include "mcp_server/debug_log.hpp"

namespace device_sync {

using common::Json;

TraceSink TRACE_SINK;

namespace {

void emit_to_windows(std::string_view event, const Json& payload) {
  const common::AppHandle* handle = TRACE_SINK.handle();
  if (!handle) return;
  // end() also runs from the guard's destructor, where an exception getting out would terminate
  // the process.
  try {
    handle->emit(event, payload);
  } catch (...) {
    // The sync goes on whatever the windows make of it.
  }
}

}  // namespace

void TraceSink::fill(const common::AppHandle& handle) {
  if (handle_.load(std::memory_order_acquire)) return;
  auto* fresh = new common::AppHandle(handle);  // lives as long as the process
  const common::AppHandle* empty = nullptr;
  // If two threads fill at once, one exchange wins and the other deletes its own copy. The release
  // half publishes the finished copy to the acquire load in handle().
  if (!handle_.compare_exchange_strong(empty, fresh, std::memory_order_acq_rel)) delete fresh;
}

void emit_progress(std::string_view role, std::string_view phase, std::string_view status, std::string_view device_id,
                   std::uint64_t done, std::uint64_t total) {
  if (!TRACE_SINK.handle()) return;
  Json payload = Json::object();
  payload["role"] = role;
  payload["phase"] = phase;
  payload["status"] = status;
  payload["device_id"] = device_id;
  payload["done"] = done;
  payload["total"] = total;
  emit_to_windows(kProgressEvent, payload);
}

void emit_data_changed(const std::vector<std::string>& areas, const std::string& summary) {
  if (!TRACE_SINK.handle()) return;
  Json payload = Json::object();
  payload["timestamp"] = common::local_offset_now();
  payload["tool"] = "device_sync";
  payload["summary"] = summary;
  payload["areas"] = areas;
  emit_to_windows("vault-data-changed", payload);
}

void trace_sync_failure(const std::string& operation, const std::string& device_id, const std::string& error) {
  if (!TRACE_SINK.handle()) return;
  const mcp_server::AgentLogPayload entry{common::local_offset_now(),
                                          "device-sync",
                                          "",
                                          "device_sync:" + operation,
                                          device_id,
                                          operation + " with " + device_id + " failed",
                                          error};
  emit_to_windows(mcp_server::kAgentLogEvent, entry.to_json());
}

// Five paths a to e give "5 file(s) skipped: a; b; c; and 2 more".
std::string summarize_failed_files(const std::vector<std::string>& paths) {
  std::string out = std::to_string(paths.size()) + " file(s) skipped: ";
  for (std::size_t i = 0; i < paths.size() && i < 3; ++i) {
    if (i > 0) out += "; ";
    out += paths[i];
  }
  if (paths.size() > 3) out += "; and " + std::to_string(paths.size() - 3) + " more";
  return out;
}

// Role and phase are kept as bare pointers, so they must outlive the guard; string literals do.
SyncActivity::SyncActivity(const char* role, const char* phase, std::string device_id)
    : role_(role), phase_(phase), device_id_(std::move(device_id)) {}

SyncActivity SyncActivity::start(const char* role, const char* phase, std::string device_id) {
  SyncActivity activity(role, phase, std::move(device_id));
  emit_progress(activity.role_, activity.phase_, "running", activity.device_id_, 0, 0);
  return activity;
}

SyncActivity::SyncActivity(SyncActivity&& other) noexcept
    : role_(other.role_),
      phase_(other.phase_),
      device_id_(std::move(other.device_id_)),
      succeeded_(other.succeeded_),
      open_(std::exchange(other.open_, false)) {}

SyncActivity::~SyncActivity() { end(); }

// Callable only on an rvalue, so callers write std::move(x).done() and show that the guard is
// spent. Its destructor still runs later and finds it closed.
void SyncActivity::done() && {
  succeeded_ = true;
  end();
}

void SyncActivity::end() {
  // Clears the flag and tests its old value in one step, which makes every call after the first do
  // nothing.
  if (!std::exchange(open_, false)) return;
  emit_progress(role_, phase_, succeeded_ ? "done" : "failed", device_id_, 0, 0);
  device_id_.clear();
  device_id_.shrink_to_fit();
}

}  // namespace device_sync
