/*
 * Parses versions and version requirements, orders versions, and decides whether a version meets a
 * requirement. The take_ functions consume text from the front of a shared view, so parse_req can
 * walk a comma-separated list one comparator at a time. Matching asks that every comparator accept
 * the version and then applies an extra rule to pre-releases. Malformed input gives an empty
 * optional instead of an exception.
 */
#include "app/semver.hpp"

#include <algorithm>

namespace semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ident_char(char c) { return is_digit(c) || is_alpha(c) || c == '-'; }
bool is_wildcard(char c) { return c == '*' || c == 'x' || c == 'X'; }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Strips the space character only; a tab or newline stays and makes the parse fail.
std::string_view trim_spaces_left(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// A decimal number without leading zeros that fits in 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 gives exactly UINT64_MAX and passes; digit 6 lowers the limit
    // to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric pre-release identifiers
// carry no leading zeros (build identifiers may).
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = s.find('.');
    const auto ident = s.substr(0, dot);
    // The empty test catches "a..b", a trailing dot as in "a.", and wholly empty input.
    if (ident.empty() || !std::all_of(ident.begin(), ident.end(), is_ident_char)) return std::nullopt;
    // "0" and "01a" pass, "01" does not.
    if (pre_release && all_digits(ident) && ident.size() > 1 && ident.front() == '0') return std::nullopt;
    out.emplace_back(ident);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Digit strings of any length by value; equal values are then ranked by
// length (so "01" ranks above "1").
int compare_numeric(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  const auto va = strip(a), vb = strip(b);
  // Without leading zeros the longer string is the larger number, so 9 ranks below 10, which a
  // plain text comparison would reverse. This also avoids any 64-bit limit.
  if (va.size() != vb.size()) return va.size() < vb.size() ? -1 : 1;
  if (const int c = va.compare(vb); c != 0) return c < 0 ? -1 : 1;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

int compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) return compare_numeric(a, b);
  // A numeric identifier ranks below one with letters or hyphens: "1" comes before "alpha".
  if (na != nb) return na ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Identifier by identifier; the list that runs out first ranks lower.
int compare_identifier_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const auto common_len = std::min(a.size(), b.size());
  for (std::size_t ident_idx = 0; ident_idx < common_len; ++ident_idx) {
    if (const int c = compare_identifier(a[ident_idx], b[ident_idx]); c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Pre-release precedence: no pre-release ranks above any pre-release.
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return 0;
    return a.empty() ? 1 : -1;
  }
  return compare_identifier_lists(a, b);
}

int compare_u64(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Reads the longest run of identifier characters and dots.
std::string_view take_identifier_run(std::string_view& text) {
  std::size_t len = 0;
  while (len < text.size() && (is_ident_char(text[len]) || text[len] == '.')) ++len;
  const auto run = text.substr(0, len);
  text.remove_prefix(len);
  return run;
}

// Takes the whole run of digits or, on failure, leaves `text` untouched. Characters after the
// digits are for the caller to judge.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::size_t len = 0;
  while (len < text.size() && is_digit(text[len])) ++len;
  auto value = parse_number(text.substr(0, len));
  if (value) text.remove_prefix(len);
  return value;
}

// One comparator at the front of `text`; `text` is left after it and the
// spaces that follow it.
std::optional<Comparator> take_comparator(std::string_view& text) {
  Comparator cmp;
  bool default_op = false;
  // Two-character operators are tested first; otherwise ">=1" would read as ">" and fail on the
  // "=" where a number is due.
  if (text.starts_with(">=")) {
    cmp.op = Op::kGreaterEq;
    text.remove_prefix(2);
  } else if (text.starts_with("<=")) {
    cmp.op = Op::kLessEq;
    text.remove_prefix(2);
  } else if (text.starts_with('>')) {
    cmp.op = Op::kGreater;
    text.remove_prefix(1);
  } else if (text.starts_with('<')) {
    cmp.op = Op::kLess;
    text.remove_prefix(1);
  } else if (text.starts_with('=')) {
    cmp.op = Op::kExact;
    text.remove_prefix(1);
  } else if (text.starts_with('~')) {
    cmp.op = Op::kTilde;
    text.remove_prefix(1);
  } else if (text.starts_with('^')) {
    cmp.op = Op::kCaret;
    text.remove_prefix(1);
  } else {
    default_op = true;
  }
  text = trim_spaces_left(text);

  auto major = take_number(text);
  if (!major) return std::nullopt;
  cmp.major = *major;

  // A wildcard leaves its part unset, and the operator becomes kWildcard only if none was written:
  // "1.*" is a wildcard, while ">1.*" stays kGreater with no minor. "1.*.*" reads, "1.*.3" does
  // not.
  bool has_wildcard = false;
  if (text.starts_with('.')) {
    text.remove_prefix(1);
    if (!text.empty() && is_wildcard(text.front())) {
      text.remove_prefix(1);
      has_wildcard = true;
      if (default_op) cmp.op = Op::kWildcard;
    } else {
      cmp.minor = take_number(text);
      if (!cmp.minor) return std::nullopt;
    }
    if (text.starts_with('.')) {
      text.remove_prefix(1);
      if (!text.empty() && is_wildcard(text.front())) {
        text.remove_prefix(1);
        if (default_op) cmp.op = Op::kWildcard;
      } else if (has_wildcard) {
        return std::nullopt;  // nothing concrete may follow a wildcard
      } else {
        cmp.patch = take_number(text);
        if (!cmp.patch) return std::nullopt;
      }
    }
  }

  if (text.starts_with('-')) {
    // A pre-release needs all three numbers: "1.2.3-rc.1" reads, "1.2-rc.1" does not.
    if (!cmp.minor || !cmp.patch) return std::nullopt;
    text.remove_prefix(1);
    auto pre = parse_identifiers(take_identifier_run(text), true);
    if (!pre) return std::nullopt;
    cmp.pre = std::move(*pre);
  }
  if (text.starts_with('+')) {
    if (!cmp.patch) return std::nullopt;
    text.remove_prefix(1);
    // Build metadata does not take part in matching; it only has to read.
    if (!parse_identifiers(take_identifier_run(text), false)) return std::nullopt;
  }
  text = trim_spaces_left(text);
  return cmp;
}

// An unset part accepts any number, so "=1.2" takes 1.2.9. The pre-release must still be equal, so
// 1.2.9-beta fails.
bool matches_exact(const Comparator& cmp, const Version& v) {
  if (v.major != cmp.major) return false;
  if (cmp.minor && v.minor != *cmp.minor) return false;
  if (cmp.patch && v.patch != *cmp.patch) return false;
  return compare_pre(v.pre, cmp.pre) == 0;
}

// The first differing part decides. An unset part stands for its whole range, and nothing inside
// that range is greater: ">1.2" refuses 1.2.9 and takes 1.3.0.
bool matches_greater(const Comparator& cmp, const Version& v) {
  if (v.major != cmp.major) return v.major > cmp.major;
  if (!cmp.minor) return false;
  if (v.minor != *cmp.minor) return v.minor > *cmp.minor;
  if (!cmp.patch) return false;
  if (v.patch != *cmp.patch) return v.patch > *cmp.patch;
  return compare_pre(v.pre, cmp.pre) > 0;
}

// Mirror of matches_greater: "<1.2" refuses 1.2.0 and takes 1.1.9.
bool matches_less(const Comparator& cmp, const Version& v) {
  if (v.major != cmp.major) return v.major < cmp.major;
  if (!cmp.minor) return false;
  if (v.minor != *cmp.minor) return v.minor < *cmp.minor;
  if (!cmp.patch) return false;
  if (v.patch != *cmp.patch) return v.patch < *cmp.patch;
  return compare_pre(v.pre, cmp.pre) < 0;
}

// Only the patch may grow: "~1.2.3" takes 1.2.9 but not 1.3.0, and "~1" takes any 1.x release. The
// pre-release is compared only when no patch difference has decided.
bool matches_tilde(const Comparator& cmp, const Version& v) {
  if (v.major != cmp.major) return false;
  if (cmp.minor && v.minor != *cmp.minor) return false;
  if (cmp.patch && v.patch != *cmp.patch) return v.patch > *cmp.patch;
  return compare_pre(v.pre, cmp.pre) >= 0;
}

// The leftmost non-zero part must stay fixed: "^1.2.3" takes 1.9.0 but not 2.0.0, "^0.2.3" takes
// 0.2.9 but not 0.3.0, and "^0.0.3" takes 0.0.3 alone among releases.
bool matches_caret(const Comparator& cmp, const Version& v) {
  if (v.major != cmp.major) return false;
  if (!cmp.minor) return true;
  const auto minor = *cmp.minor;
  // Without a patch, "^1.2" takes 1.2 and later minors, while "^0.2" and "^0.0" hold the minor
  // fixed.
  if (!cmp.patch) return cmp.major > 0 ? v.minor >= minor : v.minor == minor;
  const auto patch = *cmp.patch;
  if (cmp.major > 0) {
    if (v.minor != minor) return v.minor > minor;
    if (v.patch != patch) return v.patch > patch;
  } else if (minor > 0) {
    if (v.minor != minor) return false;
    if (v.patch != patch) return v.patch > patch;
  } else if (v.minor != minor || v.patch != patch) {
    return false;
  }
  return compare_pre(v.pre, cmp.pre) >= 0;
}

bool matches_comparator(const Comparator& cmp, const Version& v) {
  switch (cmp.op) {
    case Op::kExact:
    case Op::kWildcard: return matches_exact(cmp, v);
    case Op::kGreater: return matches_greater(cmp, v);
    // Both tests are needed for partial versions: ">=1.2" takes 1.2.9 through the exact test and
    // 1.3.0 through the greater one.
    case Op::kGreaterEq: return matches_exact(cmp, v) || matches_greater(cmp, v);
    case Op::kLess: return matches_less(cmp, v);
    case Op::kLessEq: return matches_exact(cmp, v) || matches_less(cmp, v);
    case Op::kTilde: return matches_tilde(cmp, v);
    case Op::kCaret: return matches_caret(cmp, v);
  }
  return false;
}

}  // namespace

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  auto join = [&out](char lead, const std::vector<std::string>& idents) {
    if (idents.empty()) return;
    out += lead;
    for (std::size_t ident_idx = 0; ident_idx < idents.size(); ++ident_idx) {
      if (ident_idx > 0) out += '.';
      out += idents[ident_idx];
    }
  };
  join('-', pre);
  join('+', build);
  return out;
}

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  // The build part is cut off first because it may contain hyphens: in "1.0.0+a-b" the dash must
  // not start a pre-release. The search for '-' below takes the first one, so "1.0.0-a-b" keeps
  // "a-b" whole.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t part_idx = 0; part_idx < 3; ++part_idx) {
    const auto dot = text.find('.');
    const bool last = part_idx == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[part_idx] = *number;
    if (!last) text.remove_prefix(dot + 1);
  }
  return v;
}

