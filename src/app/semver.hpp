// Semantic versions (MAJOR.MINOR.PATCH[-pre][+build]) and version
// requirements, as the update manifest uses them.
//
// Ordering: major, minor and patch numerically; then the pre-release by
// Semantic Versioning precedence (a version with one ranks below the same
// version without); then, as a final tie-break, the build metadata: an empty
// build ranks below any other, identifiers are compared one by one (numeric
// ones by value and then by length, numeric below alphanumeric, alphanumeric
// in ASCII order), and the build whose identifiers run out first ranks lower.
// So 1.8.1+2 ranks above 1.8.1, and two versions rank equal only when their
// texts are equal.
//
// A requirement is one or more comparators joined by commas, all of which
// must hold. A comparator is an operator (=, >, >=, <, <=, ~, ^; none means ^)
// and a version whose minor and patch may be left out or written *, x or X;
// a lone * allows every version. A version with a pre-release satisfies a
// requirement only when one of its comparators names the same major, minor
// and patch with a pre-release. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  // The canonical text: MAJOR.MINOR.PATCH, then "-pre" and "+build" when present.
  std::string to_string() const;
};

// Strict Semantic Versioning 2.0.0 syntax; nothing may surround the version,
// whitespace included. No value when the text does not read.
std::optional<Version> parse_version(std::string_view text);

// Negative, zero or positive as `a` ranks below, equal to or above `b`.
int compare(const Version& a, const Version& b);
inline bool operator<(const Version& a, const Version& b) { return compare(a, b) < 0; }
inline bool operator>(const Version& a, const Version& b) { return compare(a, b) > 0; }

enum class Op { kExact, kGreater, kGreaterEq, kLess, kLessEq, kTilde, kCaret, kWildcard };

struct Comparator {
  Op op = Op::kCaret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor;
  std::optional<std::uint64_t> patch;
  std::vector<std::string> pre;
};

struct VersionReq {
  std::vector<Comparator> comparators;  // empty: the lone "*"
  bool matches(const Version& version) const;
};

// No value when the text is not a requirement.
std::optional<VersionReq> parse_req(std::string_view text);

}  // namespace semver
