/*
 * Moves an existing file to a timestamped name beside it, then removes the lowest-named surplus
 * copies. Pruning runs only after the rename succeeded, and its own failures do not change the
 * result.
 */
#include "ingestion/concepts/concept_backup.hpp"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/text.hpp"
#include "common/time_format.hpp"

namespace ingestion::okf_sync {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeptCopies = 5;
constexpr std::string_view kMarker = ".before-overwrite-";

// Follows symbolic links, so a link whose target is gone counts as absent. A status error also
// answers false.
bool exists_followed(const fs::path& path) {
  std::error_code ec;
  return fs::status(path, ec).type() != fs::file_type::not_found && !ec;
}

void prune_copies(const fs::path& original, const std::string& just_made) {
  const std::string name = original.filename().string();
  // A path without a directory part, or a name that utf8_lossy would alter, gets no pruning.
  if (name.empty() || !original.has_parent_path() || common::utf8_lossy(name) != name) return;
  const std::string prefix = name + std::string(kMarker);
  std::vector<std::string> copies;
  std::error_code ec;
  for (fs::directory_iterator it(original.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.starts_with(prefix) && common::utf8_lossy(entry) == entry) copies.push_back(it->path().string());
  }
  // The names share a prefix followed by the time, so sorting by name puts older copies first.
  std::sort(copies.begin(), copies.end());
  if (copies.size() <= kKeptCopies) return;
  std::size_t to_remove = copies.size() - kKeptCopies;
  for (const std::string& copy : copies) {
    if (to_remove == 0) break;
    // Skipped without being counted: with seven copies two others are still removed, even if the
    // new one sorts first.
    if (copy == just_made) continue;
    std::remove(copy.c_str());
    --to_remove;
  }
}

}  // namespace

common::Result<std::optional<std::string>, std::string> set_aside_before_rewrite(const std::string& path) {
  if (!exists_followed(path)) return std::optional<std::string>();
  const std::string base = common::utf8_lossy(path) + std::string(kMarker) + common::local_compact_now();
  std::string candidate = base;
  // The search for a free name matters because a POSIX rename would silently replace an existing
  // file.
  for (std::size_t n = 1; exists_followed(candidate); ++n) candidate = base + "-" + std::to_string(n);
  if (std::rename(path.c_str(), candidate.c_str()) != 0) return common::Err(std::string(std::strerror(errno)));
  prune_copies(fs::path(path), candidate);
  return std::optional<std::string>(candidate);
}

}  // namespace ingestion::okf_sync
