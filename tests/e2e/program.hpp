// Runs the real executable as a child process for whole-program tests: a
// clean environment (the caller's, without any VELLUMARK_ variable, plus the
// given ones), standard output and error captured in files, stopped by pid.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

extern char** environ;

namespace e2e {

inline std::string program_path() { return std::string(RA_BINARY_DIR) + "/rodazavur-adure"; }

struct Finished {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out, err;
};

class Program {
 public:
  // Starts the program; `env` values are added to the cleaned environment.
  Program(const std::filesystem::path& scratch, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env)
      : Program(program_path(), scratch, args, env) {}
  // The same for another executable of the build.
  Program(const std::filesystem::path& executable, const std::filesystem::path& scratch,
          const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    static int serial = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++serial);
    out_path_ = scratch / ("stdout-" + tag);
    err_path_ = scratch / ("stderr-" + tag);

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      const std::string name(entry.substr(0, entry.find('=')));
      if (!name.starts_with("VELLUMARK_") && !env.contains(name)) env_strings.emplace_back(entry);
    }
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings{executable.string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // What the test runner left open is not the program's: whatever it
    // holds beyond its console, it opened itself.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
      pid_ = -1;
    }
  }

  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return test_support::read_file(out_path_); }
  std::string err() const { return test_support::read_file(err_path_); }

  // Waits until standard output holds `text`; false when the program ended
  // first or the time ran out.
  bool wait_for_output(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return wait_for_file_text(out_path_, text, limit);
  }

  // The same for a file the program writes (its debug log, say).
  bool wait_for_file_text(const std::filesystem::path& file, const std::string& text,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto holds = [&] {
      std::error_code ec;
      return std::filesystem::exists(file, ec) && test_support::read_file(file).find(text) != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (holds()) return true;
      if (pid_ <= 0 || exited()) return holds();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits for the program to end by itself.
  Finished wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && !exited() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (pid_ > 0) {
      ADD_FAILURE() << "the program did not end in time";
      stop();
    }
    return Finished{status_, out(), err()};
  }

  // Sends `signal_number` and waits for the program to end by itself.
  Finished signal_and_wait(int signal_number, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (pid_ > 0) ::kill(pid_, signal_number);
    return wait(limit);
  }

  // Stops a running program by its pid.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = -1;
  }

 private:
  bool exited() {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return true;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  std::filesystem::path out_path_, err_path_;
};

// Runs the program to its end.
inline Finished run_program(const std::filesystem::path& scratch, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env) {
  Program program(scratch, args, env);
  return program.wait();
}

// The program's console lines without the local time each starts with
// ("2026-12-19 05:46:17.123 "); a line without one is kept whole and
// reported, as every line the program writes must say when it was written.
inline std::string without_times(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, end - start);
    const bool stamped = line.size() > 24 && line[4] == '-' && line[7] == '-' && line[10] == ' ' && line[13] == ':' &&
                         line[16] == ':' && line[19] == '.' && line[23] == ' ';
    if (stamped)
      line.erase(0, 24);
    else
      ADD_FAILURE() << "a console line without its time: " << line;
    out += line;
    start = end;
  }
  return out;
}

// A TCP port on 127.0.0.1 that no one else will take before the program binds it.
inline std::uint16_t free_port() { return test_support::unused_loopback_port(); }

// Listens on 127.0.0.1:`port` as any other program might; -1 when
// someone else already does (the port is then held all the same).
inline int listen_on_loopback(std::uint16_t port) {
  // Close-on-exec: a program the test starts meanwhile must not hold it too.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace e2e
