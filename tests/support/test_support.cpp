/*
 * Gives each test scratch resources and undoes its changes: constructors take a folder, an
 * environment variable, standard output or descriptor 2, and destructors give it back. The free
 * functions ask the kernel, through /proc, sockets and a spawned shell, which ports are free, how
 * many threads run and which sockets a child receives. The environment and the output descriptors
 * belong to the whole process, so overlapping changes to one of them must be undone in reverse
 * order.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace test_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / ("ra-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // False without an error means the name already exists, so another is tried. Only a folder
    // created here is adopted, because the destructor deletes it recursively.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::str(const std::string& child) const {
  // Appending an empty path would leave a trailing separator.
  return child.empty() ? path_.string() : (path_ / child).string();
}

ScopedEnv::ScopedEnv(std::string name, const std::string* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    // Tells a variable that was unset from one set to an empty string, which the destructor must
    // restore differently.
    had_old_ = true;
    old_ = old;
  }
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_old_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

// dir_ must be declared before key_env_, whose initialiser already asks it for a path. The key
// file itself is not created here.
TempVault::TempVault() : key_env_("VELLUMARK_DB_KEY_FILE", dir_.str("db.key")) {}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

CaptureStdout::CaptureStdout() { testing::internal::CaptureStdout(); }
CaptureStdout::~CaptureStdout() {
  // The capture has to end exactly once; if finish() has not done so, the text is dropped here.
  if (!done_) testing::internal::GetCapturedStdout();
}
std::string CaptureStdout::finish() {
  done_ = true;
  return testing::internal::GetCapturedStdout();
}

CaptureStderrFile::CaptureStderrFile() {
  static std::atomic<int> serial{0};
  path_ = std::filesystem::temp_directory_path() /
          ("ra-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
  std::fflush(stderr);
  saved_ = ::dup(2);
  // Close-on-exec applies to this descriptor only: dup2 clears it on the copy, so children started
  // later write their stderr into the file too.
  const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  ::dup2(file, 2);
  ::close(file);
}

CaptureStderrFile::~CaptureStderrFile() {
  // Must come before descriptor 2 is switched back, or buffered text would miss the file.
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::string CaptureStderrFile::text() const {
  std::fflush(stderr);
  return read_file(path_);
}

bool CaptureStderrFile::wait_for(const std::string& line, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Searches everything captured so far, so text written before the call counts, and a zero limit
  // still gets one look.
  while (text().find(line) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

namespace {

// The first port the kernel hands out to outgoing connections.
unsigned ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  // The caller subtracts 12000 from this, so a smaller value would wrap around. With 32768 the
  // candidates are 20768 to 32767.
  if (range >> low && low > 12000) return low;
  return 32768;
}

bool bindable(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Two checks guard a port: a file lock against other users of this function, and a trial bind
// against everyone else. Each call opens the lock file anew, and flock treats separate opens as
// rivals, so a port is not handed out twice within one process either.
unsigned short unused_loopback_port() {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  const unsigned high = ephemeral_low();
  const unsigned low = high - 12000;
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const fs::path locks = fs::temp_directory_path() / "ra-test-ports";
  std::error_code ec;
  fs::create_directories(locks, ec);
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const auto port = static_cast<unsigned short>(low + pick() % (high - low));
    const auto lock_path = locks / std::to_string(port);
    // Held (never closed) until this process ends, when the kernel lets go.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // The lock comes first because a port promised elsewhere but not yet bound would pass the bind
    // test.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
      ::close(fd);
      continue;
    }
    return port;
  }
  ADD_FAILURE() << "no unused loopback port below " << high;
  return 0;
}

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

std::size_t settled_thread_count() {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(5);
  std::size_t last = threads_of_this_process();
  auto still_since = clock::now();
  // Any change restarts the 150 ms of quiet; after five seconds the latest count is returned even
  // if it is still moving.
  while (clock::now() < deadline && clock::now() - still_since < std::chrono::milliseconds(150)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (const std::size_t now = threads_of_this_process(); now != last) {
      last = now;
      still_since = clock::now();
    }
  }
  return last;
}

std::size_t thread_count_reaching(std::size_t expected, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t now = threads_of_this_process();
  while (now != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = threads_of_this_process();
  }
  return now;
}

std::string sockets_a_child_inherits() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::string("no pipe: ") + std::strerror(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // $$ stays the shell's own pid, so readlink reports the shell's descriptors rather than its own.
  const char* argv[] = {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink $f; done", nullptr};
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string held;
  if (started == 0) {
    char buf[4096];
    // Reads to end of file before waiting: a child blocked on a full pipe would never exit. The
    // end arrives only because the parent has closed its write end.
    for (;;) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      held.append(buf, static_cast<std::size_t>(n));
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(out[0]);
  // posix_spawn returns its error number instead of setting errno. The message is non-empty, so a
  // failure cannot pass for "no sockets".
  if (started != 0) return std::string("no child: ") + std::strerror(started);
  std::string sockets;
  std::istringstream lines(held);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("socket:", 0) == 0) sockets += line + "\n";
  return sockets;
}

}  // namespace test_support
