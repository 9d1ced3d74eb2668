#include "ingestion/transcription/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
// This glibc's header declares its functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/spawn.hpp"
#include "common/text.hpp"

namespace transcription {

namespace {

std::string os_error(int code) { return std::strerror(code); }

ExitStatus exit_status_of(int status) {
  if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status)};
  return ExitStatus{std::nullopt};
}

}  // namespace

std::string describe_exit(const ExitStatus& status) {
  return status.code ? "Some(" + std::to_string(*status.code) + ")" : "None";
}

common::Result<ChildProcess, std::string> ChildProcess::spawn(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              const std::string& working_dir) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return common::Err(os_error(errno));

  // A group of its own, so that a kill reaches its helpers too; it dies
  // with the thread that waits for it, and holds nothing of ours but the
  // pipe for its standard error.
  common::ChildSetup setup;
  setup.descriptors = {{STDIN_FILENO, -1}, {STDOUT_FILENO, -1}, {STDERR_FILENO, pipe_fds[1]}};
  setup.working_dir = working_dir;
  setup.own_process_group = true;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = common::spawn_child(program, argv, setup);
  ::close(pipe_fds[1]);
  if (!started) {
    ::close(pipe_fds[0]);
    return common::Err(os_error(started.error()));
  }
  const pid_t pid = *started;
  const int pidfd = ::pidfd_open(pid, 0);
  return ChildProcess(pid, pipe_fds[0], pidfd);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), stderr_fd_(other.stderr_fd_), pidfd_(other.pidfd_) {
  other.pid_ = -1;
  other.stderr_fd_ = -1;
  other.pidfd_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill_and_wait();
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

int ChildProcess::take_stderr() {
  const int fd = stderr_fd_;
  stderr_fd_ = -1;
  return fd;
}

void ChildProcess::pause(std::chrono::milliseconds timeout) const {
  if (pid_ > 0 && pidfd_ >= 0) {
    // Wakes as soon as the child ends instead of sleeping out the interval.
    pollfd watch{pidfd_, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(timeout.count())) >= 0) return;
  }
  std::this_thread::sleep_for(timeout);
}

common::Result<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
  if (pid_ <= 0) return common::Err(std::string("the child has already been reaped"));
  // Look without reaping first: while the child is a zombie its process
  // group id cannot be reused, so killing the group is safe.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return common::Err(os_error(errno));
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped < 0) return common::Err(os_error(errno));
  pid_ = -1;
  return std::optional<ExitStatus>{exit_status_of(status)};
}

void ChildProcess::kill_and_wait() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case it left its group
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void read_trimmed_lines(int fd, const std::function<void(std::string)>& on_line) {
  std::string pending;
  char buffer[8192];
  auto emit = [&](std::string_view line) {
    if (!common::is_valid_utf8(line)) return;
    std::string_view trimmed = common::trim(line);
    if (!trimmed.empty()) on_line(std::string(trimmed));
  };
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0, end;
    while ((end = pending.find('\n', start)) != std::string::npos) {
      emit(std::string_view(pending).substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) emit(pending);
  ::close(fd);
}

}  // namespace transcription
