/*
 * Merges one run record into the JSON of a single app setting; since the whole value is read,
 * changed and written back, one mutex spans all three steps.
 */
#include "device_sync/status/store.hpp"

#include "db/settings.hpp"

namespace device_sync::status {

std::mutex STORE_LOCK;

common::Json parse_last_runs(const std::optional<std::string>& stored) {
  if (!stored) return common::Json::object();
  // With exceptions off, malformed text gives a discarded value, which is no object and so becomes
  // the empty one.
  common::Json parsed = common::Json::parse(*stored, nullptr, false);
  return parsed.is_object() ? parsed : common::Json::object();
}

void store(const std::string& db_path, const std::string& device_id, const std::string& phase,
           const common::Json& record) {
  std::lock_guard lock(STORE_LOCK);
  auto stored = db::get_app_setting(db_path, kLastRunsKey);
  common::Json runs = parse_last_runs(stored ? *stored : std::nullopt);
  if (!runs.contains(device_id)) runs[device_id] = common::Json::object();
  common::Json& device = runs[device_id];
  if (!device.is_object()) return;
  device[phase] = record;
  (void)db::set_app_setting(db_path, kLastRunsKey, common::dump_compact(runs));
}

}  // namespace device_sync::status
