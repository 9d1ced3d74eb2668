/*
 * Switches device sync on and off and manages the two settings it depends on, the synced root and
 * the relay list. The service itself runs in device_sync; the functions here start or stop it and
 * store the matching setting. A changed root or relay list is stored first, and a running service
 * is then stopped and started so that it takes up the new value. A stopped service stays stopped.
 */
#include "desktop/commands/device_sync.hpp"

#include "common/env.hpp"
#include "db/settings.hpp"
#include "device_sync/desktop_status.hpp"
#include "device_sync/service.hpp"
#include "device_sync/sync_with_paired_device.hpp"
#include "ingestion/watcher/rescan.hpp"

namespace desktop::commands {

using common::Json;

Reply enable_device_sync(const std::string& db_path) {
  // Started before the setting is written, so a start that fails leaves the stored choice as it
  // was.
  if (auto started = device_sync::start(db_path); !started) return common::Err(started.error());
  (void)db::set_device_sync_enabled(db_path, true);  // sync runs either way; the next launch decides anew
  return Json(nullptr);
}

// Takes a way to get the path instead of the path itself, so that sync is stopped before the
// lookup. If the lookup fails, the caller gets its error but sync is already off; only the stored
// setting is unchanged.
Reply disable_device_sync(const std::function<common::Result<std::string, std::string>()>& db_path_of) {
  device_sync::stop();
  auto db_path = db_path_of();
  if (!db_path) return common::Err(db_path.error());
  (void)db::set_device_sync_enabled(*db_path, false);
  return Json(nullptr);
}

Reply resume_device_sync_if_enabled(const std::string& db_path) {
  auto enabled = db::get_device_sync_enabled(db_path);
  // A setting that cannot be read counts as off: the answer is false, not an error. True is
  // returned only after a successful start.
  if (!enabled || !*enabled) return Json(false);
  if (auto started = device_sync::start(db_path); !started) return common::Err(started.error());
  return Json(true);
}

Reply get_device_sync_status() { return device_sync::desktop_status(); }

Reply get_device_sync_root(const std::string& db_path) {
  auto root = db::sync_root(db_path);
  if (!root) return common::Err(root.error().display());
  // The outer layer was the storage result; this one is whether a root has been set, with null
  // telling the page there is none.
  return *root ? Json(**root) : Json(nullptr);
}

Reply set_device_sync_root(const std::string& db_path, const std::string& root_id, const common::AppHandle& app) {
  auto stored = db::set_sync_root(db_path, root_id);
  if (!stored) return common::Err(stored.error().display());
  // Runs whether or not sync is on, as the root has changed in either case.
  ingestion::rescan_all_watch_roots(db_path, app);
  // Running sync serves the folder it resolved when it started; without a
  // restart paired devices would keep pulling the old folder while this
  // computer's passes use the new one.
  if (device_sync::is_running()) {
    device_sync::stop();
    // The new root is already stored at this point, so an error from here is about the restart and
    // does not undo the choice.
    if (auto started = device_sync::start(db_path); !started) return common::Err(started.error());
  }
  return Json(std::move(*stored));
}

Reply get_device_sync_relays(const std::string& db_path) {
  auto stored = db::get_app_setting(db_path, device_sync::kRelaysSetting);
  if (!stored) return common::Err(stored.error().display());
  Json out = Json::object();
  // A setting that was never stored shows as empty text, so the page always gets a string here.
  out["relays"] = stored->value_or("");
  const auto env = common::env_text(device_sync::kRelaysEnv);
  // Filled only when the service reports its relays as coming from the environment and the
  // variable can be read; otherwise null.
  out["environment"] = device_sync::relays_from_environment() && env ? Json(*env) : Json(nullptr);
  return out;
}

// The input is parsed as a whole before anything is stored, so one refused list leaves the old
// setting and the running service alone.
Reply set_device_sync_relays(const std::string& db_path, const std::string& relays) {
  auto parsed = device_sync::parse_relay_list(relays);
  if (!parsed) return common::Err(parsed.error());
  std::string text;
  // Rebuilds the list from the parsed entries, so the stored text has one uniform form: entries A
  // and B become "A, B", with no separator before the first.
  for (const auto& url : *parsed) text += (text.empty() ? "" : ", ") + url.text;
  if (auto stored = db::set_app_setting(db_path, device_sync::kRelaysSetting, text); !stored)
    return common::Err(stored.error().display());
  if (device_sync::is_running()) {
    device_sync::stop();
    if (auto started = device_sync::start(db_path); !started) return common::Err(started.error());
  }
  // Answers by reading the settings back, so the page sees the stored form and not what was typed.
  return get_device_sync_relays(db_path);
}

Reply get_device_sync_relays(const Args&, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return get_device_sync_relays(*db_path);
}

Reply set_device_sync_relays(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return set_device_sync_relays(*db_path, args.text("relays"));
}

Reply enable_device_sync(const Args&, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return enable_device_sync(*db_path);
}

Reply resume_device_sync_if_enabled(const Args&, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return resume_device_sync_if_enabled(*db_path);
}

Reply get_device_sync_root(const Args&, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return get_device_sync_root(*db_path);
}

Reply set_device_sync_root(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return set_device_sync_root(*db_path, args.text("rootId"), env.app);
}

Reply disable_device_sync(const Args&, const CallEnv& env) {
  // Capturing env by reference is fine because the lambda is called before this function returns.
  return disable_device_sync([&env] { return context_db_path(env); });
}

Reply get_device_sync_status(const Args&, const CallEnv&) { return get_device_sync_status(); }

Reply sync_with_paired_device(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return device_sync::sync_with_paired_device(*db_path, args.text("deviceId"));
}


}  // namespace desktop::commands
