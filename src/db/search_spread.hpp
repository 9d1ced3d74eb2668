// Work of one search spread over helper threads that are idle at the time.
//
// `SpreadWork(tasks, run, caller_busy)` hands run(0) .. run(tasks - 1), each
// to be called once, to whichever of a few process-wide helpers are idle
// when it starts (all of them when the caller is busy with something else
// meanwhile, otherwise one fewer than the tasks); `join` has the calling
// thread take the tasks still left, returns when every call has returned
// and passes on the first failure. Left unjoined, it is joined when
// destroyed (a failure then dropped): `run` stays callable until then. A
// helper busy with another search's work is not waited for: concurrent
// searches keep to their own threads, and a lone search gets the idle
// cores. The helpers (a quarter of the cores, at most three, none on four
// cores or fewer) start with the first work; in a forked child the caller
// does all of it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace db {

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
