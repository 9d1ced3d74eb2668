// Reading and editing another program's TOML configuration file while
// keeping its layout: comments, blank lines, key order and every table we
// do not own stay byte for byte as they were.
//
// The reader checks the whole file (TOML 1.0 syntax, no key or table
// defined twice) and gives a JSON view of it: tables and inline tables as
// objects, arrays of tables and arrays as arrays, every other value as its
// raw text. The editor sets one table, `servers_path` + `entry_key`:
// tables on the way that do not exist are implicit (they get no header of
// their own); one that exists must be an ordinary table (an inline table,
// an array of tables or a value refuses the edit). When our table already
// stands under its own header, only the keys we write are set in it (each
// line replaced where it is, or added after the table's last key), so the
// user's other keys and sub-tables stay. Otherwise our table is written as
// a section with the dotted header, in the place of the old one (its
// header, keys and sub-tables) when there was one, else after the last
// section of the servers table, else at the end of the file. A byte-order
// mark at the start stays, and the lines we write end as the file's do.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace agent_connect {

// A value converted for a TOML file: a plain value in its written form, or
// a table of named items (sub-tables written as sections of their own).
struct TomlItem {
  bool is_table = false;
  std::string value_text;
  std::vector<std::pair<std::string, TomlItem>> members;
};

// null, objects inside arrays refused; objects become tables.
common::Result<TomlItem, std::string> json_to_toml_item(const common::Json& value);

// The JSON view of a TOML text, or the reason it is not valid TOML.
common::Result<common::Json, std::string> parse_toml(std::string_view text);

common::Result<std::string, std::string> merge_toml_entry(std::string_view text,
                                                          const std::vector<std::string>& servers_path,
                                                          const std::string& entry_key, const common::Json& entry);

}  // namespace agent_connect
