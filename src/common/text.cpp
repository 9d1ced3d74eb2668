/*
 * Checks, repairs, maps, quotes, counts, trims, splits and converts UTF-8 text. Where code points
 * matter, the functions walk the text with decode_at and step by the length it gives; an invalid
 * sequence counts as one byte, so the walk goes on after it. Several of them take runs of ASCII by
 * a shorter way, eight bytes at a time or byte by byte. No state is kept between calls, and the
 * views returned by first_chars, trim and split_white_space point into the caller's text, so they
 * last only as long as it does.
 */
#include "common/text.hpp"

#include <fmt/core.h>
#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace common {
namespace {

void append_utf8(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  // The length is 0 for a value above 0x10FFFF, and then nothing is appended.
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Decodes one code point at `pos`; an invalid sequence yields -1 and length 1.
utf8proc_int32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  // Most text is ASCII, which the library would take a call per byte for.
  if (static_cast<unsigned char>(s[pos]) < 0x80) {
    len = 1;
    return static_cast<utf8proc_int32_t>(s[pos]);
  }
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0) {
    len = 1;
    return -1;
  }
  len = static_cast<std::size_t>(n);
  return cp;
}

// Upper, lower and title case letters; to_lower uses this to choose between the two small sigmas.
bool is_cased_letter(utf8proc_int32_t cp) {
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL ||
         cat == UTF8PROC_CATEGORY_LT;
}

// The unconditional full upper-case mappings that differ from the simple ones
// (the common part of Unicode's SpecialCasing).
const char* special_upper(utf8proc_int32_t cp) {
  // Each of these becomes two or three code points, which utf8proc_toupper cannot give since it
  // returns one. A null result sends the caller to that simple mapping.
  switch (cp) {
    case 0x00DF: return "SS";
    case 0x0149: return "\u02BCN";
    case 0x01F0: return "J\u030C";
    case 0x0390: return "\u0399\u0308\u0301";
    case 0x03B0: return "\u03A5\u0308\u0301";
    case 0x0587: return "\u0535\u0552";
    case 0x1E96: return "H\u0331";
    case 0x1E97: return "T\u0308";
    case 0x1E98: return "W\u030A";
    case 0x1E99: return "Y\u030A";
    case 0x1E9A: return "A\u02BE";
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05: return "ST";
    case 0xFB06: return "ST";
    default: return nullptr;
  }
}

// The top bit of each byte of a word; and the word's ASCII capitals folded
// to small letters (every byte below 0x80, so no sum carries into the next:
// the top bit of c + 0x3f is set from 'A' up, that of c + 0x25 past 'Z').
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
std::uint64_t fold_ascii_word(std::uint64_t word) {
  // For 'A' (0x41) the sums are 0x80 and 0x66: only the first has the top bit, so the XOR keeps
  // it, and shifted right by 2 it is 0x20, which makes 0x61, 'a'. For '[' (0x5B) they are 0x9A and
  // 0x80: both have it, so the byte stays. Each byte is handled alone, so byte order does not
  // matter.
  const std::uint64_t capitals = ((word + 0x3f3f3f3f3f3f3f3fULL) ^ (word + 0x2525252525252525ULL)) & kHighBits;
  return word | (capitals >> 2);
}

}  // namespace

// Zero stands for an invalid sequence. pos must lie inside the text, because decode_at reads the
// byte there without a check.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  std::size_t len;
  return decode_at(text, pos, len) < 0 ? 0 : len;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      // At least one byte long, since the byte at pos was just seen to be ASCII; the loop
      // therefore moves on.
      pos += ascii_prefix_length(text.substr(pos));
      continue;
    }
    const std::size_t len = utf8_sequence_length(text, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

// Each byte that cannot be decoded gets its own replacement character: a text cut off after E2 82
// ends in two of them. A replacement takes three bytes, so the result can be longer than the
// input.
std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);  // the usual case, checked fast
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t len;
    auto cp = decode_at(bytes, pos, len);
    if (cp < 0)
      out.append("\xEF\xBF\xBD");
    else
      out.append(bytes.substr(pos, len));
    pos += len;
  }
  return out;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII maps to ASCII: eight bytes at a time while all eight are.
    if (text.size() - pos >= 8) {
      std::uint64_t word;
      // Copied rather than read through a cast pointer, because the text may start at any
      // alignment.
      std::memcpy(&word, text.data() + pos, 8);
      if (!(word & kHighBits)) {
        word = fold_ascii_word(word);
        char folded[8];
        std::memcpy(folded, &word, 8);
        out.append(folded, 8);
        pos += 8;
        continue;
      }
    }
    if (auto c = static_cast<unsigned char>(text[pos]); c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++pos;
      continue;
    }
    std::size_t len;
    auto cp = decode_at(text, pos, len);
    if (cp < 0) {
      out.append("\xEF\xBF\xBD");
    } else if (cp == 0x0130) {
      out.append("i\u0307");
    } else if (cp == 0x03A3) {
      // Final sigma: a capital sigma after a cased letter and not before one.
      bool after_letter = false;
      // Runs at most once: it steps back over continuation bytes to the start of the character
      // just before the sigma and looks at that one alone.
      for (std::size_t back = pos; back > 0;) {
        std::size_t start = back - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t l;
        auto prev = decode_at(text, start, l);
        after_letter = prev >= 0 && is_cased_letter(prev);
        break;
      }
      bool before_letter = false;
      // A sigma at the end of the text has no letter after it and so can be final.
      if (pos + len < text.size()) {
        std::size_t l;
        auto next = decode_at(text, pos + len, l);
        before_letter = next >= 0 && is_cased_letter(next);
      }
      // 0x03C2 is the final form. The last sigma of ΟΔΟΣ gets it, while a sigma standing alone, or
      // one that starts a word, gets 0x03C3.
      append_utf8(out, after_letter && !before_letter ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, utf8proc_tolower(cp));
    }
    pos += len;
  }
  return out;
}

