// Expansion of an RFC 5545 recurrence rule (libical) into the occurrences
// that fall inside a time window.
//
// The input is the two-line text "DTSTART:<%Y%m%dT%H%M%SZ>\nRRULE:<rule>".
// Rules come from agents, so the work is bounded whatever the rule:
//   - iteration starts at the window where the frequency allows it (whole
//     periods are skipped arithmetically), else at the anchor;
//   - the rule's end is clamped to the window's end, so a rule that never
//     matches stops there instead of running on to the library's last year;
//   - rules finer than a day are walked one matching day at a time, the days
//     found first by the rule's day filters, under a fixed budget of steps;
//   - at most `max_occurrences` are returned and at most kMaxIterations
//     occurrences are drawn from the library.
// Times are UTC throughout; there is no time zone and no daylight saving.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/time_format.hpp"

namespace db {

// Occurrences drawn from the library per expansion, inside or before the window.
inline constexpr std::size_t kMaxRruleIterations = 100000;

// Whether libical reads the RRULE body (no "RRULE:" prefix) as a rule this
// expander accepts; the reason when not.
common::Result<void, std::string> check_rrule(std::string_view rule);

// The occurrences in [window_start, window_end], ascending, at most
// `max_occurrences`; or the reason the text is refused.
common::Result<std::vector<common::TimePoint>, std::string> expand_rrule(std::string_view text,
                                                                        common::TimePoint window_start,
                                                                        common::TimePoint window_end,
                                                                        std::size_t max_occurrences);

}  // namespace db
