// Plain text out of HTML, XML and RTF markup. None of these fails.
#pragma once

#include <string>
#include <string_view>

namespace ingestion {

// Text nodes of the body (or, for an empty body, of the whole document),
// without script and style, white space collapsed to single spaces.
std::string extract_text_from_html_string(std::string_view html);

// The text of elements named "t" (any prefix), each followed by one space.
// Malformed input ends the pass with one line on standard error.
std::string extract_text_from_xml(std::string_view xml);

// Control words and braces dropped; lines trimmed, empty ones removed.
std::string strip_rtf(std::string_view rtf);

}  // namespace ingestion
