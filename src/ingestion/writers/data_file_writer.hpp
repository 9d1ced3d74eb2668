// New data files that agents write into the vault: rows of text cells as
// CSV, XLSX (one sheet "Sheet1", every cell a string) or JSON (an array of
// arrays of strings, indented by two spaces). An existing file is never
// replaced; the target must really (links resolved) lie inside the vault and
// is created anew, links not followed. At most 100,000 rows and 52,428,800
// bytes. The result object is
//   {status "success", path, format (as given), rows, columns (cells of the
//    first row), note}
// and every failure the document-extraction IngestionError carrying the name
// as given.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "ingestion/extract/tabular_error.hpp"

namespace ingestion {

inline constexpr std::size_t kMaxDataFileRows = 100000;
inline constexpr std::uint64_t kMaxDataFileBytes = 52428800;

using DataRows = std::vector<std::vector<std::string>>;

common::Result<common::Json, IngestionError> create_data_file(const std::filesystem::path& vault,
                                                              std::string_view filename, const DataRows& rows,
                                                              std::string_view format);

}  // namespace ingestion
