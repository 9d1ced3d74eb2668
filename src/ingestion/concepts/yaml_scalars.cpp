// The core-schema resolution of plain YAML scalars, shared by the front-matter
// reader (what a value means) and writer (whether a text can stand plain).
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <re2/re2.h>

#include "ingestion/concepts/frontmatter_yaml.hpp"

namespace ingestion::okf_sync {
namespace {

bool is_null_word(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

std::optional<bool> bool_word(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

// Takes the digits without sign or base prefix and picks the first type that holds the value:
// int64, then uint64, then double. For example 9223372036854775808 becomes a uint64, but with a
// minus sign it is INT64_MIN.
common::Json integer_value(const std::string& digits, int base, bool negative) {
  // strtoull sets errno only on failure, so a stale ERANGE would send a small number down the
  // double path.
  errno = 0;
  char* end = nullptr;
  unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
  if (errno == ERANGE) return std::strtod((negative ? "-" + digits : digits).c_str(), nullptr);
  if (!negative) {
    if (magnitude <= static_cast<unsigned long long>(INT64_MAX)) return static_cast<std::int64_t>(magnitude);
    return static_cast<std::uint64_t>(magnitude);
  }
  if (magnitude <= static_cast<unsigned long long>(INT64_MAX)) return -static_cast<std::int64_t>(magnitude);
  // 2^63 does not fit a positive int64, so it cannot be cast and then negated like the smaller
  // magnitudes.
  if (magnitude == static_cast<unsigned long long>(INT64_MAX) + 1ULL) return INT64_MIN;
  return -static_cast<double>(magnitude);
}

}  // namespace

// The order of the tests matters: the floating pattern also matches "42", so decimal must come
// first or integers would turn into doubles. "0x1F" gives 31 and "0o17" gives 15.
common::Json resolve_plain_scalar(std::string_view text) {
  if (is_null_word(text)) return nullptr;
  if (auto b = bool_word(text)) return *b;
  static const RE2 decimal("([-+]?)([0-9]+)");
  static const RE2 octal("0o([0-7]+)");
  static const RE2 hexadecimal("0x([0-9a-fA-F]+)");
  static const RE2 floating(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  static const RE2 special(R"([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  const re2::StringPiece piece(text.data(), text.size());
  std::string sign, digits;
  if (RE2::FullMatch(piece, decimal, &sign, &digits)) return integer_value(digits, 10, sign == "-");
  if (RE2::FullMatch(piece, octal, &digits)) return integer_value(digits, 8, false);
  if (RE2::FullMatch(piece, hexadecimal, &digits)) return integer_value(digits, 16, false);
  if (RE2::FullMatch(piece, floating)) {
    const double value = std::strtod(std::string(text).c_str(), nullptr);
    // Text such as "1e999" overflows to infinity, which JSON cannot express, so it becomes null
    // like the .inf and .nan words below.
    if (!std::isfinite(value)) return nullptr;
    return value;
  }
  if (RE2::FullMatch(piece, special)) return nullptr;
  return std::string(text);
}

}  // namespace ingestion::okf_sync
