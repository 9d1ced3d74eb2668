// The names agents give the files they write into the vault: the rules a
// name must pass, the extension tests, and how a name becomes a path under
// the vault. The tests are lexical and pure; where the joined path really
// leads (links) is checked by the writers before they touch the disk.
//
// Every refusal is the document-extraction IngestionError carrying the name
// exactly as given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "ingestion/extract/tabular_error.hpp"

namespace ingestion {

using WriterResult = common::Result<void, IngestionError>;

// Longest file name accepted, in bytes of UTF-8.
inline constexpr std::size_t kMaxFilenameBytes = 255;

// The rules in order, the first failure decides: not blank; at most 255
// bytes; no leading "."; not absolute ("/", "\" or a drive letter); no
// "../", "..\" or ".." component; only letters, digits, "-", "_", "/", "\",
// "." and spaces.
WriterResult validate_filename(std::string_view filename);

// The extension of the last component (split at "/" and "\"): the text after
// its last "."; none when it has no "." or only a leading one. Not lowered.
std::optional<std::string> filename_extension(std::string_view filename);

// The extension, lower-cased, must be one of md, txt, html, htm, rtf, yaml,
// yml, xml.
WriterResult validate_text_document_extension(std::string_view filename);

// The vault path followed by each piece of the name split at "/" and "\".
std::filesystem::path join_vault_path(const std::filesystem::path& vault, std::string_view filename);

}  // namespace ingestion
