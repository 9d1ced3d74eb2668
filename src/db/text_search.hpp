// Substring tests for the ranking of search hits, on the text as stored:
// whether the lower-cased text would contain a word, without making the
// lower-cased copy when the text is plain ASCII (which lower-cases byte by
// byte). Both look at 16 bytes a step, checking a word's first and last
// bytes before the rest.
#pragma once

#include <string_view>

namespace db {

// Whether `needle` occurs in `haystack` (an empty needle always does).
bool text_contains(std::string_view haystack, std::string_view needle);

// Whether `needle` occurs in the ASCII lower-cased form of `haystack`, which
// must be ASCII (is_ascii_text): an upper-case letter in the needle never
// matches.
bool ascii_lowered_contains(std::string_view haystack, std::string_view needle);

bool is_ascii_text(std::string_view text);

}  // namespace db
