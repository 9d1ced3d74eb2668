// Reading a whole file that must be UTF-8 text, with the operating system's
// own error text on failure (configuration and concept files report it).
#pragma once

#include <string>

#include "common/result.hpp"

namespace ingestion {

// The bytes of the file, or the error text: strerror of the failed open or
// read, or "stream did not contain valid UTF-8".
common::Result<std::string, std::string> read_utf8_file(const std::string& path);

}  // namespace ingestion
