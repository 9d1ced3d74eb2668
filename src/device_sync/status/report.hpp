// The device-sync report for agents: the state of sync, one sentence that
// sums it up, every unrevoked paired device with its stored last runs, and
// which watched folder is synced. Members, in this order: state,
// enabled_in_settings, summary, any_problem, devices, revoked_devices,
// synced_root, unsynced_roots. Device ids show 8 characters, folders only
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
};

std::string summary_sentence(const std::string& state, std::size_t devices, bool any_problem,
                             bool enabled_in_settings);
common::Json assemble_report(const ReportInputs& inputs);

// The report of the database at `db_path`, or the display text of the
// storage error that stopped it. Start and stop of sync wait meanwhile.
common::Result<common::Json, std::string> report(const std::string& db_path);

}  // namespace device_sync::status
