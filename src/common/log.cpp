#include "common/log.hpp"
#include "common/log_once.hpp"
#include "common/time_format.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace common {
namespace {
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}
std::atomic<bool> g_stamped{false};

void write_line(std::FILE* stream, std::string_view message) {
  std::string line;
  line.reserve(24 + kLogPrefix.size() + message.size() + 1);
  if (g_stamped.load(std::memory_order_relaxed)) line.append(local_console(now())).push_back(' ');
  line.append(kLogPrefix).append(message).push_back('\n');
  std::lock_guard<std::mutex> lock(log_mutex());
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}
}  // namespace

namespace {
bool first_in(std::set<std::string, std::less<>>& seen, std::string_view key) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  if (seen.find(key) != seen.end()) return false;
  seen.emplace(key);
  return true;
}
}  // namespace

bool first_time_logged(std::string_view message) {
  static std::set<std::string, std::less<>> seen;
  return first_in(seen, message);
}

bool first_time_for(std::string_view condition) {
  static std::set<std::string, std::less<>> seen;
  return first_in(seen, condition);
}

void stamp_console_lines(bool on) { g_stamped.store(on, std::memory_order_relaxed); }

void log_line_out(std::string_view message) { write_line(stdout, message); }
void log_line_err(std::string_view message) { write_line(stderr, message); }

}  // namespace common
