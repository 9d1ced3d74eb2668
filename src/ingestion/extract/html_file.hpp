// Reading an HTML file of the vault. The parser runs in an isolated reader
// (a child process with limits on memory and time): whatever a page does to
// it, the service stays up. A page the reader could not finish becomes the
// metadata stub that says why, so the file is recorded and not read again
// at every start until it changes.
#pragma once

#include <string>

#include "common/result.hpp"
#include "ingestion/extract/isolated_reader.hpp"
#include "ingestion/extract/tabular_error.hpp"

namespace ingestion {

// Memory and time one page may take.
IsolationLimits html_reader_limits();

// The page's text (extract_text_from_html_string of read_text_lossy); an
// error of read_text_lossy unchanged.
common::Result<std::string, IngestionError> extract_html_file(const std::string& path,
                                                              const IsolationLimits& limits = html_reader_limits());

}  // namespace ingestion
