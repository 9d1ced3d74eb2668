/*
 * Decides whether a scheduled outcome is reported by comparing its signature with the one
 * remembered for that device and operation.
 */
#include "device_sync/scheduled_result.hpp"

#include "device_sync/trace.hpp"

namespace device_sync {

// Without the marker, find gives npos and the whole text is kept; "timeout [dialed x]" becomes
// "timeout".
std::string failure_signature(const std::string& error) { return error.substr(0, error.find(" [dialed")); }

bool RepeatFilter::admit(const std::string& operation, const std::string& device_id,
                         const std::optional<std::string>& error) {
  const auto key = std::make_pair(device_id, operation);
  if (!error) {
    last_.erase(key);
    return false;
  }
  std::string signature = failure_signature(*error);
  auto it = last_.find(key);
  if (it != last_.end() && it->second == signature) return false;
  last_[key] = std::move(signature);
  return true;
}

void trace_scheduled_result(const std::string& operation, const std::string& device_id,
                            const std::optional<std::string>& error) {
  static std::mutex mutex;
  static auto* filter = new RepeatFilter();  // lives as long as the process
  std::lock_guard lock(mutex);
  // Dereferencing error is valid here because admit returns true only when there is one.
  if (filter->admit(operation, device_id, error)) trace_sync_failure(operation, device_id, *error);
}

}  // namespace device_sync
