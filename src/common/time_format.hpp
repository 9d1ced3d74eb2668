// The time stamp forms of the program, one function each:
//   utc_millis_z       2026-12-19T04:46:17.123Z          facts, provenance
//   utc_zero_offset    2026-12-19T04:46:17.123456+00:00   postings, access requests,
//                                                        agent stamps, sync runs
//   local_offset       2026-12-19T05:46:17.123456+01:00   events and logs
//   local_compact      20261219-054617                    file-name suffixes
//   local_console      2026-12-19 05:46:17.123            console lines
// The "offset" forms print the fraction of a second as the clock gives it:
// none, 3, 6 or 9 digits, the fewest that hold it exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

TimePoint now();

std::string utc_millis_z(TimePoint t);
std::string utc_zero_offset(TimePoint t);
std::string local_offset(TimePoint t);
std::string local_compact(TimePoint t);
std::string local_console(TimePoint t);

inline std::string utc_millis_z_now() { return utc_millis_z(now()); }
inline std::string utc_zero_offset_now() { return utc_zero_offset(now()); }
inline std::string local_offset_now() { return local_offset(now()); }
inline std::string local_compact_now() { return local_compact(now()); }

// Parses RFC 3339 text with any offset ("Z", "+hh:mm", "-hh:mm"), with or
// without a fraction; a space may stand for the "T". No value when malformed.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// Seconds since the Unix epoch.
std::int64_t unix_seconds(TimePoint t);

}  // namespace common
