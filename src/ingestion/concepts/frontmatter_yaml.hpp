// Front matter as YAML text, both ways.
//
// Reading is strict: exactly one document whose top level is a mapping, no
// key twice in one mapping ("duplicate field `k`"), "type" and a resource's
// "url" required ("missing field `k`"), lists written as sequences (or with
// no value), at most 128 levels of nesting. Scalars of text fields are taken
// as written; plain scalars of other keys become null, booleans, numbers or
// texts by the YAML core schema, and quoted ones stay texts.
//
// Writing gives one fixed block layout, so equal front matter always gives
// equal bytes: type, title, description (or null), tags, resource, then the
// other keys in order; a text is plain only where it reads back as the same
// text, else single-quoted, a text with line ends literal, and a text with
// other control characters double-quoted.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "db/yaml_bounds.hpp"
#include "ingestion/concepts/okf_document.hpp"
#include "ingestion/okf_sync.hpp"

namespace ingestion::okf_sync {

inline constexpr std::size_t kMaxYamlDepth = db::kMaxYamlDepth;

// YamlParse with the reader's message (with its line and column) on failure.
OkfResult<OkfFrontmatter> read_frontmatter_yaml(std::string_view yaml);

// Whether the front matter's top level is a mapping with a "type" key: what
// makes a Markdown file a concept file rather than an ordinary note with
// front matter (title, tags, date). Text that does not parse has none.
bool front_matter_names_type(std::string_view yaml);

// The YAML text, ending in a line end. YamlParse for values nested deeper
// than kMaxYamlDepth.
OkfResult<std::string> write_frontmatter_yaml(const OkfFrontmatter& frontmatter);

// What a plain (unquoted) scalar means under the core schema: null, a
// boolean, an integer, a float (infinities and NaN have no JSON form and
// become null) or, for everything else, the text itself.
common::Json resolve_plain_scalar(std::string_view text);

}  // namespace ingestion::okf_sync
