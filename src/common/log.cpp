#include "common/log.hpp"

#include <cstdio>
#include <mutex>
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

void log_line_out(std::string_view message) { write_line(stdout, message); }
void log_line_err(std::string_view message) { write_line(stderr, message); }

}  // namespace common
