// Unicode text helpers over UTF-8 (utf8proc).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Replaces every invalid UTF-8 sequence by U+FFFD, as a lossy decoder does.
std::string utf8_lossy(std::string_view bytes);

// Full Unicode case mapping (one code point may become several, e.g. ß -> SS).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// ASCII letters only; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Equal when ASCII letters are folded; every other byte must match.
bool ascii_iequals(std::string_view a, std::string_view b);

// The text in double quotes with quotes, backslashes and control characters
// escaped (\n, \r, \t, \0, else \u{hex}), for debug lines.
std::string debug_quoted(std::string_view text);
// "Some(<quoted>)" or "None".
std::string debug_optional(const std::optional<std::string>& value);

// The length of the well-formed UTF-8 sequence starting at `pos`, or 0 when
// the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// Whether every byte belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view text);

// The length of the text's leading run of ASCII bytes.
std::size_t ascii_prefix_length(std::string_view text);

// Number of Unicode scalar values (invalid bytes count one each).
std::size_t char_count(std::string_view text);

// The first `count` Unicode scalar values of the text (counted as char_count does).
std::string_view first_chars(std::string_view text, std::size_t count);

// Removes Unicode white space at both ends.
std::string_view trim(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// The non-empty pieces between runs of Unicode white space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

// Every occurrence of `needle` replaced by `with`, scanning left to right
// past each replacement (so a replacement is never rescanned); an empty
// needle leaves the text as it is.
std::string replace_every(std::string_view text, std::string_view needle, std::string_view with);

// The Unicode scalar values of the text; an invalid byte gives U+FFFD.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view cps);

}  // namespace common
