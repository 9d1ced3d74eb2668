// The last-known configuration: which database and vault folder were last in
// use, the connector port and the connector's two switches, remembered in
// "<base>/VellumarkVault/last_config.json" (base folder: platform/data_dir.hpp).
//
// File format: one JSON object with the members db_path (string, required),
// watch_path (string, required), mcp_port (integer 0..65535 or null),
// mcp_enabled (boolean or null), mcp_lan_access (boolean or null); an absent
// optional member counts as null; members of other keys are kept as they
// are and written back after the five (a newer version's, say). Anything
// else (a required member missing or mistyped, a port out of range, text
// after the object other than white space, bytes that are not UTF-8) makes
// the whole file unreadable, i.e. absent. Written pretty-printed with two
// spaces, the members in that order, nulls written out, no final newline.
//
// When a write names a different database than the file does, the old text
// is first kept verbatim as "last_config.previous.json" beside it. Writes
// replace the file atomically; there is no lock between writers, the last
// complete write wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace app {

struct LastKnownConfig {
  std::string db_path;
  std::string watch_path;
  std::optional<std::uint16_t> mcp_port;
  std::optional<bool> mcp_enabled;
  std::optional<bool> mcp_lan_access;
  common::Json others = common::Json::object();  // members of other keys, in file order

  // The five members in file order, absent values as null (not `others`).
  common::Json to_json() const;
  bool operator==(const LastKnownConfig&) const = default;
};

std::filesystem::path last_config_path();
std::filesystem::path previous_config_path();

std::optional<LastKnownConfig> parse_last_known_config(std::string_view text);
// The same, or why the text is no record, for a person: where ("line 4: ",
// when the place is known) and what ("\"mcp_port\" must be a whole number
// from 0 to 65535 or null, not \"3999\"").
common::Result<LastKnownConfig, std::string> check_last_known_config(std::string_view text);
// The written form of the file.
std::string serialize_last_known_config(const LastKnownConfig& config);

// None when the file is missing, unreadable or not a valid record.
std::optional<LastKnownConfig> read_last_known_config();
// The same for a start that must not run on a file it cannot use: none when
// there is no file; the error names the file and the fault
// ("<path>, line 4: \"mcp_port\" must be ...").
common::Result<std::optional<LastKnownConfig>, std::string> load_last_known_config();

// Replaces the file whole with `config` (creating its folder). A failure is
// logged and returned; the old file then stays as it was.
common::Result<void, std::string> write_last_known_config(const LastKnownConfig& config);

// Remembers the database, vault folder and port. The switches keep their
// stored values (mcp_enabled null and mcp_lan_access false when there is no
// readable file). A failure is logged and returned; the old file stays.
common::Result<void, std::string> persist_last_known_config(const std::string& db_path,
                                                            const std::string& watch_path,
                                                            std::uint16_t mcp_port);

// Whether two texts name the same database: compared after turning "\" into
// "/", removing trailing "/" and Unicode lower-casing.
bool same_db_path(std::string_view a, std::string_view b);

// Body of the desktop command `get_last_known_config`: the record's five
// members followed by `db_exists`; none when there is no readable file or
// neither the database file nor the vault folder exists any more. Fails only
// when an existing file cannot be read, with the operating-system message.
common::Result<std::optional<common::Json>, std::string> get_last_known_config();

}  // namespace app
