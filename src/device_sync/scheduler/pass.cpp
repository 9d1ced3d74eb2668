/*
 * Runs one scheduled pass over every paired device: documents, then tasks, then records. Each
 * phase pulls from the device, records the outcome for the status, passes it through the repeat
 * filter and returns whether it succeeded. The pass joins these answers into one result, which
 * tells the scheduler whether everything went through. The phases do not depend on each other's
 * success, so one failing exchange holds back neither the others nor the next device.
 */
#include "device_sync/scheduler/pass.hpp"

#include "common/log.hpp"
#include "db/paired_devices.hpp"
#include "db/record_changes.hpp"
#include "device_sync/records_sync/records_sync_protocol.hpp"
#include "device_sync/scheduled_result.hpp"
#include "device_sync/service.hpp"
#include "device_sync/status/record.hpp"
#include "device_sync/sync/file_sync.hpp"
#include "device_sync/task_sync/task_sync_protocol.hpp"
#include "device_sync/trace.hpp"

namespace device_sync::scheduler {
namespace {

// False when the exchange fails as a whole and also when single files failed, so either one makes
// the pass count as failed.
bool documents_phase(const std::string& db_path, const std::string& root, const std::string& device_id) {
  auto outcome = sync::sync_with_device_inner(db_path, device_id, root);
  // Recorded before the outcome is examined, so the status receives failures as well as successes.
  status::record_documents(db_path, root, device_id, outcome);
  if (!outcome) {
    common::log_info("scheduled device-sync with {} skipped: {}", device_id, outcome.error());
    trace_scheduled_result("document sync", device_id, outcome.error());
    return false;
  }
  // The exchange worked, but failed files are still reported, as one summary text. With none
  // failed, nullopt clears the remembered failure, so the same error is reported again if it
  // returns later.
  trace_scheduled_result("document sync", device_id,
                         outcome->failed.empty() ? std::nullopt
                                                 : std::optional<std::string>(summarize_failed_files(outcome->failed)));
  // A pass that moved nothing writes no line; otherwise the log would grow with every pass and
  // device.
  if (!outcome->downloaded.empty() || !outcome->deleted.empty() || !outcome->conflicts.empty())
    common::log_info("scheduled device-sync with {}: {} downloaded, {} deleted, {} conflict(s)", device_id,
                     outcome->downloaded.size(), outcome->deleted.size(), outcome->conflicts.size());
  return outcome->failed.empty();
}

bool tasks_phase(const std::string& db_path, const std::string& root, const std::string& device_id) {
  auto outcome = task_sync::sync_tasks_with_device(db_path, root, device_id);
  status::record_tasks(db_path, root, device_id, outcome);
  if (!outcome) {
    common::log_info("scheduled task-sync with {} skipped: {}", device_id, outcome.error());
    trace_scheduled_result("task sync", device_id, outcome.error());
    return false;
  }
  // A success adds no entry itself; it makes the filter forget this device's last task failure.
  trace_scheduled_result("task sync", device_id, std::nullopt);
  const auto& s = *outcome;
  // Inserted, updated or deleted tasks or new outcomes bring a line; the conflict count is only
  // added to it.
  if (!s.tasks_inserted.empty() || !s.tasks_updated.empty() || !s.tasks_deleted.empty() || s.outcomes_inserted > 0)
    common::log_info(
        "scheduled task-sync with {}: {} inserted, {} updated, {} deleted, {} conflict(s), {} outcome(s) inserted",
        device_id, s.tasks_inserted.size(), s.tasks_updated.size(), s.tasks_deleted.size(), s.conflicts.size(),
        s.outcomes_inserted);
  return true;
}

// Follows the same steps as the tasks phase, with its own operation name, so the filter remembers
// records failures separately from task failures.
bool records_phase(const std::string& db_path, const std::string& root, const std::string& device_id) {
  auto outcome = records_sync::sync_records_with_device_inner(db_path, root, device_id);
  status::record_records(db_path, root, device_id, outcome);
  if (!outcome) {
    common::log_info("scheduled records-sync with {} skipped: {}", device_id, outcome.error());
    trace_scheduled_result("records sync", device_id, outcome.error());
    return false;
  }
  trace_scheduled_result("records sync", device_id, std::nullopt);
  const auto& s = *outcome;
  // The sum serves only as a test for any nonzero count, conflicts included.
  if (s.facts_inserted + s.facts_updated + s.facts_deleted + s.fact_conflicts + s.disputes_created +
          s.postings_inserted + s.postings_updated + s.postings_deleted + s.posting_conflicts +
          s.provenance_updated >
      0)
    common::log_info(
        "scheduled records-sync with {}: {} facts inserted, {} updated, {} deleted, {} conflict(s), {} dispute(s); "
        "{} postings inserted, {} updated, {} deleted, {} conflict(s); {} provenance updated",
        device_id, s.facts_inserted, s.facts_updated, s.facts_deleted, s.fact_conflicts, s.disputes_created,
        s.postings_inserted, s.postings_updated, s.postings_deleted, s.posting_conflicts, s.provenance_updated);
  return true;
}

}  // namespace

// Returns false when the device list cannot be read or any phase of any device failed. With no
// paired devices the loop body never runs and the result is true.
bool sync_all_paired_devices(const std::string& db_path) {
  auto root = primary_watch_root(db_path);
  if (!root) {
    common::log_error("scheduled device-sync: no primary watch root yet, skipping this pass: {}", root.error());
    return true;  // nothing to retry until a folder is chosen
  }
  auto devices = db::list_paired_device_ids(db_path);
  if (!devices) {
    common::log_error("scheduled device-sync: failed to list paired devices: {}", devices.error().display());
    // Unlike a missing folder, a failed database read counts as a failed pass.
    return false;
  }
  bool all_ok = true;
  for (const std::string& device_id : *devices) {
    // Every phase runs whatever the one before did.
    db::PeerChangesBeingApplied merging;
    // The guard declared above lives for one turn of the loop, so it covers all three phases of
    // this device and is created anew for the next.
    const bool documents = documents_phase(db_path, *root, device_id);
    const bool tasks = tasks_phase(db_path, *root, device_id);
    const bool records = records_phase(db_path, *root, device_id);
    // The phases have already run and been stored in variables, so the short-circuit of && cannot
    // skip one. With two devices where only the first one's tasks fail, the second still gets all
    // three phases and the pass returns false.
    all_ok = all_ok && documents && tasks && records;
  }
  return all_ok;
}

}  // namespace device_sync::scheduler
