// Tabular documents: CSV files and spreadsheet worksheets as sheets.
//
// Every reader ends in the one sheet record, ingestion::TabularSheet (the
// structured-table store's db::StructuredSheet). From a list of sheets come
// the two text forms of a tabular file: the document text
// (render_tabular_sheets_as_text) and the table chunks (table_chunks, 10 rows
// each, every chunk repeating the sheet name and column names). The same list
// is what the structured-table store keeps.
//
// Cell values are JSON values: null, a boolean, a signed 64-bit integer, a
// finite float or a string; never arrays or objects, never NaN or infinity.
//
// All functions run on the caller's thread and keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "db/structured_tables.hpp"
#include "ingestion/extract/tabular_error.hpp"

namespace ingestion {

// One table. As the readers make it, `headers` has one non-empty name per
// column; every row has exactly as many values as there are headers; no row
// is all blank; `rows` is never empty (a table without data rows is not
// produced).
using TabularSheet = db::StructuredSheet;

// One cell as a spreadsheet reader gives it.
struct SpreadsheetCell {
  enum class Kind {
    Empty,        // no value (the only blank kind; an empty string is not blank)
    Int,          // int_value
    Float,        // float_value
    Bool,         // bool_value
    String,       // text
    DateTime,     // float_value: the serial day number (days since 1899-12-30)
    DateTimeIso,  // text: an ISO 8601 date or date-time
    DurationIso,  // text: an ISO 8601 duration
    Error,        // text: the error as the sheet shows it ("#DIV/0!", "#N/A")
  };
  Kind kind = Kind::Empty;
  std::int64_t int_value = 0;
  double float_value = 0;
  bool bool_value = false;
  std::string text;

  static SpreadsheetCell integer(std::int64_t v) { return {Kind::Int, v, 0, false, {}}; }
  static SpreadsheetCell floating(double v) { return {Kind::Float, 0, v, false, {}}; }
  static SpreadsheetCell boolean(bool v) { return {Kind::Bool, 0, 0, v, {}}; }
  static SpreadsheetCell string(std::string v) { return {Kind::String, 0, 0, false, std::move(v)}; }
  static SpreadsheetCell date_time(double serial) { return {Kind::DateTime, 0, serial, false, {}}; }
  static SpreadsheetCell date_time_iso(std::string v) { return {Kind::DateTimeIso, 0, 0, false, std::move(v)}; }
  static SpreadsheetCell duration_iso(std::string v) { return {Kind::DurationIso, 0, 0, false, std::move(v)}; }
  static SpreadsheetCell error(std::string v) { return {Kind::Error, 0, 0, false, std::move(v)}; }

  bool blank() const { return kind == Kind::Empty; }
  // The reader's display text of a non-numeric cell (see spreadsheet_cell_to_json).
  std::string display_text() const;
};

// A worksheet's cells: a rectangle `width` columns wide and `height` rows
// high whose first row and column are those of the first non-blank cell.
// Only rows that hold a non-blank cell are kept, in ascending order; each
// lists its cells from the first column up to its last non-blank cell, and
// the cells after that, up to `width`, are blank. (A sparse form, so that a
// stray cell far from the data costs one cell and not a rectangle.)
struct CellRange {
  struct Row {
    std::size_t index = 0;  // 0-based row within the rectangle
    std::vector<SpreadsheetCell> cells;
  };
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<Row> rows;
};

inline constexpr std::size_t kCsvMaxDataRows = 100'000;

// Reads a CSV file as at most one sheet named "Sheet1": the first record
// names the columns, every further non-blank record is a row (cut or padded
// with nulls to the column count), at most kCsvMaxDataRows rows (a warning
// line is written when there are more, and the rest is not parsed). Gives an
// empty list when there is no data row. Fails with a document-extraction
// error when the file cannot be opened or a record cannot be read or is not
// UTF-8.
common::Result<std::vector<TabularSheet>, IngestionError> tabular_sheets_from_csv(const std::string& path);

// Reads an OpenDocument spreadsheet (after the ZIP pre-flight): one sheet per
// worksheet that has data, in workbook order; a worksheet that cannot be
// read is skipped.
common::Result<std::vector<TabularSheet>, IngestionError> extract_ods(const std::string& path);

// Reads an XLSX workbook (after the ZIP pre-flight) and an XLS workbook, the
// same way as extract_ods.
common::Result<std::vector<TabularSheet>, IngestionError> extract_xlsx(const std::string& path);
common::Result<std::vector<TabularSheet>, IngestionError> extract_xls(const std::string& path);
// The workbook at `path` as extract_xls's isolated reader sends it back:
// {"sheets": [{name, headers, rows}...]} or {"error": text}.
std::string xls_workbook_reply(const std::string& path);

// A worksheet as a sheet: finds the header row among the first five rows
// from the first non-blank one (more than one non-blank cell, at least 60 %
// of the width filled; else the first non-blank row), names the columns
// ("Column_k" for blank captions, "_2", "_3" ... for repeated ones) and keeps
// the non-blank rows below it. Nothing when there is no data row.
std::optional<TabularSheet> tabular_sheet_from_range(std::string name, const CellRange& range);

// The JSON value of one CSV field: null when blank; an integer for a signed
// run of digits that fits 64 bits and has no leading zero ("007" and "-01"
// stay strings); a float for other decimal literals (null for NaN and
// infinities); otherwise the field as read, untrimmed.
common::Json csv_field_to_json(std::string_view field);

// The JSON value of one spreadsheet cell: integers, finite floats and
// booleans as such, blank as null, anything else as its display text.
common::Json spreadsheet_cell_to_json(const SpreadsheetCell& cell);


// The document text: per sheet "\nSheet: {name}\n", the column names joined
// by " | " and a line feed, then one such line per row.
std::string render_tabular_sheets_as_text(const std::vector<TabularSheet>& sheets);

// The table chunks: per sheet, its rows in groups of 10, each group one chunk
// "Sheet: {name}\n{column names joined by " | "}\n" followed by one line per
// row (cells joined by " | ", ended by a line feed).
std::vector<std::string> table_chunks(const std::vector<TabularSheet>& sheets);

}  // namespace ingestion
