/*
 * Reduces RTF to text in two passes: one drops control words and group braces, the other trims the
 * lines and leaves out empty ones, so "{\b Hi}" gives "Hi".
 */
#include "common/text.hpp"
#include "ingestion/extract/markup.hpp"

namespace ingestion {

namespace {
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
}  // namespace

std::string strip_rtf(std::string_view rtf) {
  std::string filtered;
  filtered.reserve(rtf.size());
  bool in_control = false;
  for (char c : rtf) {
    if (c == '\\') {
      in_control = true;
    } else if (in_control) {
      // The whitespace that ends a control word is swallowed with it, line feeds included.
      if (ascii_space(c)) {
        in_control = false;
      } else if (c == '{' || c == '}') {
        // A brace met inside a control sequence is kept, which turns "\{" into "{".
        filtered += c;
        in_control = false;
      }
    } else if (c != '{' && c != '}') {
      filtered += c;
    }
  }
  std::string out;
  std::size_t start = 0;
  while (start <= filtered.size()) {
    std::size_t nl = filtered.find('\n', start);
    std::string_view line = std::string_view(filtered).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? filtered.size() + 1 : nl + 1;
    std::string_view trimmed = common::trim(line);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += '\n';
    out.append(trimmed);
  }
  return out;
}

}  // namespace ingestion
