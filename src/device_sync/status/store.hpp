// The latest run of each phase with each device, kept in the app setting
// "device_sync_last_runs" as one compact JSON object:
//   {"<device id>": {"documents"|"tasks"|"records": <run record>, ...}, ...}
// devices and phases in the order they were first recorded; a new run of a
// phase replaces the old record in its place. Members are never removed.
// Thread-safe: every read-modify-write happens under STORE_LOCK.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace device_sync::status {

inline constexpr const char* kLastRunsKey = "device_sync_last_runs";

extern std::mutex STORE_LOCK;

// Puts one run record in place. A stored value that is missing, unreadable,
// not JSON or not an object is started afresh; a device member that is not
// an object keeps its value and the record is dropped; a failed write is
// dropped. Never fails its caller.
void store(const std::string& db_path, const std::string& device_id, const std::string& phase,
           const common::Json& record);

// The stored runs as an object; an empty object for a missing value or one
// that is not a JSON object.
common::Json parse_last_runs(const std::optional<std::string>& stored);

}  // namespace device_sync::status
