// External programs (the speech recogniser, ffmpeg) run as child processes:
// started from an argument vector, never through a shell, in a process group
// of their own so that a kill also reaches anything they started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace transcription {

// How a child ended: its exit code, or none when a signal ended it.
struct ExitStatus {
  std::optional<int> code;
  bool success() const { return code && *code == 0; }
};

// "Some(2)" for exit code 2, "None" for a child ended by a signal.
std::string describe_exit(const ExitStatus& status);

// A started child with standard input inherited, standard output discarded
// and standard error on a pipe. Destroying a child that is still running
// kills and reaps it. Not thread-safe; owned by the thread that started it.
class ChildProcess {
 public:
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `program` (a path; no PATH search) with `args` after it, in
  // `working_dir` when it is not empty. The error is the OS error text.
  static common::Result<ChildProcess, std::string> spawn(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const std::string& working_dir = {});

  // The read end of the child's standard error; the caller owns it.
  int take_stderr();

  // How the child ended, or nothing while it still runs; the error is the
  // OS error text. Once the child has ended it is reaped, and whatever it
  // left running in its process group is killed.
  common::Result<std::optional<ExitStatus>, std::string> try_wait();

  // Sleeps for `timeout`, or less when the child ends sooner.
  void pause(std::chrono::milliseconds timeout) const;

  // Kills the child's process group and reaps the child. A child that has
  // already ended is no error.
  void kill_and_wait();

 private:
  ChildProcess(pid_t pid, int stderr_fd, int pidfd) : pid_(pid), stderr_fd_(stderr_fd), pidfd_(pidfd) {}
  pid_t pid_ = -1;  // -1 once reaped
  int stderr_fd_ = -1;
  int pidfd_ = -1;  // -1 when the kernel offers none: then waiting sleeps
};

// Reads `fd` to its end as lines (through an 8192-byte buffer); a line that
// is not valid UTF-8 is skipped, the others are trimmed and every non-empty
// one goes to `on_line`. Closes `fd`. A failed read ends the reading.
void read_trimmed_lines(int fd, const std::function<void(std::string)>& on_line);

}  // namespace transcription
