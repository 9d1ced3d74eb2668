// The text layer of a PDF file, page by page.
#pragma once

#include <string>

#include "common/result.hpp"

namespace ingestion {

// The reader's reason when a file gives no text layer. `unreadable`: the
// file cannot be opened as a PDF at all (damaged, or not a PDF whatever its
// name); otherwise it is a PDF whose text cannot be had (an encrypted one).
struct PdfFailure {
  bool unreadable = false;
  std::string reason;
};

// The text of every page in order, pages separated by a line feed.
common::Result<std::string, PdfFailure> extract_pdf_text(const std::string& path);

}  // namespace ingestion
