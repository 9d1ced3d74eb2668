// Reading a concept file: its concept id (the path below the watched folder
// without the last extension, "\" as "/"), its front matter and its links.
// Stateless; reads only the one file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ingestion/concepts/okf_document.hpp"
#include "ingestion/okf_sync.hpp"

namespace ingestion::okf_sync {

// Io when the file cannot be read as UTF-8; InvalidStructure "File not in
// bundle: prefix not found" when it does not lie under `watched_folder`
// (compared component by component, as written); the split and front-matter
// errors unchanged.
OkfResult<OkfDocument> parse_okf_file(const std::string& file_path, const std::string& watched_folder);

// The links of a body in the order of their opening "[".
std::vector<OkfLink> find_okf_links(std::string_view body);

// The concept id a link target names: every "../" removed, then every "./",
// then every trailing ".md".
std::string link_target_concept_id(std::string_view target);

}  // namespace ingestion::okf_sync
