// Text documents that agents write into the vault: create, replace whole,
// append. Each writer validates the name and extension, joins the name under
// the vault, refuses a target whose real location (links resolved) is
// outside the vault, sets an existing file aside (backup.hpp), writes the
// content byte for byte and answers a result object:
//   {status "success", path, filename, size_bytes, [appended_bytes], note,
//    [backup_path]}
// The file is created anew (O_EXCL, links not followed); when the write
// fails after the old version was set aside, the old version is moved back.
// The writers touch no database and index nothing.
//
// Every failure is the document-extraction IngestionError carrying the name
// as given (the full path for a failed backup).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "ingestion/extract/tabular_error.hpp"

namespace ingestion {

using WriteResult = common::Result<common::Json, IngestionError>;

inline constexpr const char* kDefaultAppendSeparator = "\n\n";

WriteResult create_document(const std::filesystem::path& vault, std::string_view filename, std::string_view content,
                            bool overwrite);

WriteResult update_document(const std::filesystem::path& vault, std::string_view filename, std::string_view content);

// No separator means "\n\n"; an empty one joins the texts directly.
WriteResult append_document(const std::filesystem::path& vault, std::string_view filename, std::string_view content,
                            const std::optional<std::string>& separator = std::nullopt);

}  // namespace ingestion
