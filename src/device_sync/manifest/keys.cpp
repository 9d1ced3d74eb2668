#include "device_sync/manifest/keys.hpp"

#include <sys/stat.h>

#include <chrono>
#include <vector>

#include "common/text.hpp"

namespace device_sync::manifest {

namespace fs = std::filesystem;

namespace {

// The components of a path as the path library sees them, without the empty
// one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path)
    if (!part.empty()) out.push_back(part);
  return out;
}

}  // namespace

std::optional<std::string> relative_path_key(const fs::path& folder, const fs::path& path) {
  const auto base = components(folder);
  const auto full = components(path);
  if (full.size() < base.size()) return std::nullopt;
  for (std::size_t idx = 0; idx < base.size(); ++idx)
    if (base[idx] != full[idx]) return std::nullopt;
  std::string key;
  for (std::size_t idx = base.size(); idx < full.size(); ++idx) {
    const std::string& text = full[idx].native();
    if (common::utf8_lossy(text) != text) return std::nullopt;
    if (idx > base.size()) key += '/';
    key += text;
  }
  return key;
}

std::int64_t unix_mtime(fs::file_time_type time) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(time).time_since_epoch());
  return since.count() > 0 ? static_cast<std::int64_t>(since.count()) : 0;
}

std::int64_t unix_mtime(const struct stat& st) { return st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0; }

bool is_derived_mirror_path(std::string_view key) {
  const std::size_t slash = key.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view first = key.substr(0, slash);
  if (first != "tasks" && first != "outcomes") return false;
  const std::string_view rest = key.substr(slash + 1);
  const std::string_view second = rest.substr(0, rest.find('/'));
  return !second.empty();
}

bool is_conflict_copy_key(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  return name.ends_with(".conflict") || name.find(".conflict.") != std::string_view::npos;
}

}  // namespace device_sync::manifest
