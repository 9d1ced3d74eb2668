#include "common/jaro_winkler.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/text.hpp"

namespace common {
namespace {

// Up to this window the scan is quicker than sorting `b`.
constexpr std::size_t kScanWindow = 32;


// The matching step as the header defines it, by scanning each window: the
// quickest way for short texts.
std::size_t match_by_scan(std::u32string_view a, std::u32string_view b, std::size_t window,
                          std::vector<bool>& a_matched, std::vector<bool>& b_matched) {
  std::size_t matches = 0;
  for (std::size_t a_idx = 0; a_idx < a.size(); ++a_idx) {
    const std::size_t lo = a_idx > window ? a_idx - window : 0;
    const std::size_t hi = std::min(a_idx + window, b.size() - 1);
    for (std::size_t b_idx = lo; b_idx <= hi && lo <= hi; ++b_idx) {
      if (!b_matched[b_idx] && a[a_idx] == b[b_idx]) {
        a_matched[a_idx] = b_matched[b_idx] = true;
        ++matches;
        break;
      }
    }
  }
  return matches;
}

// The same matches in time linear in the lengths (plus a sort), for long
// texts, where scanning windows of half their length costs their square.
// Each character of `a` takes the first unmatched equal character of `b` at
// or after the window's start. Since window starts only grow, for each
// character value the positions in `b` are used up in order: those before
// a cursor are matched or fell behind every later window, those from it on
// are free. So one cursor per character value finds the match at once.
std::size_t match_by_cursor(std::u32string_view a, std::u32string_view b, std::size_t window,
                            std::vector<bool>& a_matched, std::vector<bool>& b_matched) {
  // Positions of `b` by character, then position: one sort of (character,
  // position) keys. (Texts of 2^32 characters and more are not compared.)
  std::vector<std::uint64_t> keys(b.size());
  for (std::size_t idx = 0; idx < b.size(); ++idx)
    keys[idx] = (static_cast<std::uint64_t>(b[idx]) << 32) | static_cast<std::uint32_t>(idx);
  std::sort(keys.begin(), keys.end());
  std::vector<std::size_t> by_char(b.size());
  for (std::size_t k = 0; k < keys.size(); ++k) by_char[k] = static_cast<std::uint32_t>(keys[k]);
  // The distinct characters of `b`, each with the start of its positions.
  std::vector<char32_t> chars;
  std::vector<std::size_t> first;
  for (std::size_t k = 0; k < by_char.size(); ++k)
    if (k == 0 || b[by_char[k]] != b[by_char[k - 1]]) {
      chars.push_back(b[by_char[k]]);
      first.push_back(k);
    }
  std::vector<std::size_t> cursor = first;
  std::size_t matches = 0;
  for (std::size_t a_idx = 0; a_idx < a.size(); ++a_idx) {
    const auto found = std::lower_bound(chars.begin(), chars.end(), a[a_idx]);
    if (found == chars.end() || *found != a[a_idx]) continue;
    const std::size_t which = static_cast<std::size_t>(found - chars.begin());
    const std::size_t end = which + 1 < chars.size() ? first[which + 1] : by_char.size();
    std::size_t& at = cursor[which];
    const std::size_t lo = a_idx > window ? a_idx - window : 0;
    const std::size_t hi = std::min(a_idx + window, b.size() - 1);
    while (at < end && by_char[at] < lo) ++at;
    if (at < end && by_char[at] <= hi) {
      a_matched[a_idx] = b_matched[by_char[at]] = true;
      ++matches;
      ++at;
    }
  }
  return matches;
}

double jaro(std::u32string_view a, std::u32string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t longer = std::max(a.size(), b.size());
  const std::size_t window = std::max<std::size_t>(1, longer / 2) - 1;

  std::vector<bool> a_matched(a.size(), false), b_matched(b.size(), false);
  const bool scan = window <= kScanWindow || b.size() > UINT32_MAX;
  const std::size_t matches = scan ? match_by_scan(a, b, window, a_matched, b_matched)
                                   : match_by_cursor(a, b, window, a_matched, b_matched);
  if (matches == 0) return 0.0;

  std::size_t differing = 0, b_idx = 0;
  for (std::size_t a_idx = 0; a_idx < a.size(); ++a_idx) {
    if (!a_matched[a_idx]) continue;
    while (!b_matched[b_idx]) ++b_idx;
    if (a[a_idx] != b[b_idx]) ++differing;
    ++b_idx;
  }
  const std::size_t transpositions = differing / 2;

  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions)) / m) /
         3.0;
}

}  // namespace

double jaro_winkler(std::u32string_view a, std::u32string_view b) {
  const double sim = jaro(a, b);
  if (!(sim > 0.7)) return sim;
  std::size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  return sim + 0.1 * static_cast<double>(prefix) * (1.0 - sim);
}

double jaro_winkler(std::string_view a, std::string_view b) {
  return jaro_winkler(std::u32string_view(decode_utf8(a)), std::u32string_view(decode_utf8(b)));
}

}  // namespace common
