/* Bounded recurrence expansion over libical.
 *
 * Invariants:
 *   - every libical iterator is given an UNTIL no later than the window's
 *     end, so no single icalrecur_iterator_next call can scan past it;
 *   - rules of one day or longer (DAILY ... YEARLY) draw at most
 *     kMaxRruleIterations occurrences, starting at the window for DAILY and
 *     WEEKLY without COUNT (the anchor moved forward by whole periods keeps
 *     every later occurrence of the series);
 *   - rules finer than a day (HOURLY, MINUTELY, SECONDLY) are walked per day
 *     that passes the rule's day filters (found by a DAILY rule with those
 *     filters), each day by an iterator clamped to that day; the walk stops
 *     once kStepBudget steps (the day's slots at the rule's frequency) are
 *     spent, so a rule whose time filters never match cannot spin;
 *   - with COUNT the walk starts at the anchor, since the occurrences before
 *     the window use up the count; COUNT is then counted here, not by libical.
 * Steps: parse the two lines, parse the rule, check it, expand, filter to
 * the window, cut to the maximum.
 */
#include "db/tasks/rrule_expander.hpp"

#include <libical/ical.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace db {
namespace {

using common::TimePoint;
using Seconds = std::int64_t;

constexpr Seconds kDay = 86400;
// Slots of the rule's frequency that a walk may visit (about a tenth of a
// second of libical's stepping on this machine class).
constexpr Seconds kStepBudget = 100000;

Seconds to_seconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
TimePoint from_seconds(Seconds s) { return TimePoint(std::chrono::seconds(s)); }

Seconds floor_div(Seconds a, Seconds b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// libical makes its UTC zone on first use; a function-local static makes
// that first use once, whichever thread (maintenance, a task write) is first.
icaltimezone* utc_zone() {
  static icaltimezone* const zone = icaltimezone_get_utc_timezone();
  return zone;
}

icaltimetype ical_at(Seconds s) {
  return icaltime_from_timet_with_zone(static_cast<time_t>(s), 0, utc_zone());
}
Seconds seconds_of(icaltimetype t) {
  return static_cast<Seconds>(icaltime_as_timet_with_zone(t, utc_zone()));
}

std::string ical_error_text(const char* what) {
  std::string text = what;
  if (icalerrno != ICAL_NO_ERROR) {
    text += ": ";
    text += icalerror_strerror(icalerrno);
  }
  return text;
}

bool has_values(const short* values) { return values[0] != ICAL_RECURRENCE_ARRAY_MAX; }

// Length of one period of a fixed-length frequency, in seconds.
std::optional<Seconds> fixed_period(const icalrecurrencetype& rule) {
  const Seconds interval = rule.interval > 0 ? rule.interval : 1;
  switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE: return interval;
    case ICAL_MINUTELY_RECURRENCE: return 60 * interval;
    case ICAL_HOURLY_RECURRENCE: return 3600 * interval;
    case ICAL_DAILY_RECURRENCE: return kDay * interval;
    case ICAL_WEEKLY_RECURRENCE: return 7 * kDay * interval;
    default: return std::nullopt;
  }
}

// The first start of a period of the series at or after `at` (the anchor
// itself when it is later).
Seconds aligned_start(Seconds anchor, Seconds period, Seconds at) {
  if (at <= anchor) return anchor;
  const Seconds periods = floor_div(at - anchor + period - 1, period);
  return anchor + periods * period;
}

// The last start of a period at or before `at`, never before the anchor.
Seconds aligned_floor(Seconds anchor, Seconds period, Seconds at) {
  if (at <= anchor) return anchor;
  return anchor + floor_div(at - anchor, period) * period;
}

struct Iterator {
  icalrecur_iterator* it = nullptr;
  Iterator(const icalrecurrencetype& rule, Seconds start) : it(icalrecur_iterator_new(rule, ical_at(start))) {}
  ~Iterator() {
    if (it) icalrecur_iterator_free(it);
  }
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;
  std::optional<Seconds> next() {
    const icaltimetype t = icalrecur_iterator_next(it);
    if (icaltime_is_null_time(t)) return std::nullopt;
    return seconds_of(t);
  }
};

struct Window {
  Seconds start;
  Seconds end;
  std::size_t max;
};

using Expansion = common::Result<std::vector<TimePoint>, std::string>;

// A walk that ran out of budget: what it found stands; having found nothing
// is a refusal rather than a silently empty series.
Expansion budget_result(std::vector<TimePoint> found) {
  if (!found.empty()) return found;
  return common::Err(std::string("the rule needs too many steps to reach the coming days"));
}

// DAILY ... YEARLY.
Expansion expand_coarse(icalrecurrencetype rule, Seconds anchor, Seconds until, const Window& w) {
  const bool counted = rule.count > 0;
  Seconds start = anchor;
  if (!counted) {
    if (auto period = fixed_period(rule)) start = aligned_floor(anchor, *period, w.start);
  }
  rule.until = ical_at(until);
  Iterator it(rule, start);
  if (!it.it) return common::Err(ical_error_text("the rule cannot be expanded"));
  std::vector<TimePoint> out;
  int drawn = 0;
  std::size_t iteration = 0;
  for (; out.size() < w.max; ++iteration) {
    if (iteration == kMaxRruleIterations) return budget_result(std::move(out));
    auto occurrence = it.next();
    if (!occurrence || *occurrence > w.end) break;
    if (counted && ++drawn > rule.count) break;
    if (*occurrence >= w.start) out.push_back(from_seconds(*occurrence));
  }
  return out;
}

// The days (as their midnight) from `from` to `to` that pass the rule's day
// filters, at most `limit` of them.
common::Result<std::vector<Seconds>, std::string> matching_days(const icalrecurrencetype& rule, Seconds from,
                                                               Seconds to, std::size_t limit) {
  icalrecurrencetype days;
  icalrecurrencetype_clear(&days);
  days.freq = ICAL_DAILY_RECURRENCE;
  days.interval = 1;
  days.week_start = rule.week_start;
  std::copy(std::begin(rule.by_day), std::end(rule.by_day), std::begin(days.by_day));
  std::copy(std::begin(rule.by_month_day), std::end(rule.by_month_day), std::begin(days.by_month_day));
  std::copy(std::begin(rule.by_year_day), std::end(rule.by_year_day), std::begin(days.by_year_day));
  std::copy(std::begin(rule.by_month), std::end(rule.by_month), std::begin(days.by_month));
  const Seconds first = floor_div(from, kDay) * kDay;
  days.until = ical_at(to);
  Iterator it(days, first);
  if (!it.it) return common::Err(ical_error_text("the rule cannot be expanded"));
  std::vector<Seconds> out;
  while (out.size() < limit) {
    auto day = it.next();
    if (!day || *day > to) break;
    out.push_back(floor_div(*day, kDay) * kDay);
  }
  return out;
}

// HOURLY, MINUTELY, SECONDLY.
Expansion expand_fine(icalrecurrencetype rule, Seconds anchor, Seconds until, const Window& w) {
  const Seconds period = *fixed_period(rule);
  const Seconds slots_per_day = std::max<Seconds>(1, kDay / period);
  const int count = rule.count;
  rule.count = 0;
  const Seconds walk_from = count > 0 ? anchor : std::max(anchor, w.start);
  const auto day_limit = static_cast<std::size_t>(std::max<Seconds>(1, kStepBudget / slots_per_day));
  auto days = matching_days(rule, walk_from, until, day_limit);
  if (!days) return common::Err(std::move(days).error());

  std::vector<TimePoint> out;
  int drawn = 0;
  std::size_t iterations = 0;
  const bool days_cut = days->size() == day_limit;
  for (const Seconds day : *days) {
    const Seconds day_end = std::min(day + kDay - 1, until);
    const Seconds first = aligned_start(anchor, period, std::max(day, walk_from));
    if (first > day_end) continue;
    rule.until = ical_at(day_end);
    Iterator it(rule, first);
    if (!it.it) return common::Err(ical_error_text("the rule cannot be expanded"));
    while (auto occurrence = it.next()) {
      if (*occurrence > day_end || ++iterations > kMaxRruleIterations) break;
      if (count > 0 && ++drawn > count) return out;
      if (*occurrence >= w.start) {
        out.push_back(from_seconds(*occurrence));
        if (out.size() >= w.max) return out;
      }
    }
    if (iterations > kMaxRruleIterations) return budget_result(std::move(out));
  }
  if (days_cut) return budget_result(std::move(out));
  return out;
}

std::optional<Seconds> parse_dtstart(std::string_view value) {
  // %Y%m%dT%H%M%SZ exactly.
  if (value.size() != 16 || value[8] != 'T' || value[15] != 'Z') return std::nullopt;
  const std::string text(value);
  icaltimetype t = icaltime_from_string(text.c_str());
  if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t) || t.is_date) return std::nullopt;
  return seconds_of(t);
}

