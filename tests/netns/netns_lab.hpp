// Network namespaces for whole-installation tests (root only): a set of
// namespaces with unique names per run, links between them, commands run
// inside them, and clean-up on every way out (destructor, SIGINT/SIGTERM/
// SIGHUP, and for a run that was killed outright, the next run sweeps the
// namespaces of dead runs). Processes started through `exec_argv` die with
// the test process (parent-death signal), so a killed run leaves none behind.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace netns_lab {

// Every namespace of a run is named "<kPrefix><pid>-<tag>-<name>".
inline constexpr const char* kPrefix = "ra-lab-";

// The full path of a system tool, or empty when none is installed.
inline std::string find_tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

struct CommandResult {
  int status = -1;     // exit status, -1 when it did not exit normally
  std::string output;  // standard output and error together
};

// Runs argv (no shell) and collects its output.
inline CommandResult run(const std::vector<std::string>& argv, const std::string& input = "") {
  // Built before the fork: the child of a threaded process may not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out_pipe[2], in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(out_pipe[1], 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  if (!input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  CommandResult result;
  std::array<char, 4096> buffer{};
  for (ssize_t n; (n = ::read(out_pipe[0], buffer.data(), buffer.size())) > 0;) result.output.append(buffer.data(), n);
  ::close(out_pipe[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

namespace detail {

// The names the signal handler removes; fixed storage, as a handler may not
// allocate.
inline constexpr int kMaxNamespaces = 8;
inline char g_names[kMaxNamespaces][64];
inline volatile sig_atomic_t g_count = 0;
inline char g_ip[128];

inline void remove_on_signal(int sig) {
  for (int idx = 0; idx < g_count; ++idx) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      char netns[] = "netns", del[] = "del";
      char* args[] = {g_ip, netns, del, g_names[idx], nullptr};
      ::execv(g_ip, args);
      ::_exit(127);
    }
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

inline bool process_alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace detail

// The namespaces of one run. Construction never throws; `error()` says why
// the namespaces could not be made (not root, no CAP_NET_ADMIN, no `ip`).
class Lab {
 public:
  explicit Lab(const std::vector<std::string>& names) {
    ip_ = find_tool("ip");
    if (ip_.empty()) {
      error_ = "the ip tool (iproute2) is not installed";
      return;
    }
    sweep_dead_runs();
    std::random_device random;
    std::ostringstream tag;
    tag << kPrefix << ::getpid() << "-" << std::hex << (random() & 0xffffff) << "-";
    for (const auto& name : names) {
      const std::string full = tag.str() + name;
      const auto made = run({ip_, "netns", "add", full});
      if (made.status != 0) {
        error_ = "cannot create a network namespace (needs root or CAP_NET_ADMIN): " + made.output;
        return;
      }
      full_names_.push_back(full);
      remember_for_signal(full);
      if (auto up = in_full(full, {ip_, "link", "set", "lo", "up"}); up.status != 0) {
        error_ = "cannot bring up loopback in " + full + ": " + up.output;
        return;
      }
    }
    names_ = names;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, detail::remove_on_signal);
  }

  ~Lab() {
    for (const auto& full : full_names_) {
      kill_processes_in(full);
      run({ip_, "netns", "del", full});
    }
    detail::g_count = 0;
  }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& error() const { return error_; }
  const std::string& ip() const { return ip_; }
  // The namespace's full name for `name`.
  std::string full(const std::string& name) const {
    for (std::size_t idx = 0; idx < names_.size(); ++idx)
      if (names_[idx] == name) return full_names_[idx];
    throw std::invalid_argument("no namespace " + name);
  }

  // A command inside namespace `name`.
  CommandResult in(const std::string& name, const std::vector<std::string>& argv, const std::string& input = "") {
    return in_full(full(name), argv, input);
  }

  // The argument list that starts `argv` inside namespace `name` as a child
  // that dies with this process.
  std::vector<std::string> exec_argv(const std::string& name, const std::vector<std::string>& argv) const {
    std::vector<std::string> args{"netns", "exec", full(name)};
    if (const std::string setpriv = find_tool("setpriv"); !setpriv.empty())
      args.insert(args.end(), {setpriv, "--pdeathsig", "KILL", "--"});
    args.insert(args.end(), argv.begin(), argv.end());
    return args;
  }

  // A veth pair: `left_if` in `left` with `left_addr`, `right_if` in
  // `right` with `right_addr` (CIDR forms), both up. Empty on success.
  std::string link(const std::string& left, const std::string& left_if, const std::string& left_addr,
                   const std::string& right, const std::string& right_if, const std::string& right_addr) {
    const auto made = run({ip_, "link", "add", left_if, "netns", full(left), "type", "veth", "peer", "name", right_if,
                           "netns", full(right)});
    if (made.status != 0) return "cannot create the veth pair " + left_if + "/" + right_if + ": " + made.output;
    for (const auto& [ns, dev, addr] :
         {std::tuple{left, left_if, left_addr}, std::tuple{right, right_if, right_addr}}) {
      if (auto a = in(ns, {ip_, "addr", "add", addr, "dev", dev}); a.status != 0) return a.output;
      if (auto u = in(ns, {ip_, "link", "set", dev, "up"}); u.status != 0) return u.output;
    }
    return {};
  }

  // Runs `body` on a thread that has entered namespace `name`, so sockets it
  // opens live there (127.0.0.1 is that namespace's loopback).
  template <class F>
  auto inside(const std::string& name, F&& body) -> decltype(body()) {
    const std::string path = "/run/netns/" + full(name);
    decltype(body()) result{};
    std::string failure;
    std::thread worker([&] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        failure = "cannot enter " + path;
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      try {
        result = body();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    worker.join();
    if (!failure.empty()) throw std::runtime_error(failure);
    return result;
  }

 private:
  CommandResult in_full(const std::string& full, const std::vector<std::string>& argv, const std::string& input = "") {
    std::vector<std::string> args{ip_, "netns", "exec", full};
    args.insert(args.end(), argv.begin(), argv.end());
    return run(args, input);
  }

  void remember_for_signal(const std::string& full) {
    if (detail::g_count >= detail::kMaxNamespaces || full.size() >= sizeof detail::g_names[0]) return;
    std::snprintf(detail::g_ip, sizeof detail::g_ip, "%s", ip_.c_str());
    std::snprintf(detail::g_names[detail::g_count], sizeof detail::g_names[0], "%s", full.c_str());
    detail::g_count = detail::g_count + 1;
  }

  void kill_processes_in(const std::string& full) {
    std::istringstream pids(run({ip_, "netns", "pids", full}).output);
    for (long pid; pids >> pid;) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  // Namespaces left by runs whose process is gone (killed before it could
  // clean up) are removed with whatever still runs in them.
  void sweep_dead_runs() {
    std::istringstream list(run({ip_, "netns", "list"}).output);
    for (std::string line; std::getline(list, line);) {
      const std::string name = line.substr(0, line.find(' '));
      if (!name.starts_with(kPrefix)) continue;
      const long pid = std::strtol(name.c_str() + std::char_traits<char>::length(kPrefix), nullptr, 10);
      if (detail::process_alive(pid)) continue;
      kill_processes_in(name);
      run({ip_, "netns", "del", name});
    }
  }

  std::string ip_, error_;
  std::vector<std::string> names_, full_names_;
};

}  // namespace netns_lab
