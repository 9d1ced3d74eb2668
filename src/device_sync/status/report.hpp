// The device-sync report for agents: the state of sync, one sentence that
// sums it up, every unrevoked paired device with its stored last runs, and
// which watched folder is synced. Members, in this order: state,
// enabled_in_settings, summary, any_problem, unrecorded_changes,
// too_large_files, devices, revoked_devices, synced_root, unsynced_roots.
// A problem is a failed run, a change of the vault not recorded for sync
// yet (the watcher retries it) or a file over the size limit. Device ids show 8 characters, folders only
// their last path component. It only reads; it never starts a sync.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace device_sync::status {

// What the report is made of, read while the running slot is held.
struct ReportInputs {
  std::string state;  // "retired", "on" or "off"
  bool enabled_in_settings = false;
  common::Json last_runs = common::Json::object();
  std::vector<common::Json> paired_devices;  // db::list_paired_devices rows
  std::vector<common::Json> watch_roots;     // db::list_watch_roots rows, oldest first
  std::optional<std::string> sync_root;
  std::size_t unrecorded_changes = 0;  // the watcher's manifest changes waiting for a retry
  std::size_t too_large_files = 0;     // files over the size limit, left out of sync
};

struct Problems {
  bool failed_run = false;
  std::size_t unrecorded_changes = 0;
  std::size_t too_large_files = 0;
  bool any() const { return failed_run || unrecorded_changes > 0 || too_large_files > 0; }
};

std::string summary_sentence(const std::string& state, std::size_t devices, const Problems& problems,
                             bool enabled_in_settings);
common::Json assemble_report(const ReportInputs& inputs);

// The report of the database at `db_path`, or the display text of the
// storage error that stopped it. Start and stop of sync wait meanwhile.
common::Result<common::Json, std::string> report(const std::string& db_path);

}  // namespace device_sync::status
