/*
 * Turns absolute paths into "/"-joined relative keys and received keys back into paths, comparing
 * whole components so that a neighbour whose name only starts the same never counts as inside the
 * folder.
 */
#include "db/sync_paths.hpp"

#include <vector>

#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/source_matching.hpp"

namespace db {
namespace fs = std::filesystem;

std::optional<std::string> sync_relative_path_key(const fs::path& folder, const fs::path& path) {
  const auto components = [](const fs::path& p) {
    std::vector<fs::path> out;
    // A trailing slash yields an empty last part; dropping it lets "/v/" match "/v/a", which gives
    // the key "a".
    for (const auto& part : p)
      if (!part.empty()) out.push_back(part);
    return out;
  };
  const auto base = components(folder);
  const auto full = components(path);
  if (full.size() < base.size()) return std::nullopt;
  for (std::size_t idx = 0; idx < base.size(); ++idx)
    if (base[idx] != full[idx]) return std::nullopt;
  std::string key;
  for (std::size_t idx = base.size(); idx < full.size(); ++idx) {
    const std::string& text = full[idx].native();
    if (!common::is_valid_utf8(text)) return std::nullopt;
    if (idx > base.size()) key += '/';
    key += text;
  }
  return key;
}

std::optional<fs::path> safe_join_relative_path(const std::string& root, std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.front() == '\\') return std::nullopt;
  // Setting bit 0x20 lowercases an ASCII letter, so "C:x" and "c:x" are both refused.
  if (relative.size() >= 2 && relative[1] == ':' && ((relative[0] | 0x20) >= 'a' && (relative[0] | 0x20) <= 'z'))
    return std::nullopt;
  fs::path joined(root);
  for (std::string_view part : path_components(relative)) {
    if (part == "..") return std::nullopt;
    joined /= std::string(part);
  }
  // The checks above see only the text; this one catches a folder under the root that links
  // elsewhere.
  if (!path_really_within(root, joined.string())) return std::nullopt;
  return joined;
}

}  // namespace db
