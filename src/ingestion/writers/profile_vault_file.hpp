// The profile file "profile.md" at the top of the vault, written from the
// user-profile entity so the user can read and edit what agents know about
// them. Front matter: "type: User_Profile", display_name, role, focus_areas,
// the other string members of the metadata, then four explanatory comment
// lines; the body is the `about` text or "(Nothing written yet.)".
//
// Scalars are written in YAML's double-quoted form. The file is written only
// when its content changes, so the watcher's read-back of an unchanged
// profile ends the round trip.
#pragma once

#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace ingestion {

// The text of "profile.md" for the entity.
std::string render_profile_vault_file(const common::Json& entity);

// Writes "profile.md" in `vault_path` (no folder is created). Gives the
// file's path, or "Failed to write profile file: {error}".
common::Result<std::string, std::string> create_profile_vault_file(const std::string& vault_path,
                                                                   const common::Json& entity);

}  // namespace ingestion
