#include "common/log.hpp"
#include "common/log_once.hpp"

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
void write_line(std::FILE* stream, std::string_view message) {
  std::string line;
  line.reserve(kLogPrefix.size() + message.size() + 1);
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

void log_line_out(std::string_view message) { write_line(stdout, message); }
void log_line_err(std::string_view message) { write_line(stderr, message); }

}  // namespace common
