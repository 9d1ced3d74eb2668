// The vault's "profile.md" and the user-profile entity kept in step: the
// file is made sure to exist when the watcher starts and when a rescan
// reaches the primary root (a top-level Markdown file whose front matter
// says "type: User_Profile" is renamed back, else the file is seeded from
// the entity), and the user's edits are read back into the entity.
//
// Reading maps the front matter onto the entity: `type` is dropped; a
// non-blank string `display_name` becomes the display name (trimmed), any
// other `display_name` is dropped; keys whose value is null or a blank
// string are dropped (so they keep their stored values); other keys become
// metadata as parsed. The trimmed body, unless empty or the placeholder
// "(Nothing written yet.)", becomes `about`. Dropping `type` and
// `display_name` each moves the last key into the dropped key's place; a
// new `about` comes last. Nothing here fails to a caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/app_handle.hpp"
#include "common/json.hpp"

namespace ingestion {

inline constexpr std::string_view kProfilePlaceholder = "(Nothing written yet.)";

void ensure_profile_vault_file_exists(const std::string& vault_path, const std::string& db_path);

struct ProfileFileContent {
  std::optional<std::string> display_name;
  common::Json metadata = common::Json::object();
};

// No value when the text has no complete front matter, the front matter is
// not YAML or is not a mapping.
std::optional<ProfileFileContent> parse_profile_file_content(std::string_view text);

// The profile-file reader: reads the file, updates the entity and emits
// "vault-data-changed"; never writes the file, the file cache or a status.
void sync_profile_file(const std::string& path, const std::string& db_path, const common::AppHandle& app);

// A YAML document as JSON: plain scalars typed by the YAML 1.2 core schema
// (null, booleans, integers, floats), quoted scalars as strings. No value
// when the text does not parse.
std::optional<common::Json> yaml_to_json(const std::string& text);

}  // namespace ingestion
