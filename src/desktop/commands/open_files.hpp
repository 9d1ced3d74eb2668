// Opening a vault document, the vault folder, the profile file, the facts
// file or a web link in the user's default application. Each checks first
// that the item may be opened (a vault file must lie in a watched folder, a
// link must be http or https) and then hands the checked item to the desktop's
// opener: paths in their canonical absolute form, so what is opened is what
// was checked and never reads as an option. Inline commands: the wait for
// the opener is bounded (desktop/opener.hpp).
#pragma once

#include <filesystem>

#include "desktop/bridge.hpp"

namespace desktop::commands {

Reply open_vault_file(const Args& args, const CallEnv& env);
Reply open_vault_folder(const Args& args, const CallEnv& env);
Reply open_profile_file(const Args& args, const CallEnv& env);
Reply facts_file_open(const Args& args, const CallEnv& env);
Reply open_external_url(const Args& args, const CallEnv& env);

inline constexpr std::string_view kRefusedUrlError = "Refusing to open a link that is not an http:// or https:// address";

// Whether `path` is `root` or lies below it, by whole components.
bool path_within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace desktop::commands
