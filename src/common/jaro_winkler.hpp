// Jaro-Winkler similarity over Unicode scalar values.
//
// Jaro: characters match when equal and at most max(1, L/2) - 1 positions
// apart (L the longer length); each character of `a` takes the first unmatched
// equal character of `b` in its window. With m matches and t half the number
// of positions where the two matched sequences differ (rounded down):
//   jaro = (m/|a| + m/|b| + (m - t)/m) / 3
// Winkler: when jaro > 0.7, add 0.1 * p * (1 - jaro) for a common prefix of p
// characters, p at most 4. Two empty texts score 1.0, one empty text 0.0.
// The terms are evaluated in exactly this order, so thresholds such as 0.92
// are met by the texts that meet them on paper.
#pragma once

#include <string_view>

namespace common {

double jaro_winkler(std::u32string_view a, std::u32string_view b);
// Decodes both texts (invalid bytes as U+FFFD) and compares them as they are;
// callers lower-case first when case is not to count.
double jaro_winkler(std::string_view a, std::string_view b);

}  // namespace common
