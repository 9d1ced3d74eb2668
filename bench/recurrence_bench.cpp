// Recurrence expansion of agent-written rules over the 90-day window with
// the 500 cap: each hostile rule (rules that never match, counted series far
// back, second-by-second rules) next to its floor from the same run, the
// plain daily rule over the same window.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "db/tasks/recurrence.hpp"
#include "db/tasks/rrule_expander.hpp"

namespace {

template <class F>
double best_seconds(int runs, F&& f) {
  double best = 1e9;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  const common::TimePoint now = common::now();
  const common::TimePoint end = now + std::chrono::hours(24 * db::kRecurrenceWindowDays);
  std::size_t sink = 0;
  auto expand = [&](const char* text) {
    auto r = db::expand_rrule(text, now, end, db::kMaxRecurrenceOccurrences);
    sink += r ? r->size() + 1 : 1;
  };
  const char* floor_text = "DTSTART:20200101T090000Z\nRRULE:FREQ=DAILY";
  const double floor = best_seconds(20, [&] { expand(floor_text); });
  const char* cases[] = {
      "DTSTART:20160101T000000Z\nRRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30",
      "DTSTART:20160101T000000Z\nRRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30",
      "DTSTART:20160101T000000Z\nRRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30",
      "DTSTART:20160101T000000Z\nRRULE:FREQ=SECONDLY;COUNT=1000000000",
      "DTSTART:20160101T000000Z\nRRULE:FREQ=SECONDLY;COUNT=5;BYMONTH=2;BYMONTHDAY=30",
      "DTSTART:19300101T000000Z\nRRULE:FREQ=DAILY;COUNT=50000;BYMONTH=2;BYMONTHDAY=30",
      "DTSTART:20160101T000000Z\nRRULE:FREQ=SECONDLY",
      "DTSTART:20160101T000000Z\nRRULE:FREQ=HOURLY;BYDAY=MO",
  };
  std::printf("floor: FREQ=DAILY over the window  %8.3f ms\n", floor * 1e3);
  for (const char* text : cases) {
    const double ours = best_seconds(3, [&] { expand(text); });
    std::printf("ratio %8.1fx  ours %8.3f ms  floor %6.3f ms  %s\n", ours / floor, ours * 1e3, floor * 1e3,
                text + 25);
  }
  return sink == 0 ? 1 : 0;
}
