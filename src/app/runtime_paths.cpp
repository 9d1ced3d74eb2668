/*
 * Keeps the latest path pair in one mutex-guarded slot, created on first use, and hands out
 * copies.
 */
#include "app/runtime_paths.hpp"

#include <mutex>

namespace runtime_paths {
namespace {

struct Slot {
  std::mutex mutex;
  std::optional<RuntimePaths> paths;
};

Slot& slot() {
  static Slot instance;
  return instance;
}

}  // namespace

void set_runtime_paths(std::string_view db_path, std::string_view watch_path) {
  // Built before locking, so the string copies do not lengthen the time the mutex is held.
  RuntimePaths fresh{std::string(db_path), std::string(watch_path)};
  std::lock_guard lock(slot().mutex);
  slot().paths = std::move(fresh);
}

std::optional<RuntimePaths> get_runtime_paths() {
  std::lock_guard lock(slot().mutex);
  return slot().paths;
}

// The fallback counts only before the first write; a recorded empty path is returned as it is.
// Calling this and watch_path_or in turn locks twice, so a write may fall between them;
// get_runtime_paths gives a matching pair.
std::string db_path_or(std::string_view fallback) {
  auto paths = get_runtime_paths();
  return paths ? paths->db_path : std::string(fallback);
}

std::string watch_path_or(std::string_view fallback) {
  auto paths = get_runtime_paths();
  return paths ? paths->watch_path : std::string(fallback);
}

}  // namespace runtime_paths
