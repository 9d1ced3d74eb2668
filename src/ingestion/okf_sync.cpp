/*
 * Tests ids and files for the concept form and keeps no state between calls. The folder test hands
 * the walked Markdown files to the file test, which reads each whole and passes its text to the
 * prefix test. The id tests work on the string alone and never touch the disk.
 */
#include "ingestion/okf_sync.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/text.hpp"
#include "db/graph_entities.hpp"
#include "ingestion/vault_walk.hpp"

namespace ingestion::okf_sync {
namespace {

namespace fs = std::filesystem;

OkfError invalid(std::string text) { return {OkfError::Kind::InvalidStructure, std::move(text)}; }

}  // namespace

bool opens_with_front_matter(std::string_view text) { return text.starts_with("---\n") || text.starts_with("---\r\n"); }

bool is_front_matter_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole content is checked, so one invalid byte late in the body makes the answer false.
  if (in.bad() || !common::is_valid_utf8(content)) return false;
  return opens_with_front_matter(content);
}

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
  // Must come before the checks below, which look only for "/": "a\..\b" becomes "a/../b" and is
  // refused.
  for (char& c : id)
    if (c == '\\') c = '/';
  if (id.front() == '/') return common::Err(invalid("concept_id is not a relative path: " + original));
  std::size_t start = 0;
  // Compares whole components, so "a/.." is refused but "a..b" passes. After the last component
  // `start` is size + 1, which ends the loop; for "a/" it first equals the size, and the empty
  // component compares harmlessly.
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
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  if (id.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
    return common::Err(invalid("concept_id contains control characters"));
  return id;
}

bool is_okf_bundle(const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  // The callback returns false to stop at the first match, hence the negated result. The extension
  // is tested first so that other files are not read; the comparison is case-sensitive, so "A.MD"
  // does not count.
  const bool walked_all = walk_vault_files(folder, [](const fs::path& file) {
    return !(file.extension() == ".md" && is_front_matter_file(file));
  });
  return !walked_all;
}

}  // namespace ingestion::okf_sync
