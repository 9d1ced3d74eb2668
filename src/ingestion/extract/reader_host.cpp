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
 *     pid is signalled after it was reaped;
 *   - a report pipe that ends without the end's report, or a pid or report
 *     that does not come within kHostAnswer, is the host's failure, not the
 *     page's: the service kills that host (the host's readers die with it),
 *     starts another and sends the page again;
 *   - the host takes no request once the socket says the service hung up,
 *     even one still queued.
 */
#include "ingestion/extract/reader_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/descriptors.hpp"
#include "common/spawn.hpp"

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

// The reader's input, mapped where the service wrote it rather than copied
// into the reader's fresh memory (read where it cannot be mapped).
class Input {
 public:
  explicit Input(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
      const auto size = static_cast<std::size_t>(info.st_size);
      void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (mapped != MAP_FAILED) {
        mapped_ = mapped;
        bytes_ = std::string_view(static_cast<const char*>(mapped), size);
        return;
      }
    }
    ::lseek(fd, 0, SEEK_SET);
    copy_ = read_whole(fd);
    bytes_ = copy_;
  }
  ~Input() {
    if (mapped_) ::munmap(mapped_, bytes_.size());
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  std::string_view bytes() const { return bytes_; }

 private:
  void* mapped_ = nullptr;
  std::string copy_;
  std::string_view bytes_;
};

struct Reader {
  int report = -1;
  int ended = -1;  // a pidfd, readable once the reader has ended; -1 without one
  Clock::time_point deadline;
  bool timed_out = false;
};

