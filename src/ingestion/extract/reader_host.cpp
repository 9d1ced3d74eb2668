/* The service and its reader host:
 *   - the service sends one message per reader on a SOCK_SEQPACKET socket:
 *     the task and its limits, with three descriptors (the input as a
 *     memory file, the write end of the reply pipe, the write end of the
 *     report pipe), and closes its copies at once;
 *   - the host forks a reader, closes its own copies of the input and the
 *     reply pipe (so the reply pipe ends when the reader ends), and writes
 *     the reader's pid to the report pipe; once it has reaped the reader it
 *     writes the wait status and whether it ended it for its time, and
 *     closes the report pipe;
 *   - the service only reads: a reply beyond its limit is refused by
 *     closing the pipe, which ends a reader still writing; a reader that
 *     never ends is ended by the host, which alone may wait for it, so no
 *     pid is signalled after it was reaped.
 */
#include "ingestion/extract/reader_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/spawn.hpp"

extern char** environ;

namespace ingestion {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kHostFlag = "--reader-host";

struct Request {
  std::uint8_t task = 0;
  std::uint8_t unused[7] = {};
  std::uint64_t address_space_bytes = 0;
  std::int64_t cpu_seconds = 0;
  std::int64_t wall_ms = 0;
};

struct EndReport {
  std::int32_t status = 0;
  std::int32_t timed_out = 0;
};

bool write_all(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes before `deadline`; false on an end, an error
// or the time running out.
bool read_exactly(int fd, void* data, std::size_t size, Clock::time_point deadline) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd wanted{fd, POLLIN, 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(std::min<std::int64_t>(left, 1000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// ---- the host ----

std::string read_whole(int fd) {
  std::string text;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

struct Reader {
  int report = -1;
  int ended = -1;  // a pidfd, readable once the reader has ended; -1 without one
  Clock::time_point deadline;
  bool timed_out = false;
};

// One request: fork its reader. The descriptors are the host's to close.
void start_reader(const Request& request, int input, int reply, int report, int control,
                  std::map<pid_t, Reader>& readers) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(control);
    ::close(report);
    for (const auto& [other, reader] : readers) {  // the other readers' ends are not this one's business
      ::close(reader.report);
      if (reader.ended >= 0) ::close(reader.ended);
    }
    ::lseek(input, 0, SEEK_SET);
    const std::string text = read_whole(input);
    ::close(input);
    IsolationLimits limits;
    limits.address_space_bytes = static_cast<std::size_t>(request.address_space_bytes);
    limits.cpu_time = std::chrono::seconds(request.cpu_seconds);
    const auto task = static_cast<IsolatedTask>(request.task);
    finish_as_reader(reply, [&] { return perform_isolated_task(task, text); }, limits);
  }
  ::close(input);
  ::close(reply);
  const std::int32_t shown = pid > 0 ? static_cast<std::int32_t>(pid) : 0;
  (void)write_all(report, &shown, sizeof shown);
  if (pid <= 0) {
    ::close(report);
    return;
  }
  // The reader's end is watched through a pidfd, not SIGCHLD: a thread a
  // library started in this process would take the signal.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  readers[pid] = Reader{report, ended, Clock::now() + std::chrono::milliseconds(request.wall_ms), false};
}

// Takes one request off the socket; false once the service has gone.
bool take_request(int control, std::map<pid_t, Reader>& readers) {
  Request request;
  iovec part{&request, sizeof request};
  alignas(cmsghdr) char space[CMSG_SPACE(3 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  const ssize_t n = ::recvmsg(control, &message, MSG_CMSG_CLOEXEC);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
    }
  const bool whole = n == static_cast<ssize_t>(sizeof request) && fds.size() == 3 &&
                     (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
  if (!whole) {
    for (int fd : fds) ::close(fd);
    return true;
  }
  start_reader(request, fds[0], fds[1], fds[2], control, readers);
  return true;
}

void reap(std::map<pid_t, Reader>& readers) {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    auto found = readers.find(pid);
    if (found == readers.end()) continue;
    const EndReport end{status, found->second.timed_out ? 1 : 0};
    (void)write_all(found->second.report, &end, sizeof end);
    ::close(found->second.report);
    if (found->second.ended >= 0) ::close(found->second.ended);
    readers.erase(found);
  }
}

int serve(int control) {
  ::prctl(PR_SET_NAME, "ra-reader-host");  // what top shows, not "exe"
  ::signal(SIGPIPE, SIG_IGN);
  std::map<pid_t, Reader> readers;
  std::vector<pollfd> wanted;
  for (;;) {
    reap(readers);
    int wait_ms = -1;
    const auto now = Clock::now();
    wanted.assign(1, pollfd{control, POLLIN, 0});
    for (auto& [pid, reader] : readers) {
      if (reader.ended >= 0) wanted.push_back(pollfd{reader.ended, POLLIN, 0});
      int left_ms = reader.ended >= 0 ? -1 : 20;  // without a pidfd, look again soon
      if (!reader.timed_out && reader.deadline <= now) {
        ::kill(pid, SIGKILL);
        reader.timed_out = true;
      } else if (!reader.timed_out) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(reader.deadline - now).count() + 1;
        left_ms = left_ms < 0 ? static_cast<int>(left) : std::min(left_ms, static_cast<int>(left));
      }
      if (left_ms >= 0) wait_ms = wait_ms < 0 ? left_ms : std::min(wait_ms, left_ms);
    }
    const int ready = ::poll(wanted.data(), wanted.size(), wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (wanted[0].revents & POLLIN) {
      if (!take_request(control, readers)) break;
    } else if (wanted[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      break;
    }
  }
  // The service is gone: so are its readers.
  for (auto& [pid, reader] : readers) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(reader.report);
    if (reader.ended >= 0) ::close(reader.ended);
  }
  return 0;
}

// ---- the service's side ----

struct HostState {
  std::mutex mutex;
  std::string program;
  int control = -1;
  pid_t pid = -1;
  std::optional<Clock::time_point> failed_at;  // when a host last would not start
};

HostState& host_state() {
  static auto* state = new HostState();  // readers may still run at exit
  return *state;
}

void forget_host(HostState& state) {
  close_fd(state.control);
  if (state.pid > 0) {
    int status = 0;
    ::waitpid(state.pid, &status, WNOHANG);
  }
  state.pid = -1;
}

bool start_host(HostState& state) {
  // A host that would not start is tried again after a while, not at every
  // page: meanwhile readers are forked from the service as before.
  if (state.failed_at && Clock::now() - *state.failed_at < std::chrono::seconds(30)) return false;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  int host_end = pair[1];
  if (host_end == 3) {  // dup2 onto itself would keep the close-on-exec flag
    host_end = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 4);
    ::close(pair[1]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, host_end, 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  common::init_fresh_spawn_attributes(attr);
  std::string name = "rodazavur-adure";
  std::string flag = kHostFlag;
  std::string fd = "3";
  char* args[] = {name.data(), flag.data(), fd.data(), nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, state.program.c_str(), &actions, &attr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(host_end);
  if (error != 0) {
    ::close(pair[0]);
    state.failed_at = Clock::now();
    return false;
  }
  state.control = pair[0];
  state.pid = pid;
  state.failed_at.reset();
  return true;
}

// Hands the request to the host, starting it (again) when needed.
bool send_request(const Request& request, int input, int reply, int report) {
  HostState& state = host_state();
  const std::lock_guard lock(state.mutex);
  if (state.program.empty()) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (state.control < 0 && !start_host(state)) return false;
    iovec part{const_cast<Request*>(&request), sizeof request};
    alignas(cmsghdr) char space[CMSG_SPACE(3 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(3 * sizeof(int));
    const int fds[3] = {input, reply, report};
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    ssize_t sent;
    do {
      sent = ::sendmsg(state.control, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(sizeof request)) return true;
    forget_host(state);  // gone (or broken): one fresh host is worth a try
  }
  return false;
}

}  // namespace

void use_reader_host(const std::string& program) {
  HostState& state = host_state();
  const std::lock_guard lock(state.mutex);
  if (state.program == program) return;
  forget_host(state);
  state.program = program;
  state.failed_at.reset();
}

std::optional<int> reader_host_main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], kHostFlag) != 0) return std::nullopt;
  char* end = nullptr;
  const long fd = std::strtol(argv[2], &end, 10);
  if (!end || *end != '\0' || fd < 0) return 2;
  return serve(static_cast<int>(fd));
}

int reader_host_pid() {
  HostState& state = host_state();
  const std::lock_guard lock(state.mutex);
  return state.pid;
}

std::optional<common::Result<std::string, std::string>> run_in_reader_host(IsolatedTask task, const std::string& input,
                                                                            const IsolationLimits& limits) {
  {
    HostState& state = host_state();
    const std::lock_guard lock(state.mutex);
    if (state.program.empty()) return std::nullopt;
  }
  int input_fd = ::memfd_create("reader-input", MFD_CLOEXEC);
  if (input_fd < 0) return std::nullopt;
  if (!write_all(input_fd, input.data(), input.size())) {
    ::close(input_fd);
    return std::nullopt;
  }
  int reply[2], report[2];
  if (::pipe2(reply, O_CLOEXEC) != 0) {
    ::close(input_fd);
    return std::nullopt;
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(input_fd);
    ::close(reply[0]);
    ::close(reply[1]);
    return std::nullopt;
  }
  Request request;
  request.task = static_cast<std::uint8_t>(task);
  request.address_space_bytes = limits.address_space_bytes;
  request.cpu_seconds = limits.cpu_time.count();
  request.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limits.wall_time).count();
  const bool sent = send_request(request, input_fd, reply[1], report[1]);
  ::close(input_fd);
  ::close(reply[1]);
  ::close(report[1]);
  // Closes what is left; nothing came of the host.
  auto give_up = [&]() -> std::optional<common::Result<std::string, std::string>> {
    ::close(reply[0]);
    ::close(report[0]);
    return std::nullopt;
  };
  if (!sent) return give_up();

  // The host answers at once with the reader's pid (0: it could not fork);
  // no answer means it went away with the request, which the service then
  // runs itself.
  std::int32_t pid = -1;
  if (!read_exactly(report[0], &pid, sizeof pid, Clock::now() + std::chrono::seconds(10))) return give_up();
  using Outcome = common::Result<std::string, std::string>;
  if (pid <= 0) {
    (void)give_up();
    return Outcome(common::Err(std::string("cannot start the reader")));
  }

  // The host ends the reader at its wall-clock time; this side waits a
  // little longer for the end to be reported.
  const auto deadline = Clock::now() + limits.wall_time + std::chrono::seconds(5);
  std::string failure;
  std::string text = read_reader_reply(reply[0], deadline, limits, failure);
  ::close(reply[0]);  // a reader still writing now ends on a broken pipe
  EndReport end;
  const bool reported = read_exactly(report[0], &end, sizeof end, deadline + std::chrono::seconds(5));
  ::close(report[0]);
  if (reported && end.timed_out)
    return Outcome(common::Err(fmt::format("the reader did not finish within {} s", limits.wall_time.count())));
  if (!failure.empty()) return Outcome(common::Err(std::move(failure)));
  if (!reported) return Outcome(common::Err(std::string("the reader ended in an unknown way")));
  if (!WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0) return Outcome(common::Err(describe_reader_end(end.status)));
  return Outcome(std::move(text));
}

}  // namespace ingestion
