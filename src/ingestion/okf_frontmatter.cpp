/*
 * Finds both parts by byte offset in the caller's text and copies only the returned pieces, so the
 * result outlives the input.
 */
#include "ingestion/okf_frontmatter.hpp"

#include "common/text.hpp"

namespace ingestion::okf_sync {

OkfResult<std::pair<std::string, std::string>> split_frontmatter(std::string_view text) {
  // Only leading white space is dropped; trim() also cuts the end, so its
  // start is used as the offset.
  const std::string_view both = common::trim(text);
  // Blank text trims to an empty view that need not point into `text`, so no offset is taken from
  // it.
  const std::string_view trimmed_start =
      both.empty() ? std::string_view() : text.substr(static_cast<std::size_t>(both.data() - text.data()));
  if (trimmed_start.size() < 3 || trimmed_start.substr(0, 3) != "---")
    return common::Err(OkfError(OkfError::Kind::InvalidStructure, "Missing YAML frontmatter delimiter"));
  const std::string_view rest = trimmed_start.substr(3);
  // The search starts right after the opening dashes, so their own line end can begin the closing
  // delimiter: "---\n---\nBody" gives empty front matter and "Body".
  std::size_t at = rest.find("\n---\n");
  std::size_t delimiter = 5;
  if (at == std::string_view::npos) {
    at = rest.find("\r\n---\r\n");
    delimiter = 7;
  }
  if (at == std::string_view::npos)
    return common::Err(OkfError(OkfError::Kind::InvalidStructure, "Missing closing frontmatter delimiter"));
  return std::pair<std::string, std::string>(std::string(common::trim(rest.substr(0, at))),
                                             std::string(common::trim(rest.substr(at + delimiter))));
}

}  // namespace ingestion::okf_sync
