#include "db/generated_document.hpp"

#include <utf8proc.h>

#include <string>
#include <vector>

#include "common/text.hpp"

namespace db {
namespace {

bool is_letter_or_digit(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Every character that is not a letter or digit becomes a space.
std::string letters_and_digits(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                              static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    if (n > 0 && is_letter_or_digit(cp))
      out.append(text.substr(pos, len));
    else
      out += ' ';
    pos += len;
  }
  return out;
}

}  // namespace

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0, word_start = 0;
  bool in_word = false;
  while (pos < text.size()) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                              static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    // One code point is white space exactly when trimming removes it all.
    bool space = n > 0 && common::trim(text.substr(pos, len)).empty();
    if (space && in_word) words.push_back(text.substr(word_start, pos - word_start));
    if (!space && !in_word) word_start = pos;
    in_word = !space;
    pos += len;
  }
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

bool looks_generated(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string tail;
  if (parts.size() >= 2) tail = std::string(parts[parts.size() - 2]) + " ";
  if (!parts.empty()) tail += parts.back();
  const std::string text = letters_and_digits(common::to_lower(tail));
  const auto words = split_words(text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "cv" || word == "cvs" || word == "resume" || word == "resumes" || word == "coverletter" ||
        word == "applications")
      return true;
    if (word == "cover" && i + 1 < words.size() && (words[i + 1] == "letter" || words[i + 1] == "letters"))
      return true;
  }
  return false;
}

}  // namespace db
