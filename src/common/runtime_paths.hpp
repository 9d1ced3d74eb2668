// The runtime paths: the database and vault folder in use, published for code
// that has no access to the application context (the agent server and its
// tools, ingestion, entity upserts). The record holds both paths or none; a
// write replaces both at once, so no reader sees a mix of two writes.
// Thread-safe; no I/O happens under the lock. Never cleared once written.
#pragma once

#include <optional>
#include <string>

#include "common/poison_mutex.hpp"

namespace common {

struct RuntimePaths {
  std::string db_path;
  std::string watch_path;
  bool operator==(const RuntimePaths&) const = default;
};

// The process-wide slot; empty until the first write. Use the functions below.
inline constinit PoisonMutex<std::optional<RuntimePaths>> RUNTIME_PATHS{};

// Records both paths (owned texts are moved in, borrowed ones copied). Never
// fails: on a poisoned lock the new values are dropped and the old stay.
void set_runtime_paths(std::string db_path, std::string watch_path);

// A copy of the recorded pair; none before the first write or when poisoned.
std::optional<RuntimePaths> get_runtime_paths();

// The recorded path (an empty recorded path included), else the fallback.
std::string db_path_or(const std::string& fallback);
std::string watch_path_or(const std::string& fallback);

}  // namespace common
