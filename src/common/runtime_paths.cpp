/*
 * Keeps one process-wide pair of paths behind a lock; both fallback getters go through
 * get_runtime_paths, so each works on its own copy of the pair.
 */
#include "common/runtime_paths.hpp"

namespace common {

void set_runtime_paths(std::string db_path, std::string watch_path) {
  // Built before locking so that nothing under the lock can fail.
  std::optional<RuntimePaths> record(RuntimePaths{std::move(db_path), std::move(watch_path)});
  auto guard = RUNTIME_PATHS.lock();
  if (!guard) return;
  **guard = std::move(record);
}

std::optional<RuntimePaths> get_runtime_paths() {
  auto guard = RUNTIME_PATHS.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

std::string db_path_or(const std::string& fallback) {
  auto paths = get_runtime_paths();
  // Moved out of this call's own copy, so the shared record stays whole.
  return paths ? std::move(paths->db_path) : fallback;
}

std::string watch_path_or(const std::string& fallback) {
  auto paths = get_runtime_paths();
  return paths ? std::move(paths->watch_path) : fallback;
}

}  // namespace common
