// Splitting a Markdown text into its YAML front matter and its body. The
// front matter opens with "---" (after leading white space) and ends at the
// first "\n---\n" after it, or, when there is none, at the first
// "\r\n---\r\n". Both parts come back trimmed of white space. Pure.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "ingestion/okf_sync.hpp"

namespace ingestion::okf_sync {

// (front matter, body), or InvalidStructure: "Missing YAML frontmatter
// delimiter" / "Missing closing frontmatter delimiter".
OkfResult<std::pair<std::string, std::string>> split_frontmatter(std::string_view text);

}  // namespace ingestion::okf_sync
