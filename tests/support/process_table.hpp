// What /proc says of other processes, for tests of the children a program
// starts: who their parent is, what they hold open, whether they are gone.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// The state letter and parent of `pid` from /proc/PID/stat; state 0 when
// there is no such process.
struct ProcessStat {
  char state = 0;
  pid_t parent = -1;
  std::string name;
};

inline ProcessStat process_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  // The name is in parentheses and may itself hold spaces or parentheses.
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) return {};
  ProcessStat stat;
  stat.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  rest >> stat.state >> stat.parent;
  return stat;
}

// Ended: no such process, or one that only waits to be reaped.
inline bool process_gone(pid_t pid) {
  const char state = process_stat(pid).state;
  return state == 0 || state == 'Z' || state == 'X';
}

inline bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The live processes whose parent is `parent`.
inline std::vector<pid_t> child_processes(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const ProcessStat stat = process_stat(pid);
    if (stat.parent == parent && stat.state != 'Z' && stat.state != 0) found.push_back(pid);
  }
  return found;
}

// What each open descriptor of `pid` refers to ("socket:[123]",
// "pipe:[45]", a path), by descriptor number.
inline std::vector<std::pair<int, std::string>> open_descriptors(pid_t pid) {
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_error;
    const auto target = std::filesystem::read_symlink(entry.path(), link_error);
    if (!link_error) found.emplace_back(std::stoi(entry.path().filename().string()), target.string());
  }
  return found;
}

// The sockets `pid` holds, as "socket:[inode]".
inline std::set<std::string> open_sockets(pid_t pid) {
  std::set<std::string> sockets;
  for (const auto& [fd, target] : open_descriptors(pid))
    if (target.rfind("socket:", 0) == 0) sockets.insert(target);
  return sockets;
}

// The descriptors of `pid` from 3 up that an exec would pass on (no
// close-on-exec flag in /proc/PID/fdinfo), as "fd -> target".
inline std::vector<std::string> descriptors_kept_across_exec(pid_t pid) {
  std::vector<std::string> kept;
  for (const auto& [fd, target] : open_descriptors(pid)) {
    if (fd < 3) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string key;
    std::string flags;
    while (info >> key) {
      if (key == "flags:") {
        info >> flags;
        break;
      }
    }
    if (flags.empty()) continue;  // closed meanwhile
    constexpr unsigned long kCloseOnExec = 02000000;
    if ((std::stoul(flags, nullptr, 8) & kCloseOnExec) == 0) kept.push_back(std::to_string(fd) + " -> " + target);
  }
  return kept;
}

}  // namespace test_support
