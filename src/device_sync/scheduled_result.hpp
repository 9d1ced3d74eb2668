// The repeat filter in front of the activity list for scheduled passes: a
// device that stays unreachable would otherwise add one entry per phase
// every few minutes. A failure is reported when its signature (the text
// before " [dialed", so changing addresses do not count as a new failure)
// differs from the last one reported for the same device and operation;
// a success forgets the last one. Thread-safe (one process-wide mutex, held
// while the entry is emitted).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace device_sync {

class RepeatFilter {
 public:
  // Whether this outcome is to be reported; no error never is.
  bool admit(const std::string& operation, const std::string& device_id, const std::optional<std::string>& error);

 private:
  std::map<std::pair<std::string, std::string>, std::string> last_;  // (device id, operation) -> signature
};

// The signature of a failure's text.
std::string failure_signature(const std::string& error);

// Filters the outcome through the process-wide filter and calls
// trace_sync_failure with the whole text when admitted.
void trace_scheduled_result(const std::string& operation, const std::string& device_id,
                            const std::optional<std::string>& error);

}  // namespace device_sync
