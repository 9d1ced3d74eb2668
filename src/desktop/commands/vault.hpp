// The commands that name the database and the vault for the process, manage
// the watched folders and show what the document index holds.
//
// init_database and rescan_vault hold the context's lock for their whole
// run, start_file_watcher until it has recorded the paths; the others only
// copy the database path.
#pragma once

#include "desktop/bridge.hpp"

namespace desktop::commands {

Reply init_database(const Args& args, const CallEnv& env);
Reply start_file_watcher(const Args& args, const CallEnv& env);
Reply get_active_watch_path(const Args& args, const CallEnv& env);
Reply rescan_vault(const Args& args, const CallEnv& env);
Reply list_watch_roots(const Args& args, const CallEnv& env);
Reply add_watch_root(const Args& args, const CallEnv& env);
Reply remove_watch_root(const Args& args, const CallEnv& env);
Reply get_ingested_files(const Args& args, const CallEnv& env);
// Every chunk of the file whose stored source path is exactly `filePath`,
// in stored order; errors are the database library's own text.
Reply get_file_chunks(const Args& args, const CallEnv& env);

}  // namespace desktop::commands