// A total order that also counts build metadata, so 1.0.0 ranks below 1.0.0+1, and 0 means the two
// agree in every part. Requirement matching ignores the build.
int compare(const Version& a, const Version& b) {
  if (int c = compare_u64(a.major, b.major)) return c;
  if (int c = compare_u64(a.minor, b.minor)) return c;
  if (int c = compare_u64(a.patch, b.patch)) return c;
  if (int c = compare_pre(a.pre, b.pre)) return c;
  return compare_identifier_lists(a.build, b.build);
}

bool VersionReq::matches(const Version& version) const {
  for (const auto& cmp : comparators) {
    if (!matches_comparator(cmp, version)) return false;
  }
  if (version.pre.empty()) return true;
  // A pre-release also needs a comparator that names a pre-release of the same three numbers.
  // ">=1.2.3-alpha" takes 1.2.3-beta but refuses 1.3.0-alpha, though that ranks higher. An empty
  // list, as from "*", therefore takes releases only.
  return std::any_of(comparators.begin(), comparators.end(), [&](const Comparator& cmp) {
    return cmp.major == version.major && cmp.minor == version.minor && cmp.patch == version.patch &&
           !cmp.pre.empty();
  });
}

std::optional<VersionReq> parse_req(std::string_view text) {
  constexpr std::size_t kMaxComparators = 32;
  text = trim_spaces_left(text);
  if (!text.empty() && is_wildcard(text.front())) {
    // Only a lone wildcard: "*, <2" and "*.1" do not read.
    if (trim_spaces_left(text.substr(1)).empty()) return VersionReq{};
    return std::nullopt;
  }
  VersionReq req;
  while (true) {
    auto cmp = take_comparator(text);
    if (!cmp) return std::nullopt;
    req.comparators.push_back(std::move(*cmp));
    if (text.empty()) return req;
    // Exactly 32 comparators read; a comma after the 32nd fails. Anything but a comma between
    // comparators fails too, as in "1.2 3".
    if (text.front() != ',' || req.comparators.size() == kMaxComparators) return std::nullopt;
    // After a trailing comma nothing is left, so the next take_comparator fails and "1.2," is
    // refused.
    text = trim_spaces_left(text.substr(1));
  }
}

}  // namespace semver
