#include "common/reaper.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/owned_threads.hpp"

namespace common {

namespace {

constexpr auto kLookEvery = std::chrono::milliseconds(200);

struct Reaper {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::vector<pid_t> children;
  bool running = false;
  pid_t owner = 0;  // the process whose thread this is; a forked child has none
  OwnedThreads thread;
};

Reaper& reaper() {
  static auto* r = new Reaper();  // never destroyed: a child may be handed over during exit
  return *r;
}

void reap_until_none(std::stop_token stop) {
  Reaper& r = reaper();
  std::unique_lock<std::mutex> lock(r.mutex);
  while (!r.children.empty() && !stop.stop_requested()) {
    std::erase_if(r.children, [](pid_t pid) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      return done == pid || (done < 0 && errno == ECHILD);
    });
    if (r.children.empty()) break;
    r.wake.wait_for(lock, stop, kLookEvery, [] { return false; });
  }
  r.running = false;
}

}  // namespace

void reap_when_done(pid_t pid) {
  Reaper& r = reaper();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A process forked from the one that owns the thread has no thread of it.
  if (r.owner != 0 && r.owner != ::getpid()) return;
  r.children.push_back(pid);
  if (r.running) return;
  try {
    r.thread.start(reap_until_none);
    r.running = true;
    if (r.owner == 0) std::atexit(stop_reaping);
    r.owner = ::getpid();
  } catch (const std::system_error&) {
    // No thread to be had: the next child handed over tries again.
  }
}

void stop_reaping() {
  Reaper& r = reaper();
  if (r.owner != ::getpid()) return;
  r.thread.stop();
}

}  // namespace common
