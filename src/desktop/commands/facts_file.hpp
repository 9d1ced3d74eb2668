// The facts file from the desktop: export, preview and apply of "facts.md"
// in the private folder "<base>/RodazavurAdurePrivate", and the check of a
// generated document against the facts it cites. The facts file bodies show
// storage errors whole (paths included): the user must see which folder the
// refusal names.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/commands/frame.hpp"

namespace desktop::commands {

inline constexpr const char* kFactsFolderName = "RodazavurAdurePrivate";

// What the facts file bodies need of the application context.
struct MirrorContext {
  std::string db_path;
  // Every watch root's root_id (enabled or not, oldest first), then the
  // context's watch path (even empty).
  std::vector<std::string> watched;
};

// The watched folders as the context gives them; called under the context
// lock. A listing that fails gives the roots as none.
std::vector<std::string> mirror_watched_folders(const std::string& db_path, const std::string& watch_path);

// config_base_dir() / "RodazavurAdurePrivate".
std::filesystem::path facts_folder();

Reply facts_file_export(const MirrorContext& ctx, bool force);
Reply facts_file_preview(const MirrorContext& ctx);
Reply facts_file_apply(const MirrorContext& ctx, const std::string& digest);
// The checker's report over every domain, with `derived` added.
Reply check_generated_document(const std::string& db_path, const std::string& file_path);

// The rows of the command table: the frame, then the body above.
// The database path and every watched folder, the roots listed under the lock.
common::Result<MirrorContext, std::string> mirror_context(const CallEnv& env);
Reply facts_file_export(const Args& args, const CallEnv& env);
Reply facts_file_preview(const Args& args, const CallEnv& env);
Reply facts_file_apply(const Args& args, const CallEnv& env);
Reply check_generated_document(const Args& args, const CallEnv& env);

}  // namespace desktop::commands