// One request: fork its reader. The descriptors are the host's to close.
void start_reader(const Request& request, int input, int reply, int report, std::map<pid_t, Reader>& readers) {
  const pid_t host = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A reader ends with its host, and holds nothing but its input and its
    // reply: not the service's socket, not the other readers' ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != host) ::_exit(1);
    common::close_descriptors_except({input, reply});
    const Input text(input);
    ::close(input);
    IsolationLimits limits;
    limits.address_space_bytes = static_cast<std::size_t>(request.address_space_bytes);
    limits.cpu_time = std::chrono::seconds(request.cpu_seconds);
    const auto task = static_cast<IsolatedTask>(request.task);
    finish_as_reader(reply, [&] { return perform_isolated_task(task, text.bytes()); }, limits);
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
  start_reader(request, fds[0], fds[1], fds[2], readers);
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

// The service at the other end of `control`, while it is this process's
// parent; -1 once it is not (it ended before this host got going).
pid_t service_of(int control) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(control, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return -1;
  return peer.pid == ::getppid() ? peer.pid : -1;
}

int serve(int control) {
  ::prctl(PR_SET_NAME, "ra-reader-host");  // what top shows, not "exe"
  // Whatever the starter left open is not the host's; and the host ends
  // with the service, even stopped.
  common::close_descriptors_except({control});
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const pid_t service = service_of(control);
  if (service < 0) return 0;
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
    // A service that hung up has no use for what it left queued.
    if (wanted[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;
    if (wanted[0].revents & POLLIN) {
      if (::getppid() != service || !take_request(control, readers)) break;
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

// How long the host may take to answer a request with its reader's pid, or
// to report a reader's end once its reply has ended: a fork of a small
// process and a wait on a pidfd. A host slower than this is taken as hung.
constexpr auto kHostAnswer = std::chrono::seconds(5);
// Hosts tried for one request before the service reads it itself.
constexpr int kHostsPerRequest = 3;

struct HostState {
  std::mutex mutex;
  std::string program;
  int control = -1;
  pid_t pid = -1;
  std::optional<Clock::time_point> failed_at;  // when a host last would not start
  // Starts the hosts from a thread that lasts, so a host dies with the
  // service and not with the worker thread that first needed it.
  std::unique_ptr<common::ChildLauncher> launcher;
};

HostState& host_state() {
  static auto* state = new HostState();  // readers may still run at exit
  return *state;
}

void reap_host(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Lets the host go: closing its socket ends a host that listens; one that
// does not (stopped, hung) is killed. Either way it is reaped here.
void forget_host(HostState& state, bool kill_at_once) {
  close_fd(state.control);
  if (state.pid <= 0) return;
  if (!kill_at_once) {
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(state.pid, &status, WNOHANG) != 0) {
        state.pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ::kill(state.pid, SIGKILL);
  reap_host(state.pid);
  state.pid = -1;
}

bool start_host(HostState& state) {
  // A host that would not start is tried again after a while, not at every
  // page: meanwhile readers are forked from the service as before.
  if (state.failed_at && Clock::now() - *state.failed_at < std::chrono::seconds(30)) return false;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  if (!state.launcher) state.launcher = std::make_unique<common::ChildLauncher>();
  common::ChildSetup setup;
  setup.descriptors = {{0, -1}, {3, pair[1]}};
  auto started = state.launcher->spawn(state.program, {"rodazavur-adure", kHostFlag, "3"}, setup);
  ::close(pair[1]);
  if (!started) {
    ::close(pair[0]);
    state.failed_at = Clock::now();
    return false;
  }
  state.control = pair[0];
  state.pid = *started;
  state.failed_at.reset();
  return true;
}

// Hands the request to the host, starting it (again) when needed: the pid
// of the host that took it, or -1.
pid_t send_request(const Request& request, int input, int reply, int report) {
  HostState& state = host_state();
  const std::lock_guard lock(state.mutex);
  if (state.program.empty()) return -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (state.control < 0 && !start_host(state)) return -1;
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
    if (sent == static_cast<ssize_t>(sizeof request)) return state.pid;
    forget_host(state, true);  // gone (or broken): one fresh host is worth a try
  }
  return -1;
}

// The host `pid` lost or did not answer a request: it is killed and
// forgotten, and the next request starts a fresh one. A host already
// replaced (another request saw it first) is left as it is.
void replace_host(pid_t pid) {
  HostState& state = host_state();
  const std::lock_guard lock(state.mutex);
  if (state.pid == pid) forget_host(state, true);
}

using Outcome = common::Result<std::string, std::string>;

// One request to the host: what the reader made of the page (its text, or
// why the page could not be read), or, when the host lost the request or
// did not answer, nothing but the pid of that host (-1: there was none).
std::variant<Outcome, pid_t> ask_host(IsolatedTask task, const std::string& input, const IsolationLimits& limits) {
  int input_fd = ::memfd_create("reader-input", MFD_CLOEXEC);
  if (input_fd < 0) return pid_t{-1};
  if (!write_all(input_fd, input.data(), input.size())) {
    ::close(input_fd);
    return pid_t{-1};
  }
  int reply[2], report[2];
  if (::pipe2(reply, O_CLOEXEC) != 0) {
    ::close(input_fd);
    return pid_t{-1};
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(input_fd);
    ::close(reply[0]);
    ::close(reply[1]);
    return pid_t{-1};
  }
  Request request;
  request.task = static_cast<std::uint8_t>(task);
  request.address_space_bytes = limits.address_space_bytes;
  request.cpu_seconds = limits.cpu_time.count();
  request.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limits.wall_time).count();
  const pid_t host = send_request(request, input_fd, reply[1], report[1]);
  ::close(input_fd);
  ::close(reply[1]);
  ::close(report[1]);
  // Closes what is left; the host did not read the page.
  auto host_failed = [&]() -> std::variant<Outcome, pid_t> {
    ::close(reply[0]);
    ::close(report[0]);
    return host;
  };
  if (host < 0) return host_failed();

  // The host answers at once with the reader's pid (0: it could not fork);
  // no answer means it went away with the request or hangs.
  std::int32_t pid = -1;
  if (!read_exactly(report[0], &pid, sizeof pid, Clock::now() + kHostAnswer)) return host_failed();
  if (pid <= 0) {
    ::close(reply[0]);
    ::close(report[0]);
    return Outcome(common::Err(std::string("cannot start the reader")));
  }

  // The host ends the reader at its wall-clock time; this side waits a
  // little longer for the reply, then briefly for the end's report.
  const auto deadline = Clock::now() + limits.wall_time + std::chrono::seconds(5);
  std::string failure;
  std::string text = read_reader_reply(reply[0], deadline, limits, failure);
  const bool too_long = failure.rfind("the reader sent more than", 0) == 0;
  ::close(reply[0]);  // a reader still writing now ends on a broken pipe
  EndReport end;
  const bool reported = read_exactly(report[0], &end, sizeof end, Clock::now() + kHostAnswer);
  ::close(report[0]);
  if (too_long) return Outcome(common::Err(std::move(failure)));
  // No report: the reader died with its host, or the host hangs; either
  // way the page itself is not at fault.
  if (!reported) return host;
  if (end.timed_out)
    return Outcome(common::Err(fmt::format("the reader did not finish within {} s", limits.wall_time.count())));
  if (!failure.empty()) return Outcome(common::Err(std::move(failure)));
  if (!WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0) return Outcome(common::Err(describe_reader_end(end.status)));
  return Outcome(std::move(text));
}

}  // namespace

void use_reader_host(const std::string& program) {
  HostState& state = host_state();
  const std::lock_guard lock(state.mutex);
  if (state.program == program) return;
  forget_host(state, false);
  state.program = program;
  state.failed_at.reset();
  if (program.empty()) state.launcher.reset();  // joins its thread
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
  // A page whose host died under it or did not answer is read again in a
  // fresh host; only the reader's own end is the page's.
  for (int attempt = 0; attempt < kHostsPerRequest; ++attempt) {
    auto asked = ask_host(task, input, limits);
    if (auto* outcome = std::get_if<Outcome>(&asked)) return std::move(*outcome);
    const pid_t host = std::get<pid_t>(asked);
    if (host < 0) return std::nullopt;
    replace_host(host);
  }
  return std::nullopt;
}

}  // namespace ingestion
