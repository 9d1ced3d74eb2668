// Jaro-Winkler over long texts: the matching that takes time linear in the
// lengths scores exactly as the window scan the definition describes.
#include "common/jaro_winkler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// The definition, step by step, as a reference.
double reference_jaro_winkler(std::u32string_view a, std::u32string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t window = std::max<std::size_t>(1, std::max(a.size(), b.size()) / 2) - 1;
  std::vector<bool> am(a.size()), bm(b.size());
  std::size_t m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(i + window, b.size() - 1);
    for (std::size_t j = lo; j <= hi && lo <= hi; ++j)
      if (!bm[j] && a[i] == b[j]) {
        am[i] = bm[j] = true;
        ++m;
        break;
      }
  }
  if (m == 0) return 0.0;
  std::size_t differing = 0;
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!am[i]) continue;
    while (!bm[j]) ++j;
    differing += a[i] != b[j++];
  }
  const double md = static_cast<double>(m);
  const double jaro = (md / static_cast<double>(a.size()) + md / static_cast<double>(b.size()) +
                       (md - static_cast<double>(differing / 2)) / md) /
                      3.0;
  if (!(jaro > 0.7)) return jaro;
  std::size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  return jaro + 0.1 * static_cast<double>(prefix) * (1.0 - jaro);
}

TEST(JaroWinkler, LongTextsScoreExactlyAsTheWindowScanScoresThem) {
  std::mt19937 random(62);
  // Few distinct letters, so that windows hold many equal characters and
  // the order in which they are taken matters.
  for (const std::size_t letters : {2u, 3u, 26u}) {
    std::uniform_int_distribution<int> letter(0, static_cast<int>(letters) - 1);
    for (int round = 0; round < 60; ++round) {
      std::uniform_int_distribution<std::size_t> length(1, 400);
      std::u32string a(length(random), U'a'), b;
      for (auto& c : a) c = static_cast<char32_t>(U'a' + letter(random));
      b = a;
      // A copy with edits (often similar), or a text of its own.
      if (round % 3 == 2) {
        b.assign(length(random), U'a');
        for (auto& c : b) c = static_cast<char32_t>(U'a' + letter(random));
      } else {
        for (int edit = 0; edit < round % 17; ++edit) b[random() % b.size()] = static_cast<char32_t>(U'a' + letter(random));
        b.erase(0, random() % 3);
      }
      if (b.empty()) b.push_back(U'a');
      EXPECT_EQ(common::jaro_winkler(a, b), reference_jaro_winkler(a, b)) << a.size() << " " << b.size();
      EXPECT_EQ(common::jaro_winkler(b, a), reference_jaro_winkler(b, a));
    }
  }
}

}  // namespace
