/*
 * Turns the result of a sync phase into a small JSON record and stores it under the device and the
 * phase name. The three record_* functions share one path: error_record answers a failed phase,
 * otherwise base_record starts a record and the phase's counts are added. Error texts and file
 * entries pass through sanitize together with the root before they are stored.
 */
#include "device_sync/status/record.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "common/time_format.hpp"
#include "device_sync/status/sanitize.hpp"
#include "device_sync/status/store.hpp"

namespace device_sync::status {

using common::Json;

namespace {

// The error's record, or none for a result.
template <class T>
std::optional<Json> error_record(const common::Result<T, std::string>& result, const std::string& root) {
  // An empty return tells the caller that the result holds stats, which makes its later `*result`
  // valid.
  if (result) return std::nullopt;
  return base_record(false, sanitize(result.error(), common::utf8_lossy(root)));
}

}  // namespace

Json base_record(bool ok, const std::optional<std::string>& error) {
  Json record = Json::object();
  record["at"] = common::utc_zero_offset_now();
  record["ok"] = ok;
  // The key is present even without an error, so a reader finds null rather than a missing member.
  record["error"] = error ? Json(*error) : Json(nullptr);
  return record;
}

void record_documents(const std::string& db_path, const std::string& root, const std::string& device_id,
                      const common::Result<sync::SyncStats, std::string>& result) {
  auto record = error_record(result, root);
  if (!record) {
    const sync::SyncStats& stats = *result;
    // A documents phase can return a result and still be recorded as not ok: one failed file is
    // enough. Its `error` stays null then, and the details are in `failed`.
    record = base_record(stats.failed.empty(), std::nullopt);
    (*record)["downloaded"] = stats.downloaded.size();
    (*record)["deleted"] = stats.deleted.size();
    (*record)["unchanged"] = stats.unchanged;
    (*record)["conflicts"] = stats.conflicts.size();
    (*record)["failed_count"] = stats.failed.size();
    // Only the list is capped, not the count: 25 failed files give failed_count 25 and 20 entries,
    // which bounds the size of the stored record.
    Json failed = Json::array();
    const std::string root_text = common::utf8_lossy(root);
    for (std::size_t i = 0; i < std::min(stats.failed.size(), kMaxRecordedFailures); ++i)
      failed.push_back(sanitize(stats.failed[i], root_text));
    (*record)["failed"] = std::move(failed);
    // Files this side does not offer for their size: not an error of the
    // pass, but never silent either.
    (*record)["skipped_too_large_count"] = stats.skipped_too_large.size();
    // Capped like `failed`, with the full number in the count above. These files leave `ok` true,
    // so a reader looking for problems must check the count too.
    Json skipped = Json::array();
    for (std::size_t i = 0; i < std::min(stats.skipped_too_large.size(), kMaxRecordedFailures); ++i)
      skipped.push_back(sanitize(stats.skipped_too_large[i], root_text));
    (*record)["skipped_too_large"] = std::move(skipped);
    (*record)["size_limit"] = stats.size_limit;
  }
  store(db_path, device_id, "documents", *record);
}

void record_tasks(const std::string& db_path, const std::string& root, const std::string& device_id,
                  const common::Result<task_sync::TaskSyncStats, std::string>& result) {
  auto record = error_record(result, root);
  if (!record) {
    const task_sync::TaskSyncStats& stats = *result;
    // Tasks have no per-item failures here, so a result is always ok; conflicts are counted but do
    // not change that.
    record = base_record(true, std::nullopt);
    (*record)["inserted"] = stats.tasks_inserted.size();
    (*record)["updated"] = stats.tasks_updated.size();
    (*record)["deleted"] = stats.tasks_deleted.size();
    (*record)["conflicts"] = stats.conflicts.size();
    (*record)["skipped_untitled"] = stats.skipped_untitled;
    (*record)["folded_duplicate_occurrences"] = stats.folded_duplicate_occurrences;
  }
  store(db_path, device_id, "tasks", *record);
}

void record_records(const std::string& db_path, const std::string& root, const std::string& device_id,
                    const common::Result<records_sync::RecordsSyncStats, std::string>& result) {
  auto record = error_record(result, root);
  if (!record) {
    const records_sync::RecordsSyncStats& stats = *result;
    // Inserts, updates and deletes are summed: 2, 1 and 0 facts give facts_changed 3. Conflicts
    // are kept both as a total and split by kind.
    record = base_record(true, std::nullopt);
    (*record)["facts_changed"] = stats.facts_inserted + stats.facts_updated + stats.facts_deleted;
    (*record)["postings_changed"] = stats.postings_inserted + stats.postings_updated + stats.postings_deleted;
    (*record)["conflicts"] = stats.fact_conflicts + stats.posting_conflicts;
    (*record)["fact_conflicts"] = stats.fact_conflicts;
    (*record)["posting_conflicts"] = stats.posting_conflicts;
    (*record)["conflict_details"] = db::sync_diagnostics::to_json(stats.conflict_details);
  }
  store(db_path, device_id, "records", *record);
}

}  // namespace device_sync::status
