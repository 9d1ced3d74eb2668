#include "device_sync/sync_with_paired_device.hpp"

#include "common/log.hpp"
#include "db/record_changes.hpp"
#include "device_sync/records_sync/records_sync_protocol.hpp"
#include "device_sync/service.hpp"
#include "device_sync/status/record.hpp"
#include "device_sync/sync/file_sync.hpp"
#include "device_sync/task_sync/task_sync_protocol.hpp"
#include "device_sync/trace.hpp"

namespace device_sync {

using common::Json;

common::Result<Json, std::string> sync_with_paired_device(const std::string& db_path, const std::string& device_id) {
  // One root for all three phases, even if the setting changes meanwhile.
  TRY_ASSIGN(std::string root, primary_watch_root(db_path));
  db::PeerChangesBeingApplied merging;  // what arrives is the peer's change, not one to announce
  auto synced = sync::sync_with_device_inner(db_path, device_id, root);
  status::record_documents(db_path, root, device_id, synced);
  if (!synced) {
    trace_sync_failure("document sync", device_id, synced.error());
    return common::Err(std::move(synced).error());
  }
  if (!synced->failed.empty())
    trace_sync_failure("document sync", device_id, summarize_failed_files(synced->failed));
  Json result = sync::sync_stats_json(*synced);

  auto tasks = task_sync::sync_tasks_with_device(db_path, root, device_id);
  status::record_tasks(db_path, root, device_id, tasks);
  if (!tasks) {
    common::log_error("task-sync with {} failed (document sync above is unaffected): {}", device_id, tasks.error());
    trace_sync_failure("task sync", device_id, tasks.error());
    result["task_sync_error"] = tasks.error();
  } else {
    result["tasks_inserted"] = tasks->tasks_inserted.size();
    result["tasks_updated"] = tasks->tasks_updated.size();
    result["tasks_deleted"] = tasks->tasks_deleted.size();
    result["task_conflicts"] = tasks->conflicts;
    result["task_conflict_backups"] = tasks->conflict_backups;
    result["outcomes_inserted"] = tasks->outcomes_inserted;
  }

  auto records = records_sync::sync_records_with_device_inner(db_path, root, device_id);
  status::record_records(db_path, root, device_id, records);
  if (!records) {
    common::log_error("records-sync with {} failed (earlier sync passes unaffected): {}", device_id, records.error());
    trace_sync_failure("records sync", device_id, records.error());
    result["records_sync_error"] = records.error();
  } else {
    // The twelve members of the exchange's result, then the peer fact rows
    // refused as invalid, so the user learns of them.
    const Json members = records->to_json();  // kept alive for the loop: items() only refers to it
    for (const auto& [key, value] : members.items()) result[key] = value;
  }
  return result;
}

}  // namespace device_sync
