#include "ingestion/extract/isolated_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/descriptors.hpp"
#include "ingestion/extract/reader_host.hpp"

namespace ingestion {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The address space the process already has (its copy of the parent's
// mappings, thread stacks and arenas included): the limit is that plus what
// the work may add.
std::size_t current_address_space() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  const unsigned long long pages = std::strtoull(text, nullptr, 10);
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace
}  // namespace ingestion

// Set by the sanitizers' runtime when there is one: a callback run when a
// sanitizer ends the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace ingestion {

[[noreturn]] void finish_as_reader(int out, const std::function<std::string()>& work, const IsolationLimits& limits) {
  // The parent's handlers of fatal signals (and of a sanitizer's report)
  // are the parent's business: the child just ends, and the parent reads how.
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGXCPU, SIGXFSZ, SIGALRM, SIGTERM, SIGINT, SIGUSR1,
                     SIGUSR2, SIGPIPE})
    ::signal(signal, SIG_DFL);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(nullptr);
  if (!kSanitized) {
    const rlim_t space = current_address_space() + limits.address_space_bytes;
    const rlimit cap{space, space};
    ::setrlimit(RLIMIT_AS, &cap);
  }
  const auto seconds = static_cast<rlim_t>(limits.cpu_time.count());
  const rlimit cpu{seconds, seconds + 1};
  ::setrlimit(RLIMIT_CPU, &cpu);
  std::string reply;
  try {
    reply = work();
  } catch (...) {
    ::_exit(2);
  }
  std::size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t n = ::write(out, reply.data() + sent, reply.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(3);
    sent += static_cast<std::size_t>(n);
  }
  ::_exit(0);
}

std::string describe_reader_end(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::strsignal(signal);
    return fmt::format("the reader was ended by signal {} ({})", signal, name ? name : "unknown");
  }
  if (WIFEXITED(status)) return fmt::format("the reader failed (exit code {})", WEXITSTATUS(status));
  return "the reader ended in an unknown way";
}

std::string read_reader_reply(int fd, std::chrono::steady_clock::time_point deadline, const IsolationLimits& limits,
                              std::string& failure) {
  std::string reply;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = fmt::format("the reader did not finish within {} s", limits.wall_time.count());
      break;
    }
    pollfd wanted{fd, POLLIN, 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the reader closed its end: it has ended or is ending
    reply.append(buffer, static_cast<std::size_t>(n));
    if (reply.size() > limits.reply_bytes) {
      failure = fmt::format("the reader sent more than {} bytes", limits.reply_bytes);
      break;
    }
  }
  return reply;
}

common::Result<std::string, std::string> run_isolated(const std::function<std::string()>& work,
                                                      const IsolationLimits& limits) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return common::Err(fmt::format("cannot make a pipe for the reader: {}", std::strerror(errno)));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return common::Err(fmt::format("cannot start the reader: {}", std::strerror(err)));
  }
  if (pid == 0) {
    // A copy of the service holds nothing of it but the reply pipe (not
    // the connector's socket, not the single-instance lock), and ends with
    // the thread that waits for it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    common::close_descriptors_except({pipe_fds[1]});
    finish_as_reader(pipe_fds[1], work, limits);
  }
  ::close(pipe_fds[1]);

  std::string failure;
  std::string reply = read_reader_reply(pipe_fds[0], std::chrono::steady_clock::now() + limits.wall_time, limits, failure);
  ::close(pipe_fds[0]);
  if (!failure.empty()) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!failure.empty()) return common::Err(std::move(failure));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return common::Err(describe_reader_end(status));
  return reply;
}

common::Result<std::string, std::string> run_isolated(IsolatedTask task, const std::string& input,
                                                      const IsolationLimits& limits) {
  if (auto hosted = run_in_reader_host(task, input, limits)) return std::move(*hosted);
  return run_isolated([task, &input] { return perform_isolated_task(task, input); }, limits);
}

}  // namespace ingestion
