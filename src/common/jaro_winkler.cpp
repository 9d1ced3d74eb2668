#include "common/jaro_winkler.hpp"

#include <algorithm>
#include <vector>

#include "common/text.hpp"

namespace common {
namespace {

double jaro(std::u32string_view a, std::u32string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t longer = std::max(a.size(), b.size());
  const std::size_t window = std::max<std::size_t>(1, longer / 2) - 1;

  std::vector<bool> a_matched(a.size(), false), b_matched(b.size(), false);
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
