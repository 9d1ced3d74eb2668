// Where a search's time went, to find what makes a few of them slow: each
// step's wall time, and the thread's CPU time, context switches and page
// cache misses over the search. A wall time well above the CPU time with
// involuntary switches is a thread that waited for a core; with voluntary
// ones, for a lock or the disk; misses are pages read (and decrypted)
// again, as after another handle's commit. Kept per thread for its last
// search: the search tool writes it to the debug log beside its own steps.
//
// Costs two clock reads per step and one getrusage per search.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include <sys/resource.h>

struct sqlite3;

namespace db {

struct SearchTiming {
  enum Step { Begin, Rows, Vectors, Text, Names, VectorScan, Filters, Rank, kSteps };
  std::array<double, kSteps> step_ms{};
  double total_ms = 0;
  double cpu_ms = 0;
  long voluntary_switches = 0;
  long involuntary_switches = 0;
  int cache_misses = 0;
  // What the steps said of how they answered ("text: followed 12 rows").
  std::string notes;

  // "begin 0.10, rows 0.02, ...; cpu 1.20 ms, switches 0/1, misses 3; ..."
  std::string describe() const;
};

// Adds to the notes of the search timed on this thread, if any.
void note_search_step(std::string_view note);

// Times one search on the calling thread; its end is kept as the thread's
// last_search_timing().
class SearchClock {
 public:
  explicit SearchClock(sqlite3* db);
  ~SearchClock();
  SearchClock(const SearchClock&) = delete;
  SearchClock& operator=(const SearchClock&) = delete;

  // The step that ends now (the time since the last lap).
  void lap(SearchTiming::Step step);

 private:
  using Clock = std::chrono::steady_clock;
  sqlite3* db_;
  Clock::time_point started_, last_;
  rusage usage_{};
  int misses_ = 0;
  SearchTiming timing_;
};

// The calling thread's last search, as its clock left it.
const SearchTiming& last_search_timing();

}  // namespace db
