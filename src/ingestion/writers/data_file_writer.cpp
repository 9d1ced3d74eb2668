/*
 * Turns rows of text cells into a new CSV, JSON or XLSX file under the vault and answers a JSON
 * description of it. create_data_file runs the checks first, so a refused name, format, row count
 * or location leaves the disk untouched. CSV and JSON are built in memory and measured before
 * write_new_file is called. A workbook goes through save_workbook, which places a finished file by
 * hard link, and is measured only afterwards.
 */
#include "ingestion/writers/data_file_writer.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "common/csv.hpp"
#include "common/hex.hpp"
#include "common/text.hpp"
#include "ingestion/writers/file_names.hpp"
#include "ingestion/writers/vault_write.hpp"

namespace ingestion {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNote = "File will be indexed automatically by vault watcher";

// Returns the bare error wrapper, which converts to the result type of either caller, the one
// without a value and the one with JSON.
common::Err<IngestionError> refuse(std::string_view filename, std::string message) {
  return common::Err(IngestionError::document_extraction(std::string(filename), std::move(message)));
}

std::string too_large(std::uint64_t size) {
  return fmt::format("File too large ({} bytes, max {} bytes)", size, kMaxDataFileBytes);
}

std::string csv_text(const DataRows& rows) {
  std::string out;
  for (const auto& row : rows) out += common::csv::write_record(row);
  return out;
}

// The workbook is saved under a temporary name beside the target (an
// extension the watcher does not index) and then linked to the target name,
// which fails rather than replace anything that appeared there meanwhile.
// A refused cell leaves no file.
common::Result<void, IngestionError> save_workbook(const fs::path& path, const DataRows& rows,
                                                   std::string_view filename) {
  fs::path temp = path;
  // The random suffix keeps two writers aiming at the same target from sharing a temporary file.
  // Being in the same folder also keeps both names on one file system, which a hard link needs.
  temp += ".tmp-" + common::hex_encode(common::random_bytes(8));
  lxw_workbook* workbook = workbook_new(temp.c_str());
  if (!workbook) return refuse(filename, "Failed to save XLSX file: cannot create the workbook");
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Sheet1");
  std::optional<std::string> cell_failure;
  // A missing sheet is recorded as a failure instead of returned at once, so the loop is skipped
  // and the workbook still reaches workbook_close, which frees it.
  if (!sheet) cell_failure = "Failed to save XLSX file: cannot add the worksheet";
  for (std::size_t row_idx = 0; row_idx < rows.size() && !cell_failure; ++row_idx) {
    for (std::size_t col_idx = 0; col_idx < rows[row_idx].size(); ++col_idx) {
      // Past the last column the index would not fit the library's type.
      lxw_error err = LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE;
      // The library's column type has 16 bits, so without this test index 65,536 would wrap to
      // column 0. The row cast needs no such test, as the caller has already capped the rows at
      // 100,000.
      if (col_idx < LXW_COL_MAX)
        err = worksheet_write_string(sheet, static_cast<lxw_row_t>(row_idx), static_cast<lxw_col_t>(col_idx),
                                     rows[row_idx][col_idx].c_str(), nullptr);
      if (err != LXW_NO_ERROR) {
        cell_failure =
            fmt::format("Failed to write cell at row {}, col {}: {}", row_idx, col_idx, lxw_strerror(err));
        // Leaves this row only; the outer loop then stops because cell_failure is set, so the
        // first refused cell is the one reported.
        break;
      }
    }
  }
  // Writes the file and frees the workbook, so it is called exactly once, also after a refused
  // cell, and `workbook` must not be used below.
  const lxw_error closed = workbook_close(workbook);
  if (cell_failure || closed != LXW_NO_ERROR) {
    ::unlink(temp.c_str());
    // A cell failure wins over a close failure, as it names the row and column.
    return refuse(filename, cell_failure ? *cell_failure : std::string("Failed to save XLSX file: ") + lxw_strerror(closed));
  }
  const int linked = ::link(temp.c_str(), path.c_str());
  // Saved before the unlink, which may overwrite errno.
  const int err = errno;
  ::unlink(temp.c_str());
  if (linked != 0) return refuse(filename, std::string("Failed to save XLSX file: ") + std::strerror(err));
  return {};
}

}  // namespace

common::Result<common::Json, IngestionError> create_data_file(const fs::path& vault, std::string_view filename,
                                                              const DataRows& rows, std::string_view format) {
  TRY(validate_filename(filename));
  const std::string kind = common::to_lower(format);
  if (kind != "csv" && kind != "xlsx" && kind != "json")
    return refuse(filename, fmt::format("Unsupported format '{}'. Supported: csv, xlsx, json", format));
  auto ext = filename_extension(filename);
  // Both sides are lowered, so format "CSV" accepts "Report.Csv", while "report.txt" or a name
  // without an extension is refused.
  if (!ext || common::to_lower(*ext) != kind)
    return refuse(filename,
                  fmt::format("Filename extension must match format '{}' (expected a '.{}' filename)", kind, kind));
  if (rows.empty()) return refuse(filename, "Data cannot be empty");
  if (rows.size() > kMaxDataFileRows)
    return refuse(filename, fmt::format("Too many rows ({}, max {})", rows.size(), kMaxDataFileRows));

  const fs::path path = join_vault_path(vault, filename);
  // Must come before the folders are created, or a link inside the vault could lead to new folders
  // outside it.
  if (!target_inside_vault(vault, path)) return refuse(filename, kOutsideVaultRefusal);
  std::error_code ec;
  // Looks at the name itself, so a dangling link also counts as an existing file.
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec)
    return refuse(filename, fmt::format("File already exists: {}", filename));
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return refuse(filename, "Failed to create parent directories: " + ec.message());

  if (kind == "csv") {
    const std::string text = csv_text(rows);
    if (text.size() > kMaxDataFileBytes) return refuse(filename, too_large(text.size()));
    if (auto w = write_new_file(path, text); !w) return refuse(filename, "Failed to write CSV file: " + w.error());
  } else if (kind == "json") {
    std::string text;
    try {
      common::Json array = common::Json::array();
      for (const auto& row : rows) array.push_back(row);
      // The whole text exists before the file is opened, so a serialization failure leaves no
      // file.
      text = array.dump(2);
    } catch (const common::Json::exception& e) {
      return refuse(filename, std::string("Failed to serialize JSON: ") + e.what());
    }
    if (text.size() > kMaxDataFileBytes) return refuse(filename, too_large(text.size()));
    if (auto w = write_new_file(path, text); !w) return refuse(filename, "Failed to write JSON file: " + w.error());
  } else {
    TRY(save_workbook(path, rows, filename));
    // The size of a workbook is known only once it is saved, so an oversized one exists under its
    // final name for a moment before it is removed.
    const auto size = fs::file_size(path, ec);
    if (ec) return refuse(filename, "Failed to read file metadata: " + ec.message());
    if (size > kMaxDataFileBytes) {
      fs::remove(path, ec);
      return refuse(filename, too_large(size));
    }
  }

  common::Json out = common::Json::object();
  out["status"] = "success";
  out["path"] = common::utf8_lossy(path.string());
  out["format"] = std::string(format);
  out["rows"] = rows.size();
  // The emptiness check above makes front() valid. Rows may differ in length: with rows of 3 and 5
  // cells this reports 3.
  out["columns"] = rows.front().size();
  out["note"] = kNote;
  return out;
}

}  // namespace ingestion
