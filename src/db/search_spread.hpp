// Work of one search spread over helper threads that are idle at the time.
//
// `spread_search_work(tasks, run)` calls run(0) .. run(tasks - 1), each once,
// on the calling thread and on whichever of a few process-wide helpers are
// idle when it starts, and returns when every call has returned. A helper
// busy with another search's work is not waited for: concurrent searches
// keep to their own threads, and a lone search gets the idle cores. The
// helpers (a quarter of the cores, at most three, none on four cores or
// fewer) start with the first call; in a forked child the caller does all
// the work.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace db {

void spread_search_work(std::size_t tasks, const std::function<void(std::size_t)>& run);

// The same work begun now and finished later: the idle helpers start on it
// (all of them when the caller is busy with something else meanwhile),
// `join` has the caller take the tasks still left and wait for the rest,
// passing on the first failure. Left unjoined, it is joined when destroyed
// (a failure then dropped): `run` stays callable until then.
struct SpreadJob;
class SpreadWork {
 public:
  SpreadWork(std::size_t tasks, std::function<void(std::size_t)> run, bool caller_busy);
  ~SpreadWork();
  SpreadWork(const SpreadWork&) = delete;
  SpreadWork& operator=(const SpreadWork&) = delete;
  void join();

 private:
  std::shared_ptr<SpreadJob> job_;
};

}  // namespace db
