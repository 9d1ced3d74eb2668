// Turning device sync on and off and choosing the folder it keeps in step.
// Whether sync runs (the running slot) and what the `device_sync_enabled`
// setting says are separate: the setting turns "1" only after a start that
// succeeded, so a failed start is retried at the next launch as before.
// Overlapping starts are serialised by device sync itself: a second enable
// finds sync running and builds nothing.
#pragma once

#include <functional>
#include <string>

#include "common/app_handle.hpp"
#include "common/result.hpp"
#include "desktop/commands/frame.hpp"

namespace desktop::commands {

Reply enable_device_sync(const std::string& db_path);
// Stops sync first, then asks `db_path_of` for the database (a poisoned
// context then fails the command after the stop) and stores "0".
Reply disable_device_sync(const std::function<common::Result<std::string, std::string>()>& db_path_of);
// true when the setting is "1" and sync started (or ran); false when the
// setting is off or unreadable.
Reply resume_device_sync_if_enabled(const std::string& db_path);
// {enabled, own_device_id}; never fails ("error: {message}" as the id when
// the device identity cannot be loaded or made).
Reply get_device_sync_status();
Reply get_device_sync_root(const std::string& db_path);
// Stores the choice, then rescans every watched folder on a thread of its
// own; running sync is restarted so it serves the folder now chosen (a
// failed restart ends the command with the start's text, the choice kept).
Reply set_device_sync_root(const std::string& db_path, const std::string& root_id, const common::AppHandle& app);
// {relays: the settings' list as entered ("" when none), environment: the
// VELLUMARK_DEVICE_SYNC_RELAYS text that overrides it, or null}.
Reply get_device_sync_relays(const std::string& db_path);
// Checks every URL, stores the list (blank: none, direct addresses only) and
// restarts running sync so it uses it; answers as get_device_sync_relays.
Reply set_device_sync_relays(const std::string& db_path, const std::string& relays);

// The rows of the command table: the frame, then the body above.
Reply enable_device_sync(const Args& args, const CallEnv& env);
Reply resume_device_sync_if_enabled(const Args& args, const CallEnv& env);
Reply get_device_sync_root(const Args& args, const CallEnv& env);
Reply set_device_sync_root(const Args& args, const CallEnv& env);
Reply disable_device_sync(const Args& args, const CallEnv& env);
Reply get_device_sync_status(const Args& args, const CallEnv& env);
Reply sync_with_paired_device(const Args& args, const CallEnv& env);
Reply get_device_sync_relays(const Args& args, const CallEnv& env);
Reply set_device_sync_relays(const Args& args, const CallEnv& env);

}  // namespace desktop::commands