common::Result<icalrecurrencetype, std::string> parse_rule(std::string_view text) {
  const std::string body(text);
  if (body.find_first_of("\r\n") != std::string::npos)
    return common::Err(std::string("the rule must be a single line"));
  icalerror_clear_errno();
  icalrecurrencetype rule = icalrecurrencetype_from_string(body.c_str());
  if (rule.freq == ICAL_NO_RECURRENCE || icalerrno != ICAL_NO_ERROR)
    return common::Err(ical_error_text("cannot parse the rule"));
  if (has_values(rule.by_week_no) && rule.freq != ICAL_YEARLY_RECURRENCE)
    return common::Err(std::string("BYWEEKNO is only allowed with FREQ=YEARLY"));
  return rule;
}

}  // namespace

common::Result<void, std::string> check_rrule(std::string_view rule) {
  auto parsed = parse_rule(rule);
  if (!parsed) return common::Err(std::move(parsed).error());
  return {};
}

Expansion expand_rrule(std::string_view text, TimePoint window_start, TimePoint window_end,
                       std::size_t max_occurrences) {
  constexpr std::string_view kStart = "DTSTART:";
  constexpr std::string_view kRule = "RRULE:";
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) return common::Err(std::string("missing RRULE line"));
  const std::string_view start_line = text.substr(0, newline);
  const std::string_view rule_line = text.substr(newline + 1);
  if (start_line.substr(0, kStart.size()) != kStart) return common::Err(std::string("missing DTSTART line"));
  if (rule_line.substr(0, kRule.size()) != kRule) return common::Err(std::string("missing RRULE line"));
  const auto anchor = parse_dtstart(start_line.substr(kStart.size()));
  if (!anchor) return common::Err(std::string("DTSTART is not a UTC date-time"));
  auto parsed = parse_rule(rule_line.substr(kRule.size()));
  if (!parsed) return common::Err(std::move(parsed).error());
  icalrecurrencetype rule = *parsed;

  const Window w{to_seconds(window_start), to_seconds(window_end), max_occurrences};
  if (w.max == 0 || w.end < w.start) return std::vector<TimePoint>{};
  Seconds until = w.end;
  if (!icaltime_is_null_time(rule.until)) {
    Seconds rule_until = seconds_of(rule.until);
    if (rule.until.is_date) rule_until += kDay - 1;  // a date ends with its last second
    until = std::min(until, rule_until);
  }
  if (until < *anchor) return std::vector<TimePoint>{};
  // A counted series is walked from its anchor; the walk of a rule that
  // rarely or never matches costs its span, so the span is bounded.
  constexpr Seconds kMaxCountedSpan = 100 * 366 * kDay;
  if (rule.count > 0 && w.start - *anchor > kMaxCountedSpan)
    return common::Err(std::string("a rule with COUNT may not start more than 100 years before today"));

  switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE:
    case ICAL_MINUTELY_RECURRENCE:
    case ICAL_HOURLY_RECURRENCE:
      return expand_fine(rule, *anchor, until, w);
    default:
      return expand_coarse(rule, *anchor, until, w);
  }
}

}  // namespace db
