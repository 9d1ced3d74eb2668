// The text layer of a PDF file, page by page.
#pragma once

#include <string>

#include "common/result.hpp"

namespace ingestion {

// The text of every page in order, pages separated by a line feed; fails with
// the reader's reason when the file cannot be opened or parsed.
common::Result<std::string, std::string> extract_pdf_text(const std::string& path);

}  // namespace ingestion