// The table of special mappings is asked before the simple one, so "Straße" gives "STRASSE". The
// result can therefore have more characters than the input; invalid bytes become replacement
// characters, as in to_lower.
std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len;
    auto cp = decode_at(text, pos, len);
    if (cp < 0) {
      out.append("\xEF\xBF\xBD");
    } else if (const char* special = special_upper(cp)) {
      out.append(special);
    } else {
      append_utf8(out, utf8proc_toupper(cp));
    }
    pos += len;
  }
  return out;
}

// Bytes from 0x80 up are left alone, so the length stays the same and even invalid UTF-8 comes
// through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Folding ASCII never changes a length, so texts of different sizes cannot match. Other letters
  // must be equal byte for byte: Ä and ä differ.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(byte));
        else
          out += c;
    }
  }
  return out + "\"";
}

// An empty string gives Some("") and so stays distinct from None.
std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

std::size_t ascii_prefix_length(std::string_view text) {
  std::size_t pos = 0;
  // Eight bytes at a time while all eight are ASCII.
  for (; text.size() - pos >= 8; pos += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    // The word only tells that some byte is not ASCII; the byte loop below finds which one, and
    // also handles a tail shorter than eight bytes.
    if (word & kHighBits) break;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0, pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {  // one byte, one character
      const std::size_t run = ascii_prefix_length(text.substr(pos));
      pos += run;
      count += run;
      continue;
    }
    std::size_t len;
    // Called for the length alone. An invalid byte counts as one character, which matches the
    // number of code points decode_utf8 gives.
    decode_at(text, pos, len);
    pos += len;
    ++count;
  }
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; seen < count && pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      // One ASCII byte is one character, so cutting the view to the characters still wanted keeps
      // the run from passing count. For "abcdef" and 2 it sees only "ab".
      const std::size_t run = ascii_prefix_length(text.substr(pos, count - seen));
      pos += run;
      seen += run;
      continue;
    }
    std::size_t len;
    decode_at(text, pos, len);
    pos += len;
    ++seen;
  }
  // pos stands between characters here, so none is split; a count beyond the end gives the whole
  // text.
  return text.substr(0, pos);
}

// The code points with Unicode's White_Space property. The zero width space, 0x200B, is not among
// them.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len;
    auto cp = decode_at(text, start, len);
    if (cp < 0 || !is_white_space(static_cast<char32_t>(cp))) break;
    start += len;
  }
  std::size_t end = text.size();
  // Walks backwards: skips continuation bytes to reach a lead byte, then decodes forward from
  // there. start bounds the search, so a text of white space alone ends up empty.
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    std::size_t len;
    auto cp = decode_at(text, begin, len);
    // The length check catches stray continuation bytes: for a space followed by 0x80, decoding
    // from the space gives length 1, which does not reach end, so trimming stops there.
    if (cp < 0 || begin + len != end || !is_white_space(static_cast<char32_t>(cp))) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string replace_every(std::string_view text, std::string_view needle, std::string_view with) {
  // An empty needle is found at every position without moving from forward, so the loop would
  // never end.
  if (needle.empty()) return std::string(text);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    out.append(with);
    // The search goes on after the match in the original text, so inserted text is not searched
    // again and matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
    from = at + needle.size();
  }
  out.append(text, from, std::string_view::npos);
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  // word_start is npos while between words, and otherwise the offset where the current word began.
  std::size_t pos = 0, word_start = std::string_view::npos;
  while (pos < text.size()) {
    // Most text is ASCII: its spaces are told from the byte alone, without
    // decoding it (a fifth of the chunking's time).
    const auto byte = static_cast<unsigned char>(text[pos]);
    std::size_t len = 1;
    bool space;
    if (byte < 0x80) {
      space = (byte >= 0x09 && byte <= 0x0D) || byte == 0x20;
    } else {
      auto cp = decode_at(text, pos, len);
      // An invalid byte is no space, so it becomes part of a word.
      space = cp >= 0 && is_white_space(static_cast<char32_t>(cp));
    }
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, pos - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += len;
  }
  // The last word has no space after it to close it, so it is added here; text that is empty or
  // all white space gives no words.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len;
    auto cp = decode_at(text, pos, len);
    // The replacement stands for whichever byte was invalid, so encoding the result again does not
    // bring such bytes back.
    out.push_back(cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp));
    pos += len;
  }
  return out;
}

std::string encode_utf8(std::u32string_view cps) {
  std::string out;
  // Only a lower estimate: code points outside ASCII take two to four bytes, and the string grows
  // as needed.
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(out, static_cast<utf8proc_int32_t>(cp));
  return out;
}

}  // namespace common
