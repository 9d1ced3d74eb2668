#include "db/text_search.hpp"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "common/text.hpp"

namespace db {
namespace {

inline unsigned char lowered_byte(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Bytes A-Z get 0x20 added; every other byte (those of 0x80 and above
// compare below 'A' as signed) stays.
inline __m128i lowered_block(__m128i block) {
  const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(block, _mm_set1_epi8('A' - 1)),
                                      _mm_cmpgt_epi8(_mm_set1_epi8('Z' + 1), block));
  return _mm_or_si128(block, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}

template <bool kLowered>
inline __m128i load(const char* at) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  if constexpr (kLowered) return lowered_block(block);
  return block;
}

template <bool kLowered>
bool same(const char* text, const char* word, std::size_t n) {
  if constexpr (!kLowered) return std::memcmp(text, word, n) == 0;
  for (std::size_t i = 0; i < n; ++i)
    if (lowered_byte(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(word[i])) return false;
  return true;
}

// Blocks of 16 start positions whose first and last bytes match the
// word's, then the bytes between; the last positions one at a time.
template <bool kLowered>
bool find(std::string_view haystack, std::string_view needle) {
  const std::size_t n = needle.size();
  if (n == 0) return true;
  if (n > haystack.size()) return false;
  const char* text = haystack.data();
  const std::size_t starts = haystack.size() - n + 1;  // positions a match may begin at
  const __m128i first = _mm_set1_epi8(needle.front());
  const __m128i last = _mm_set1_epi8(needle.back());
  std::size_t at = 0;
  for (; at + 16 <= starts; at += 16) {
    const __m128i hit_first = _mm_cmpeq_epi8(first, load<kLowered>(text + at));
    const __m128i hit_last = _mm_cmpeq_epi8(last, load<kLowered>(text + at + n - 1));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(hit_first, hit_last)));
    while (mask) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (n <= 2 || same<kLowered>(text + at + bit + 1, needle.data() + 1, n - 2)) return true;
      mask &= mask - 1;
    }
  }
  for (; at < starts; ++at)
    if (same<kLowered>(text + at, needle.data(), n)) return true;
  return false;
}

}  // namespace

bool text_contains(std::string_view haystack, std::string_view needle) { return find<false>(haystack, needle); }

bool ascii_lowered_contains(std::string_view haystack, std::string_view needle) {
  return find<true>(haystack, needle);
}

bool is_ascii_text(std::string_view text) { return common::ascii_prefix_length(text) == text.size(); }

}  // namespace db
