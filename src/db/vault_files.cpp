#include "db/vault_files.hpp"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <vector>

#include "common/text.hpp"
#include "common/time_format.hpp"
#include "db/canonical_path.hpp"

namespace db {
namespace {

constexpr std::array<std::string_view, 22> kIgnoredFolders = {
    ".git", ".svn", ".hg", "node_modules", "bower_components", "vendor", "target",
    ".rust-target", "dist", "build", ".next", ".nuxt", "__pycache__", ".venv", "venv",
    ".tox", ".mypy_cache", ".pytest_cache", ".cache", ".gradle", "worktrees", "device-sync-blobs"};

constexpr std::array<std::string_view, 18> kIgnoredFiles = {
    "package-lock.json", "npm-shrinkwrap.json", "yarn.lock", "pnpm-lock.yaml", "composer.lock",
    "gemfile.lock", "poetry.lock", "pipfile.lock", "cargo.lock", "go.sum", "mix.lock", "flake.lock",
    "memory.db", "memory.db-wal", "memory.db-shm", "memory.db-journal", "db.key", "device.key"};

constexpr std::array<std::string_view, 47> kSourceCodeExtensions = {
    "rs", "py", "pyi", "js", "jsx", "mjs", "cjs", "ts", "tsx", "go", "java", "kt", "kts", "c", "h", "cpp",
    "cc", "cxx", "hpp", "hxx", "cs", "rb", "php", "swift", "sh", "bash", "zsh", "ps1", "psm1", "sql",
    "lua", "r", "scala", "pl", "pm", "vue", "svelte", "dart", "groovy", "tf", "proto", "graphql", "gql",
    "toml", "ini", "cfg", "conf"};

constexpr std::array<std::string_view, 37> kOtherExtensions = {
    "md", "txt", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods", "odp", "rtf", "csv",
    "pdf", "epub", "mobi", "htm", "html", "xhtml", "xml", "json", "yml", "yaml", "mbox", "ics", "vcf",
    "mp3", "wav", "ogg", "m4a", "aac", "flac", "opus", "mp4", "mov", "mkv", "webm"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view lowered) {
  for (auto entry : list)
    if (entry == lowered) return true;
  return false;
}

// The path's own name; none when it has no last component or ends in "..".
std::optional<std::string_view> file_name(std::string_view path) {
  auto parts = path_components(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return parts.back();
}

// The text after the last dot of the name; none without a dot or when the
// only dot leads the name (".bashrc").
std::optional<std::string_view> extension(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

}  // namespace

bool is_ignored_folder_name(std::string_view name) { return listed(kIgnoredFolders, common::ascii_lower(name)); }

bool path_is_ignored(std::string_view path) {
  auto parts = path_components(path);
  // Every ancestor's name: all components but the path's own last one.
  for (std::size_t idx = 0; idx + 1 < parts.size(); ++idx)
    if (parts[idx] != ".." && common::is_valid_utf8(parts[idx]) && is_ignored_folder_name(parts[idx])) return true;
  auto name = file_name(path);
  if (!name || !common::is_valid_utf8(*name)) return false;
  const std::string lowered = common::ascii_lower(*name);
  if (listed(kIgnoredFiles, lowered)) return true;
  if (lowered.starts_with("memory.db.before-restore-")) return true;
  if (lowered.find(".before-overwrite-") != std::string::npos) return true;
  if (lowered.size() >= 7 && lowered.starts_with(".~lock.") && lowered.ends_with("#")) return true;
  if (lowered.starts_with("~$")) return true;
  if (lowered.find(".vellumark-sync-tmp") != std::string::npos) return true;
  return false;
}

bool is_source_code_file(std::string_view path) {
  auto ext = extension(path);
  if (!ext || !common::is_valid_utf8(*ext)) return false;
  return listed(kSourceCodeExtensions, common::ascii_lower(*ext));
}

bool is_supported_vault_file(std::string_view path) {
  if (is_source_code_file(path)) return true;
  auto ext = extension(path);
  if (!ext || !common::is_valid_utf8(*ext)) return false;
  return listed(kOtherExtensions, common::ascii_lower(*ext));
}

std::pair<std::string, std::uint64_t> file_mtime_and_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {"", 0};
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const common::TimePoint modified{std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch)};
  return {common::local_offset(modified), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace db
