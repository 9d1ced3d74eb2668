#include "db/vault_files.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/env.hpp"
#include "common/runtime_paths.hpp"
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

namespace fs = std::filesystem;

// The path with its folder's links resolved; the last component stays as
// written, so a companion file that does not exist yet still compares.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return path.lexically_normal();
  const fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) return absolute.lexically_normal();
  return folder / absolute.filename();
}

bool same_place(const fs::path& a, const fs::path& b) { return resolved(a) == resolved(b); }

constexpr const char* kBlobStoreFolder = "device-sync-blobs";

}  // namespace

bool is_installation_file(std::string_view path, const std::string& db_path) {
  if (db_path.empty() || path.empty()) return false;
  // Names compared as texts first: the walk asks this of every file, and
  // only a file named like one of these, or below a folder named like the
  // blob store, is worth resolving.
  const auto last_name = [](std::string_view p) {
    const std::size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
  };
  const std::string_view name = last_name(path);
  const std::string_view db_name = last_name(db_path);
  const auto same = [&](const std::string& file) { return same_place(fs::path(file), fs::path(std::string(path))); };
  if (name.starts_with(db_name))
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      if (name.substr(db_name.size()) == suffix && same(db_path + suffix)) return true;
  for (const char* env : {"VELLUMARK_DB_KEY_FILE", "VELLUMARK_DEVICE_KEY_FILE"})
    if (auto key = common::env_text(env); key && !key->empty() && last_name(*key) == name && same(*key)) return true;
  if (path.find(kBlobStoreFolder) == std::string_view::npos) return false;
  // The blob store: the candidate, or one of its folders, is that folder.
  const fs::path store = fs::path(db_path).parent_path() / kBlobStoreFolder;
  for (fs::path at{std::string(path)}; !at.empty() && at.has_filename(); at = at.parent_path())
    if (at.filename() == kBlobStoreFolder && same_place(at, store)) return true;
  return false;
}

bool is_ignored_folder_name(std::string_view name) { return listed(kIgnoredFolders, common::ascii_lower(name)); }

// is_ignored_folder_name without a lowered copy: asked of every folder
// above every file the walk finds, several times a file.
bool ignored_folder_component(std::string_view name) {
  for (std::string_view listed_name : kIgnoredFolders)
    if (common::ascii_iequals(name, listed_name)) return true;
  return false;
}

bool path_is_ignored(std::string_view path) {
  auto parts = path_components(path);
  // Every ancestor's name: all components but the path's own last one. The
  // listed names are ASCII: a component they match is valid UTF-8.
  for (std::size_t idx = 0; idx + 1 < parts.size(); ++idx)
    if (ignored_folder_component(parts[idx])) return true;
  auto name = file_name(path);
  if (!name || !common::is_valid_utf8(*name)) return false;
  const std::string lowered = common::ascii_lower(*name);
  if (listed(kIgnoredFiles, lowered)) return true;
  if (lowered.starts_with("memory.db.before-restore-")) return true;
  if (lowered.find(".before-overwrite-") != std::string::npos) return true;
  if (lowered.size() >= 7 && lowered.starts_with(".~lock.") && lowered.ends_with("#")) return true;
  if (lowered.starts_with("~$")) return true;
  if (lowered.find(".vellumark-sync-tmp") != std::string::npos) return true;
  if (auto paths = common::get_runtime_paths(); paths && is_installation_file(path, paths->db_path)) return true;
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
