/*
 * Checks file names as text and maps them to paths under the vault, without touching the disk;
 * links are therefore left to the callers' own location check. Both '/' and '\' separate
 * components throughout, so a name is split the same way when it is checked and when it is joined.
 * validate_filename is meant to run before join_vault_path, which does no checking.
 */
#include "ingestion/writers/file_names.hpp"

#include <fmt/format.h>

#include <array>

#include "common/text.hpp"
#include "common/unicode_props.hpp"

namespace ingestion {
namespace {

// Lower case and without dots, because the lowered extension is compared with these as is. The
// error messages list them in this order.
constexpr std::array<std::string_view, 8> kTextExtensions = {"md", "txt", "html", "htm", "rtf", "yaml", "yml", "xml"};

std::string supported_list() { return fmt::format("{}", fmt::join(kTextExtensions, ", ")); }

common::Err<IngestionError> refuse(std::string_view filename, std::string message) {
  return common::Err(IngestionError::document_extraction(std::string(filename), std::move(message)));
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Letters and digits of any script pass. A colon does not, so "ab:c" gets past the drive-letter
// test and is refused here.
bool allowed_char(char32_t cp) {
  return common::is_alphabetic(cp) || common::is_number(cp) || cp == U'-' || cp == U'_' || cp == U'/' ||
         cp == U'\\' || cp == U'.' || cp == U' ';
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

WriterResult validate_filename(std::string_view filename) {
  // Must stay first: it guarantees that the front() calls below have a character to read.
  if (common::trim(filename).empty()) return refuse(filename, "Filename cannot be empty or whitespace");
  // Counts bytes of the whole relative path, so a two-byte letter counts twice.
  if (filename.size() > kMaxFilenameBytes)
    return refuse(filename, fmt::format("Filename too long ({} chars, max 255)", filename.size()));
  if (filename.front() == '.') return refuse(filename, "Filename cannot start with '.' (hidden files not allowed)");
  if (is_separator(filename.front())) return refuse(filename, "Absolute paths not allowed (must be relative)");
  if (filename.size() >= 2 && is_ascii_letter(filename[0]) && filename[1] == ':')
    return refuse(filename, "Absolute paths with drive letters not allowed");
  if (filename.find("../") != std::string_view::npos || filename.find("..\\") != std::string_view::npos)
    return refuse(filename, "Path traversal not allowed (contains '../' or '..\\')");
  std::size_t start = 0;
  // Runs one step past the end to close the last component: "notes/.." has no "../" in it, but at
  // pos 8 the piece from 6 is "..". The end test comes first, so filename[pos] is not read there.
  for (std::size_t pos = 0; pos <= filename.size(); ++pos) {
    if (pos == filename.size() || is_separator(filename[pos])) {
      if (filename.substr(start, pos - start) == "..")
        return refuse(filename, "Path traversal not allowed (path contains a '..' component)");
      start = pos + 1;
    }
  }
  // Goes by code points, not bytes, so the message shows the refused character whole.
  for (char32_t cp : common::decode_utf8(filename)) {
    if (!allowed_char(cp))
      return refuse(filename,
                    fmt::format("Invalid character '{}' in filename (only alphanumeric, -, _, /, \\, ., space allowed)",
                                common::encode_utf8(std::u32string_view(&cp, 1))));
  }
  return {};
}

std::optional<std::string> filename_extension(std::string_view filename) {
  std::size_t sep = filename.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? filename : filename.substr(sep + 1);
  std::size_t dot = last.rfind('.');
  // "v1.2/readme" has no extension, as only the last component counts, and neither has ".md".
  // "notes." gives an empty one, which the callers then refuse as unsupported.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(last.substr(dot + 1));
}

WriterResult validate_text_document_extension(std::string_view filename) {
  auto ext = filename_extension(filename);
  if (!ext) return refuse(filename, "Filename must have an extension. Supported: " + supported_list());
  const std::string lowered = common::to_lower(*ext);
  for (std::string_view allowed : kTextExtensions)
    if (lowered == allowed) return {};
  return refuse(filename, fmt::format("Unsupported extension '.{}' for a text document. Supported: {}. For "
                                      "csv/xlsx/json data files, use create_data_file instead.",
                                      lowered, supported_list()));
}

std::filesystem::path join_vault_path(const std::filesystem::path& vault, std::string_view filename) {
  std::filesystem::path out = vault;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos <= filename.size(); ++pos) {
    if (pos == filename.size() || is_separator(filename[pos])) {
      // Each piece is free of '/', so it cannot be absolute and make the append discard the vault.
      // "a\b.md" becomes a/b.md below the vault, and the empty piece in "a//b" adds no level.
      out /= std::string(filename.substr(start, pos - start));
      start = pos + 1;
    }
  }
  return out;
}

}  // namespace ingestion
