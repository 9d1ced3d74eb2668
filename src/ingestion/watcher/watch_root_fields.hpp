// Reading the watch-root records that db::list_watch_roots gives, as the
// watcher and the rescans read them, and the UTF-8 test they apply to names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/text.hpp"

namespace ingestion {

// The root's folder, when `root_id` is a string.
inline std::optional<std::string> watch_root_id(const common::Json& root) {
  auto id = root.find("root_id");
  if (id == root.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// Enabled unless `enabled` is the boolean false.
inline bool watch_root_enabled(const common::Json& root) {
  auto enabled = root.find("enabled");
  return enabled == root.end() || !enabled->is_boolean() || enabled->get<bool>();
}

}  // namespace ingestion
