/*
 * Prepares attributes and file actions for posix_spawn, and starts children itself by fork and
 * exec. spawn_child learns how the child fared from a close-on-exec pipe: a failed step writes its
 * errno there, while a successful exec closes the pipe and leaves end of file. ChildLauncher
 * passes one job at a time to its own thread through job_, with one mutex and one condition
 * variable for callers and thread alike.
 */
#include "common/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/descriptors.hpp"

extern char** environ;

namespace common {

void init_fresh_spawn_attributes(posix_spawnattr_t& attr, short more_flags) {
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and the default set take effect only when their flags are set.
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | more_flags));
}

void hand_only_standard_descriptors(posix_spawn_file_actions_t& actions) {
  // File actions run in the order they were added: a dup2 added after this one would find a source
  // above 2 already closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

namespace {

// Ends with _exit, so that exit handlers and buffered output copied from the parent do not run a
// second time in the child.
[[noreturn]] void fail_in_child(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

Result<pid_t, int> spawn_child(const std::string& program, const std::vector<std::string>& argv,
                               const ChildSetup& setup) {
  // Everything the child needs is made here: after the fork it may only
  // make system calls (another thread may hold the allocator's lock).
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int null_fd = -1;
  int highest_target = 2;
  for (const auto& [target, source] : setup.descriptors) {
    if (source < 0 && null_fd < 0) null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (target > highest_target) highest_target = target;
  }
  // null_fd is also -1 when no entry asked for /dev/null; only an entry with a negative source
  // makes this a failed open.
  if (null_fd < 0) {
    for (const auto& entry : setup.descriptors)
      if (entry.second < 0) return Err(errno);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    if (null_fd >= 0) ::close(null_fd);
    return Err(error);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    // An exec resets handled signals but leaves ignored ones ignored, hence the explicit reset. It
    // comes before the mask is emptied, so that no pending signal runs one of the parent's
    // handlers here.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
      if (signal_number != SIGKILL && signal_number != SIGSTOP) ::sigaction(signal_number, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (setup.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the parent ended before the line above
    }
    if (setup.own_process_group && ::setpgid(0, 0) != 0) fail_in_child(report[1], errno);
    if (!setup.working_dir.empty() && ::chdir(setup.working_dir.c_str()) != 0) fail_in_child(report[1], errno);
    // Each source first above every target, so that no dup2 below
    // overwrites a source still to be placed.
    constexpr std::size_t kMostHanded = 8;
    int moved[kMostHanded];
    std::size_t count = 0;
    for (const auto& [target, source] : setup.descriptors) {
      // The array has a fixed size because nothing may be allocated after the fork; a ninth entry
      // fails with EINVAL.
      if (count == kMostHanded) fail_in_child(report[1], EINVAL);
      const int from = source < 0 ? null_fd : source;
      // Takes the lowest free descriptor from that number up: with targets 1 and 5, the copies
      // land at 6 or above.
      moved[count] = ::fcntl(from, F_DUPFD_CLOEXEC, highest_target + 1);
      if (moved[count] < 0) fail_in_child(report[1], errno);
      ++count;
    }
    // Marked rather than closed: the program may be named by a
    // /proc/self/fd path, which the exec still reads.
    mark_close_on_exec_from(3);
    for (std::size_t i = 0; i < count; ++i)  // dup2 leaves the copy without the mark
      if (::dup2(moved[i], setup.descriptors[i].first) < 0) fail_in_child(report[1], errno);
    ::execve(program.c_str(), args.data(), environ);
    fail_in_child(report[1], errno);
  }
  // Saved before the closes can change errno. The parent's write end must be closed before the
  // read, or end of file would never come.
  const int fork_error = errno;
  ::close(report[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (pid < 0) {
    ::close(report[0]);
    return Err(fork_error);
  }
  int child_error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // The child reported an error and is exiting, so it is reaped here; after a success, reaping is
  // left to the caller.
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Err(child_error);
  }
  return pid;
}

// Lives on the stack of the caller in spawn and points to its arguments, which stay valid because
// spawn waits for the result.
struct ChildLauncher::Job {
  const std::string* program;
  const std::vector<std::string>* argv;
  const ChildSetup* setup;
  std::optional<Result<pid_t, int>> result;
};

ChildLauncher::ChildLauncher() : thread_([this](std::stop_token stop) { run(stop); }) {}

ChildLauncher::~ChildLauncher() {
  thread_.request_stop();
  changed_.notify_all();
}  // the jthread joins here

Result<pid_t, int> ChildLauncher::spawn(const std::string& program, const std::vector<std::string>& argv,
                                        const ChildSetup& setup) {
  Job job{&program, &argv, &setup, std::nullopt};
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return job_ == nullptr; });
  job_ = &job;
  // Waiting callers and the launcher's thread share the condition variable, so waking just one
  // could wake the wrong one.
  changed_.notify_all();
  changed_.wait(lock, [&] { return job.result.has_value(); });
  return std::move(*job.result);
}

void ChildLauncher::run(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, stop, [&] { return job_ != nullptr && !job_->result; });
    if (stop.stop_requested()) return;
    Job* job = job_;
    // Starting a child may take a while, so the mutex is released; job_ stays set and keeps other
    // callers from handing over theirs.
    lock.unlock();
    auto started = spawn_child(*job->program, *job->argv, *job->setup);
    lock.lock();
    job->result = std::move(started);
    // Cleared under the same lock that sets the result: once it is released, the caller may return
    // and its job is gone.
    job_ = nullptr;
    changed_.notify_all();
  }
}

}  // namespace common
