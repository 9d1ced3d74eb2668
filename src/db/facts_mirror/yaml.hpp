// The YAML of the facts file's blocks: a small block-style writer and the
// one scalar resolver it shares with the reading side, so that every value
// written reads back as the same JSON value.
//
// Layout: one key per line, nested mappings two spaces in, sequence items
// as "- " lines at the indentation of their key, empty collections as "[]"
// and "{}", no document markers, no folding, non-ASCII as itself. Strings
// are plain when that reads back as the same string, single-quoted when
// they would read as a number, boolean or null (or start or end oddly),
// literal blocks ("|-") for multi-line text whose lines are safe, and
// double-quoted otherwise. No line of a literal block trims to "```", which
// would close the Markdown fence around the block.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "db/yaml_bounds.hpp"

#include <optional>

namespace db::facts_mirror {

// What a plain (unquoted) scalar reads as: null, a boolean, an integer or a
// float (as JSON), or absent for a string. YAML 1.2 core forms, plus the
// YAML 1.1 words (yes, no, on, off, y, n) that some readers still take.
std::optional<common::Json> resolve_plain(std::string_view text);

// A JSON object as a block-style YAML mapping, lines ended by "\n".
std::string write_yaml_mapping(const common::Json& object);

// The same, unless the text would be longer than a reader takes
// (kMaxYamlBytes): a mapping read through aliases is written out in full at
// every use, and a few hundred bytes read can be megabytes written.
common::Result<std::string, std::string> write_bounded_yaml_mapping(const common::Json& object);

}  // namespace db::facts_mirror

namespace db::facts_mirror {

// Reads a YAML text (one document) as JSON: plain scalars through
// resolve_plain, quoted and block scalars as strings, mappings with their
// keys in file order (keys as text). Gives the reader's message on failure,
// and refuses a text over the size bound or a tree past the depth bound, an
// alias of a collection inside itself, or more nodes than `budget` has left
// (see db/yaml_bounds.hpp); the one without a budget has a text's own.
common::Result<common::Json, std::string> read_yaml(std::string_view text, YamlNodeBudget& budget);
common::Result<common::Json, std::string> read_yaml(std::string_view text);

}  // namespace db::facts_mirror
