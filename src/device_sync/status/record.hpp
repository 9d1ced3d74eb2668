// The run record of one phase of a sync with one device, as the status
// report shows it later. Members, in this order:
//   at     the UTC time of recording, "+00:00" form
//   ok     false for an error, and for documents with any failed file
//   error  null, or the sanitized error text
// then, for a result, the phase's counts:
//   documents  downloaded, deleted, unchanged, conflicts, failed_count,
//              failed (the first 20 entries, sanitized),
//              skipped_too_large_count, skipped_too_large (the first 20
//              keys of files over the size limit), size_limit (bytes)
//   tasks      inserted, updated, deleted, conflicts, skipped_untitled,
//              folded_duplicate_occurrences
//   records    facts_changed, postings_changed, conflicts, fact_conflicts,
//              posting_conflicts, conflict_details
// `root` is the vault folder the phase ran on, kept out of stored texts.
// The record_* functions store the record and never fail.
#pragma once

#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "device_sync/records_sync/records_sync_protocol.hpp"
#include "device_sync/sync/file_sync.hpp"
#include "device_sync/task_sync/task_sync_protocol.hpp"

namespace device_sync::status {

inline constexpr std::size_t kMaxRecordedFailures = 20;

common::Json base_record(bool ok, const std::optional<std::string>& error);

void record_documents(const std::string& db_path, const std::string& root, const std::string& device_id,
                      const common::Result<sync::SyncStats, std::string>& result);
void record_tasks(const std::string& db_path, const std::string& root, const std::string& device_id,
                  const common::Result<task_sync::TaskSyncStats, std::string>& result);
void record_records(const std::string& db_path, const std::string& root, const std::string& device_id,
                    const common::Result<records_sync::RecordsSyncStats, std::string>& result);

}  // namespace device_sync::status
