// The runtime paths: the current database path and vault (watch) path,
// published process-wide for code that cannot reach the command layer's state
// (the agent server, ingestion, entity upserts). Empty until the first write;
// a write replaces both paths at once, so no reader sees a mixed pair.
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace runtime_paths {

struct RuntimePaths {
  std::string db_path;
  std::string watch_path;
};

void set_runtime_paths(std::string_view db_path, std::string_view watch_path);
// A copy of the recorded pair, none before the first write.
std::optional<RuntimePaths> get_runtime_paths();
std::string db_path_or(std::string_view fallback);
std::string watch_path_or(std::string_view fallback);

}  // namespace runtime_paths
