/*
 * Judges a path by the words of its last two components, lowercased and split at whatever is
 * neither letter nor number: "Cover_Letter.pdf" gives cover, letter and pdf, and the first two
 * match as a pair.
 */
#include "db/generated_document.hpp"

#include <string>
#include <vector>

#include "common/text.hpp"
#include "common/unicode_props.hpp"

namespace db {
namespace {

// Every character that is neither alphabetic nor numeric becomes a space.
std::string letters_and_digits(std::string_view text) {
  std::u32string cps = common::decode_utf8(text);
  for (char32_t& cp : cps)
    if (!common::is_alphabetic(cp) && !common::is_number(cp)) cp = U' ';
  return common::encode_utf8(cps);
}

}  // namespace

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
  // Folders further up do not count: "resume/2024/a.txt" is judged by "2024 a.txt" and gives
  // false.
  if (parts.size() >= 2) tail = std::string(parts[parts.size() - 2]) + " ";
  if (!parts.empty()) tail += parts.back();
  const std::string text = letters_and_digits(common::to_lower(tail));
  const auto words = common::split_white_space(text);
  // Whole words are compared, so "cv-2024" matches and "cv2024" does not.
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
