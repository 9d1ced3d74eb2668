/*
 * Three independent helpers over Linux scheduling and thread calls. None reports a failure: each
 * falls back or leaves the thread as it was.
 */
#include "common/cores.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace common {

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  // hardware_concurrency may give 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

void lower_this_threads_priority() {
  constexpr int kSteps = 5;
  // On Linux a thread id names one thread for PRIO_PROCESS.
  const auto self = static_cast<id_t>(::gettid());
  // -1 is also a valid priority, so only errno, cleared beforehand, marks a failure.
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (now == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, self, std::min(19, now + kSteps));
}

void name_this_thread(const char* name) {
  char shown[16] = {};
  for (std::size_t i = 0; i + 1 < sizeof shown && name[i] != '\0'; ++i) shown[i] = name[i];
  (void)::pthread_setname_np(::pthread_self(), shown);
}

}  // namespace common
