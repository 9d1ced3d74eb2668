/*
 * Measures one search on the calling thread. The SearchClock constructor records baselines for
 * time, thread usage and page cache misses, lap() charges the time since the previous lap to a
 * step, and the destructor turns the baselines into differences and copies the result to the
 * thread-local slot behind last_search_timing(). While the clock lives, note_search_step() reaches
 * its timing through a thread-local pointer, so a step needs no clock passed to it.
 */
#include "db/search_timing.hpp"

#include <sqlite3.h>

#include <fmt/core.h>

namespace db {
namespace {

thread_local SearchTiming last;
thread_local SearchTiming* timing_now = nullptr;

double ms_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; }

// Indexed by SearchTiming::Step, so the names must stay in the order of that enum.
constexpr const char* kStepNames[SearchTiming::kSteps] = {"begin", "rows",       "vectors", "text",
                                                          "names", "vector scan", "filters", "rank"};

}  // namespace

std::string SearchTiming::describe() const {
  std::string out;
  for (int s = 0; s < kSteps; ++s) out += fmt::format("{}{} {:.2f}", s ? ", " : "", kStepNames[s], step_ms[s]);
  out += fmt::format("; cpu {:.2f} ms, switches {}/{}, misses {}", cpu_ms, voluntary_switches, involuntary_switches,
                     cache_misses);
  if (!notes.empty()) out += "; " + notes;
  return out;
}

SearchClock::SearchClock(sqlite3* db) : db_(db), started_(Clock::now()), last_(started_) {
  getrusage(RUSAGE_THREAD, &usage_);
  int highest = 0;
  // The reset flag is 0, so the connection's counter runs on and the destructor subtracts this
  // baseline.
  if (db_) sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_MISS, &misses_, &highest, 0);
  timing_now = &timing_;
}

void note_search_step(std::string_view note) {
  if (!timing_now) return;
  if (!timing_now->notes.empty()) timing_now->notes += ", ";
  timing_now->notes += note;
}

void SearchClock::lap(SearchTiming::Step step) {
  const Clock::time_point now = Clock::now();
  // Adds instead of assigning, so a step lapped twice holds the sum of both stretches.
  timing_.step_ms[step] += std::chrono::duration<double, std::milli>(now - last_).count();
  last_ = now;
}

SearchClock::~SearchClock() {
  timing_.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
  rusage now{};
  getrusage(RUSAGE_THREAD, &now);
  timing_.cpu_ms = ms_of(now.ru_utime) + ms_of(now.ru_stime) - ms_of(usage_.ru_utime) - ms_of(usage_.ru_stime);
  timing_.voluntary_switches = now.ru_nvcsw - usage_.ru_nvcsw;
  timing_.involuntary_switches = now.ru_nivcsw - usage_.ru_nivcsw;
  int misses = 0, highest = 0;
  if (db_ && sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 0) == SQLITE_OK)
    timing_.cache_misses = misses - misses_;
  timing_now = nullptr;
  last = timing_;
}

const SearchTiming& last_search_timing() { return last; }

}  // namespace db
