/*
 * Converts decimal text to a double and back, independent of the locale. parse_decimal_f64 takes
 * off the sign, handles the words for infinity and NaN, checks the whole literal and leaves the
 * rounding to from_chars, with a path of its own for results out of range. format_f64_shortest
 * takes the fewest digits that read back to the same value and chooses between plain and exponent
 * notation.
 */
#include "common/decimal.hpp"
#include "common/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace common {
namespace {


bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_decimal_f64(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    // from_chars refuses a leading plus, so the sign is removed here and applied at the end, which
    // also turns "-0" into negative zero.
    body.remove_prefix(1);
  }
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Validate the whole literal first; from_chars alone would accept a prefix
  // and forms such as "nan(x)" or hex digits after "0x".
  std::size_t pos = 0, digits = 0;
  bool point = false;
  // A second point ends the scan, and the length check further down then refuses text such as
  // "1.2.3".
  while (pos < body.size() && (is_digit(body[pos]) || (body[pos] == '.' && !point))) {
    if (body[pos] == '.')
      point = true;
    else
      ++digits;
    ++pos;
  }
  // Refuses empty text, a lone sign and a lone point; "5." and ".5" each have a digit and go on.
  if (digits == 0) return std::nullopt;
  if (pos < body.size() && (body[pos] == 'e' || body[pos] == 'E')) {
    ++pos;
    if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) ++pos;
    std::size_t exp_digits = 0;
    while (pos < body.size() && is_digit(body[pos])) ++pos, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (pos != body.size()) return std::nullopt;

  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                   std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone when it is out of range; a decimal
    // reader rounds to infinity or to zero, by the magnitude of the literal.
    long magnitude = 0;  // decimal exponent of the first significant digit
    bool seen_point = false, seen_digit = false;
    std::size_t i = 0;
    // Only the sign of the final magnitude matters. "1e400" gives 1 + 400 = 401 and so infinity;
    // "0.001e-400" gives -3 - 400 = -403 and so zero.
    for (; i < body.size() && body[i] != 'e' && body[i] != 'E'; ++i) {
      if (body[i] == '.') {
        seen_point = true;
      } else if (!seen_digit && body[i] == '0') {
        if (seen_point) --magnitude;
      } else {
        if (!seen_digit && seen_point) --magnitude;
        seen_digit = true;
        if (!seen_point) ++magnitude;
      }
    }
    if (i < body.size()) {
      long exp = 0;
      std::string_view rest = body.substr(i + 1);
      bool exp_negative = !rest.empty() && rest[0] == '-';
      if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
      // The exponent stops growing once it passes 100000, so a very long row of digits cannot
      // overflow it.
      for (char c : rest) exp = exp > 100000 ? exp : exp * 10 + (c - '0');
      magnitude += exp_negative ? -exp : exp;
    }
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string format_f64_shortest(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // 64 bytes always hold a double in scientific form
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  std::string digits;
  std::size_t e = sci.find('e');
  for (std::size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  int exponent = 0;
  // to_chars writes a plus before exponents of zero and above, which from_chars would refuse; a
  // minus is left for it to read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int n = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // position of the decimal point after the first digit
  // Plain notation covers kk from -4 to 16. 1500 has digits "15" and kk 4, so two zeros are added:
  // "1500.0". 12.5 has "125" and kk 2: "12.5". 0.00001 has "1" and kk -4: "0.00001". Beyond that,
  // 1e16 (kk 17) and 1e-6 (kk -5) take the exponent form.
  if (n <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace common
