/*
 * Turns time points into text stamps, and RFC 3339 text back into time points. Each formatter
 * first cuts the time into whole seconds and a non-negative rest in nanoseconds, lets gmtime_r or
 * localtime_r break the seconds down, and prints the fields. The parser goes the other way by its
 * own arithmetic: it checks fixed character positions, counts days since 1970 and subtracts the
 * offset. Nothing is stored between calls, but the local forms depend on the time zone of the
 * process.
 */
#include "common/time_format.hpp"

#include <fmt/core.h>

#include <cctype>
#include <ctime>
#include <limits>

namespace common {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Split {
  std::time_t secs;
  long nanos;  // 0..999999999
};

// duration_cast cuts toward zero, so a time before 1970 leaves a negative rest; borrowing one
// second brings it into range. For -0.25 s the cast gives 0 s and -250,000,000 ns, which becomes
// -1 s and 750,000,000 ns.
Split split(TimePoint t) {
  auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto rest = duration_cast<nanoseconds>(since - secs);
  if (rest.count() < 0) {
    secs -= seconds(1);
    rest += seconds(1);
  }
  return {static_cast<std::time_t>(secs.count()), static_cast<long>(rest.count())};
}

// The coarsest unit is tried first, so the shortest exact form wins: 120,000,000 gives ".120",
// 123,456,000 gives ".123456" and 1 gives ".000000001".
std::string auto_fraction(long nanos) {
  if (nanos == 0) return "";
  if (nanos % 1000000 == 0) return fmt::format(".{:03}", nanos / 1000000);
  if (nanos % 1000 == 0) return fmt::format(".{:06}", nanos / 1000);
  return fmt::format(".{:09}", nanos);
}

std::string date_time(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The sign is split off first so that division and remainder work on a positive number: -12600
// gives "-03:30".
std::string offset_text(long offset_seconds) {
  char sign = offset_seconds < 0 ? '-' : '+';
  long a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

}  // namespace

TimePoint now() { return std::chrono::time_point_cast<nanoseconds>(Clock::now()); }

std::string utc_millis_z(TimePoint t) {
  Split s = split(t);
  std::tm tm{};
  gmtime_r(&s.secs, &tm);
  // The fraction is cut, not rounded: 999,999,999 ns prints as ".999" and never carries into the
  // seconds already formatted.
  return fmt::format("{}.{:03}Z", date_time(tm), s.nanos / 1000000);
}

std::string utc_zero_offset(TimePoint t) {
  Split s = split(t);
  std::tm tm{};
  gmtime_r(&s.secs, &tm);
  return date_time(tm) + auto_fraction(s.nanos) + "+00:00";
}

std::string local_offset(TimePoint t) {
  Split s = split(t);
  std::tm tm{};
  localtime_r(&s.secs, &tm);
  return date_time(tm) + auto_fraction(s.nanos) + offset_text(tm.tm_gmtoff);
}

std::string local_compact(TimePoint t) {
  Split s = split(t);
  std::tm tm{};
  localtime_r(&s.secs, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string local_console(TimePoint t) {
  Split s = split(t);
  std::tm tm{};
  localtime_r(&s.secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, s.nanos / 1'000'000);
}

// Rounds down, also before 1970: half a second before the epoch gives -1, not 0.
std::int64_t unix_seconds(TimePoint t) { return split(t).secs; }

namespace {
// Reads exactly `n` digits and writes `out` only on success. The cast matters because isdigit is
// undefined for negative char values.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the year's end; January and February
  // belong to the year before.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years, so yoe stays within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11; for April, (153 * 1 + 2) / 5 gives the 31 days of
  // March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days. For 1970-01-01, era 4 gives 584388 and doe is 135080; together
  // they are 719468, so the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
}  // namespace

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test comes before the first direct index, so every position up to 18 exists when it
  // is read.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  // Second 60 is let through for leap seconds; 23:59:60 yields the same time as 00:00:00 of the
  // next day.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  size_t pos = 19;
  long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // The first digit weighs 100,000,000 ns, so ".5" gives 500,000,000. After nine digits the
      // scale is 0 and further digits add nothing.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  long offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om))
      return std::nullopt;
    // The sign is read through `pos`, so this must come before the step past the six offset
    // characters.
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to reach UTC: 05:46:17+01:00 becomes 04:46:17.
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // A TimePoint counts nanoseconds in 64 bits (years 1678 to 2262): a time
  // outside that span has no value rather than a wrapped one.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (secs < -kMaxSeconds || secs > kMaxSeconds) return std::nullopt;
  return TimePoint(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

}  // namespace common
