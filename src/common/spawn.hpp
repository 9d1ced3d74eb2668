// Starting a program as a process of its own, free of this one's signal
// state and descriptors: what this process blocks or handles is its own
// business, so the child starts with no signal blocked and every signal at
// its default, and it keeps only the descriptors it is handed.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace common {

// Initialises `attr` so (posix_spawnattr_init done here; the caller
// destroys it), with `more_flags` (POSIX_SPAWN_SETSID, ...) set as well.
void init_fresh_spawn_attributes(posix_spawnattr_t& attr, short more_flags = 0);

// Adds to `actions` (after the caller's own) the closing of every
// descriptor from 3 up, so the child holds none of this process's.
void hand_only_standard_descriptors(posix_spawn_file_actions_t& actions);

struct ChildSetup {
  // {descriptor in the child, descriptor here}; -1 here opens /dev/null.
  // Descriptors 0-2 not named stay this process's console.
  std::vector<std::pair<int, int>> descriptors;
  std::string working_dir;  // empty: this process's
  bool own_process_group = false;
  // SIGKILL once the thread that started it ends (the kernel counts the
  // thread as the parent): start it from a thread that outlives it.
  bool die_with_parent = true;
};

// Starts `program` (a path, not looked up) with `argv` and this process's
// environment as `setup` says. The child's pid, or the errno of what failed
// (the exec included).
Result<pid_t, int> spawn_child(const std::string& program, const std::vector<std::string>& argv,
                               const ChildSetup& setup);

// Starts children from a thread of its own, so that a child meant to die
// with this process is not ended when the thread that asked for it ends
// (a short-lived worker, say). The thread is joined when the launcher is
// destroyed, and the children it started with die_with_parent end then.
// Thread-safety: spawn may be called from any thread at once.
class ChildLauncher {
 public:
  ChildLauncher();
  ~ChildLauncher();
  ChildLauncher(const ChildLauncher&) = delete;
  ChildLauncher& operator=(const ChildLauncher&) = delete;

  // spawn_child, run on the launcher's thread.
  Result<pid_t, int> spawn(const std::string& program, const std::vector<std::string>& argv, const ChildSetup& setup);

 private:
  struct Job;
  void run(const std::stop_token& stop);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  Job* job_ = nullptr;  // the one job handed over, until it is done
  std::jthread thread_;
};

}  // namespace common
