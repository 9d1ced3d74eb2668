/*
 * Searches the PATH folders in order and returns the first candidate that passes the executable
 * check; PATH is read anew on each search.
 */
#include "ingestion/transcription/program_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/text.hpp"

namespace transcription {

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st;
  // The file type is checked as well because execute permission on a folder means search, so
  // access alone would accept folders.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::filesystem::path> path_folders() {
  std::vector<std::filesystem::path> folders;
  const char* raw = std::getenv("PATH");
  if (!raw) return folders;
  const std::string_view value(raw);
  if (!common::is_valid_utf8(value)) return folders;
  std::size_t start = 0;
  // For "/a::/b" this yields "/a", skips the empty entry at 3, yields "/b", then stops with start
  // at 7, past the size of 6.
  while (start <= value.size()) {
    std::size_t end = value.find(':', start);
    if (end == std::string_view::npos) end = value.size();
    if (end > start) folders.emplace_back(std::string(value.substr(start, end - start)));
    start = end + 1;
  }
  return folders;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  for (const auto& folder : path_folders()) {
    std::filesystem::path candidate = folder / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace transcription
