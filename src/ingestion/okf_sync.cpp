#include "ingestion/okf_sync.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/text.hpp"
#include "db/graph_entities.hpp"
#include "db/vault_files.hpp"

namespace ingestion::okf_sync {
namespace {

namespace fs = std::filesystem;

// A concept bundle is not sought in the folders the watcher never enters.
bool is_ignored_folder(const fs::path& dir) {
  return db::is_ignored_folder_name(dir.filename().string());
}

OkfError invalid(std::string text) { return {OkfError::Kind::InvalidStructure, std::move(text)}; }

// Whether the file is UTF-8 text that opens with front matter.
bool opens_with_front_matter(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || common::utf8_lossy(content) != content) return false;
  return content.starts_with("---\n") || content.starts_with("---\r\n");
}

}  // namespace

std::string OkfError::display() const {
  switch (kind_) {
    case Kind::YamlParse: return "YAML parsing failed: " + text_;
    case Kind::MarkdownParse: return "Markdown parsing failed: " + text_;
    case Kind::Io: return "File I/O error: " + text_;
    case Kind::InvalidStructure: return "Invalid OKF structure: " + text_;
    case Kind::BackupFailed: return "Failed to back up existing file before overwrite: " + text_;
  }
  return text_;
}

bool is_okf_concept_id(std::string_view entity_id) {
  return entity_id.find('/') != std::string_view::npos && !entity_id.ends_with(".md") &&
         !db::id_has_file_extension(entity_id);
}

OkfResult<std::string> validate_concept_id(std::string_view concept_id) {
  const std::string original(concept_id);
  if (concept_id.empty()) return common::Err(invalid("concept_id cannot be empty"));
  if (concept_id.size() > 255)
    return common::Err(invalid("concept_id too long (" + std::to_string(concept_id.size()) +
                               " chars, max 255)"));
  if (concept_id.front() == '.') return common::Err(invalid("concept_id cannot start with '.'"));
  std::string id = original;
  for (char& c : id)
    if (c == '\\') c = '/';
  if (id.front() == '/') return common::Err(invalid("concept_id is not a relative path: " + original));
  std::size_t start = 0;
  while (start <= id.size()) {
    std::size_t end = id.find('/', start);
    if (end == std::string::npos) end = id.size();
    if (id.compare(start, end - start, "..") == 0)
      return common::Err(invalid("concept_id contains a '..' component: " + original));
    start = end + 1;
  }
  const std::string_view first_segment = std::string_view(id).substr(0, id.find('/'));
  const auto is_ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (first_segment.size() >= 2 && is_ascii_letter(first_segment[0]) && first_segment[1] == ':')
    return common::Err(invalid("concept_id contains a drive-letter prefix: " + original));
  if (id.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
    return common::Err(invalid("concept_id contains control characters"));
  return id;
}

bool is_okf_bundle(const std::string& folder) {
  std::error_code ec;
  const fs::path root(folder);
  if (!fs::is_directory(root, ec) || is_ignored_folder(root)) return false;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_directory(status)) {
      if (is_ignored_folder(it->path())) it.disable_recursion_pending();
      continue;
    }
    if (fs::is_regular_file(status) && it->path().extension() == ".md" &&
        opens_with_front_matter(it->path()))
      return true;
  }
  return false;
}

}  // namespace ingestion::okf_sync
