/*
 * Gathers the stored state of device sync and shapes it into one JSON report. report() does the
 * reading, all of it while the running slot is held, and fills a ReportInputs; assemble_report
 * then works from those inputs alone, without touching the database. Along the way it collects the
 * problems of the unrevoked devices, which decide both the any_problem flag and the wording of
 * summary_sentence. The first storage error ends the reading and becomes the result.
 */
#include "device_sync/status/report.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/paired_devices.hpp"
#include "db/settings.hpp"
#include "db/watch_roots.hpp"
#include "device_sync/manifest/scanner.hpp"
#include "device_sync/service.hpp"
#include "device_sync/status/sanitize.hpp"
#include "device_sync/status/store.hpp"
#include "ingestion/watcher/retried_writes.hpp"

namespace device_sync::status {

using common::Json;

namespace {

// A missing key and a stored null look the same to callers, so a row without "revoked_at" counts
// as a paired device.
Json member_or_null(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? Json(nullptr) : *it;
}

// A run that failed, or that left files out for their size.
bool any_failed_run(const Json& runs) {
  // Stored runs are read leniently: a value of an unexpected shape is passed over and doesn't
  // count as a failure. A device that has never synced therefore has no problem.
  if (!runs.is_object()) return false;
  for (const auto& [phase, record] : runs.items()) {
    if (!record.is_object()) continue;
    auto ok = record.find("ok");
    if (ok != record.end() && ok->is_boolean() && !ok->get<bool>()) return true;
    // Checked apart from `ok`, because record_documents leaves `ok` true when files were only left
    // out for their size.
    auto too_large = record.find("skipped_too_large_count");
    if (too_large != record.end() && too_large->is_number_integer() && too_large->get<std::int64_t>() > 0)
      return true;
  }
  return false;
}

Json folder_entry(const Json& root, bool with_flags) {
  Json entry = Json::object();
  entry["label"] = member_or_null(root, "label");
  const Json path = member_or_null(root, "root_id");
  entry["folder"] = path.is_string() ? folder_name(path.get<std::string>()) : std::string();
  if (with_flags) {
    entry["enabled"] = member_or_null(root, "enabled");
    entry["missing"] = member_or_null(root, "missing");
  }
  return entry;
}

}  // namespace

std::string summary_sentence(const std::string& state, std::size_t devices, const Problems& problems,
                             bool enabled_in_settings) {
  // The order of the tests sets which fact wins: retired, then off, then no devices, then
  // problems. While sync is off or nothing is paired, the sentence leaves problems out, though the
  // report's any_problem and counts still carry them.
  if (state == "retired") return "Device sync is off because this version of the app has been retired.";
  if (state == "off") {
    if (enabled_in_settings) return "Device sync is switched on in settings but is not running right now.";
    if (devices == 0) return "Device sync is off and no devices are paired.";
    return fmt::format("Device sync is off ({} paired device(s)).", devices);
  }
  if (devices == 0) return "Device sync is on, but no device is paired yet.";
  if (!problems.any()) return fmt::format("Device sync is on with {} paired device(s); the last runs succeeded.", devices);
  // Each problem adds its own clause. With 2 devices and 3 unrecorded changes: "Device sync is on
  // with 2 paired device(s); 3 change(s) in the vault are not recorded for sync yet (retrying)."
  std::string sentence = fmt::format("Device sync is on with {} paired device(s)", devices);
  if (problems.unrecorded_changes > 0)
    sentence += fmt::format("; {} change(s) in the vault are not recorded for sync yet (retrying)",
                            problems.unrecorded_changes);
  if (problems.too_large_files > 0)
    sentence += fmt::format("; {} file(s) are over the size limit and are not synced", problems.too_large_files);
  if (problems.failed_run) sentence += "; the last run had problems (see last_runs)";
  return sentence + ".";
}

Json assemble_report(const ReportInputs& inputs) {
  Json devices = Json::array();
  std::uint64_t revoked = 0;
  Problems problems;
  problems.unrecorded_changes = inputs.unrecorded_changes;
  problems.too_large_files = inputs.too_large_files;
  for (const Json& row : inputs.paired_devices) {
    // Revoked devices are only counted. Leaving the loop here keeps an old failed run of theirs
    // from marking the whole report as a problem.
    if (!member_or_null(row, "revoked_at").is_null()) {
      ++revoked;
      continue;
    }
    const Json id = member_or_null(row, "device_id");
    Json runs = Json::object();
    if (id.is_string()) {
      // Runs are looked up by the full id; the shortened one below is for display and could match
      // more than one device.
      auto stored = inputs.last_runs.find(id.get<std::string>());
      if (stored != inputs.last_runs.end()) runs = *stored;
    }
    Json entry = Json::object();
    entry["device"] = id.is_string() ? std::string(common::first_chars(id.get<std::string>(), 8)) : std::string();
    for (const char* key : {"label", "paired_at", "last_seen_at", "last_synced_at"})
      entry[key] = member_or_null(row, key);
    // Must come before `runs` is moved into the entry below.
    entry["has_problem"] = any_failed_run(runs);
    problems.failed_run = problems.failed_run || entry["has_problem"].get<bool>();
    entry["last_runs"] = std::move(runs);
    devices.push_back(std::move(entry));
  }

  Json synced = nullptr;
  Json unsynced = Json::array();
  for (const Json& root : inputs.watch_roots) {
    const Json path = member_or_null(root, "root_id");
    // Only the first root matching the sync root becomes the synced one; once `synced` is set, the
    // rest are listed as unsynced. Without a sync root, all of them are.
    if (synced.is_null() && inputs.sync_root && path.is_string() &&
        db::is_same_root_path(path.get<std::string>(), *inputs.sync_root))
      synced = folder_entry(root, false);
    else
      unsynced.push_back(folder_entry(root, true));
  }

  Json out = Json::object();
  out["state"] = inputs.state;
  out["enabled_in_settings"] = inputs.enabled_in_settings;
  // Uses devices.size(), so it has to run before `devices` is moved into the report.
  out["summary"] = summary_sentence(inputs.state, devices.size(), problems, inputs.enabled_in_settings);
  out["any_problem"] = problems.any();
  out["unrecorded_changes"] = problems.unrecorded_changes;
  out["too_large_files"] = problems.too_large_files;
  out["devices"] = std::move(devices);
  out["revoked_devices"] = revoked;
  out["synced_root"] = std::move(synced);
  out["unsynced_roots"] = std::move(unsynced);
  return out;
}

common::Result<Json, std::string> report(const std::string& db_path) {
  // A placeholder, overwritten when the callback runs; with_running_slot_held calls it exactly
  // once before returning.
  common::Result<Json, std::string> out = common::Err(std::string());
  with_running_slot_held([&](bool running) {
    // The callback returns nothing, so this inner lambda gives each failed read an early return
    // whose error lands in `out`.
    out = [&]() -> common::Result<Json, std::string> {
      ReportInputs inputs;
      const bool retired = version_retired();
      auto enabled = db::get_device_sync_enabled(db_path);
      if (!enabled) return common::Err(enabled.error().display());
      inputs.enabled_in_settings = *enabled;
      // Retired outranks running: if the version is retired while sync still runs, the state is
      // "retired". `running` comes from the callback because is_running() would lock the slot
      // mutex this thread already holds.
      inputs.state = retired ? "retired" : running ? "on" : "off";
      auto stored = db::get_app_setting(db_path, kLastRunsKey);
      if (!stored) return common::Err(stored.error().display());
      inputs.last_runs = parse_last_runs(*stored);
      auto paired = db::list_paired_devices(db_path);
      if (!paired) return common::Err(paired.error().display());
      inputs.paired_devices = std::move(*paired);
      auto roots = db::list_watch_roots(db_path);
      if (!roots) return common::Err(roots.error().display());
      inputs.watch_roots = std::move(*roots);
      auto root = db::sync_root(db_path);
      if (!root) return common::Err(root.error().display());
      inputs.sync_root = std::move(*root);
      inputs.unrecorded_changes = ingestion::unrecorded_manifest_changes();
      inputs.too_large_files = manifest::skipped_too_large(db_path).size();
      return assemble_report(inputs);
    }();
  });
  return out;
}

}  // namespace device_sync::status
