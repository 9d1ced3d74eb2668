#include "app/threads_left.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

namespace app {

namespace {

std::set<long> threads_now() {
  std::set<long> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    try {
      ids.insert(std::stol(entry.path().filename().string()));
    } catch (...) {
    }
  }
  return ids;
}

std::set<long>& at_start() {
  static auto* ids = new std::set<long>();  // read while the process ends
  return *ids;
}

// GLib's own threads (its worker, the bus's, its pools') live as long as the
// process by design: none is this program's to end.
bool glib_own(const std::string& name) {
  return name == "gmain" || name == "gdbus" || name == "dconf worker" || name.starts_with("pool-");
}

}  // namespace

void note_threads_at_start() { at_start() = threads_now(); }

std::vector<std::string> threads_started_since_start() {
  const long self = static_cast<long>(::syscall(SYS_gettid));
  std::vector<std::string> left;
  for (long id : threads_now()) {
    if (id == self || at_start().contains(id)) continue;
    std::string name;
    std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
    std::getline(comm, name);
    if (!comm && name.empty()) continue;  // it ended meanwhile
    if (glib_own(name)) continue;
    left.push_back(name + " (" + std::to_string(id) + ")");
  }
  return left;
}

}  // namespace app
