// Tabular documents: CSV reading, cell typing, worksheets as sheets and the
// two text forms of a list of sheets.
#include "ingestion/extract/tabular.hpp"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <map>

#include "common/csv.hpp"
#include "common/decimal.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "db/structured_tables.hpp"
#include "ingestion/extract/file_open.hpp"

namespace ingestion {
namespace {

// The 1-based position of the first field that is not UTF-8, or 0.
std::size_t first_invalid_field(const std::vector<std::string>& fields) {
  // Counting from 1 leaves 0 free for "none", so callers can test the result as a condition.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!common::is_valid_utf8(fields[i])) return i + 1;
  return 0;
}

bool is_blank_text(std::string_view text) { return common::trim(text).empty(); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A double as the sheet shows a number: whole values without a fraction.
std::string number_display(double value) {
  std::string text = common::format_f64_shortest(value);
  // Only an exact ".0" ending is cut: "12.0" becomes "12", while "12.05" stays.
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

// The separator goes in by position, whatever the cell holds, so each value keeps its column even
// beside nulls.
std::string join_cells(const std::vector<common::Json>& row) {
  std::string line;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) line += " | ";
    line += db::json_cell_display(row[i]);
  }
  return line;
}

std::string join_names(const std::vector<std::string>& names) {
  std::string line;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) line += " | ";
    line += names[i];
  }
  return line;
}

}  // namespace

std::string SpreadsheetCell::display_text() const {
  switch (kind) {
    case Kind::Empty:
      return "";
    case Kind::Int:
      return std::to_string(int_value);
    case Kind::Float:
    case Kind::DateTime:
      // A date is shown as its serial day number, not as a calendar date: 45000.0 gives "45000".
      return number_display(float_value);
    case Kind::Bool:
      return bool_value ? "true" : "false";
    case Kind::String:
    case Kind::DateTimeIso:
    case Kind::DurationIso:
    case Kind::Error:
      return text;
  }
  return text;
}

// The tests run from strict to loose: blank, leading zero, integer, decimal, text. The order
// matters, since a code such as "007" would also parse as a number.
common::Json csv_field_to_json(std::string_view field) {
  const std::string_view t = common::trim(field);
  if (t.empty()) return nullptr;

  // Leading zeros keep a field textual: codes, phone numbers, postcodes.
  std::string_view unsigned_part = t.front() == '-' ? t.substr(1) : t;
  // The second character must be a digit, so "0" and "0.5" still become numbers while "007" and
  // "-01" stay text.
  if (unsigned_part.size() >= 2 && unsigned_part[0] == '0' && is_ascii_digit(unsigned_part[1]))
    return std::string(field);

  std::string_view digits = (t.front() == '+' || t.front() == '-') ? t.substr(1) : t;
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && is_ascii_digit(c);
  // Whole numbers are tried as integers first because a double cannot hold every 64-bit value
  // exactly.
  if (all_digits) {
    // from_chars takes a leading "-" but not "+".
    std::string_view signed_text = t.front() == '+' ? t.substr(1) : t;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    // "9223372036854775807" still fits; one more is out of range and falls through to the float.
    if (ec == std::errc() && end == signed_text.data() + signed_text.size()) return value;
    // Too large for 64 bits: read as a float below.
  }

  if (auto number = common::parse_decimal_f64(t)) {
    // JSON has no NaN or infinity, so these become null.
    if (!std::isfinite(*number)) return nullptr;
    return *number;
  }
  // Returns the field with its outer blanks; the trimmed copy served only for the tests.
  return std::string(field);
}

common::Json spreadsheet_cell_to_json(const SpreadsheetCell& cell) {
  switch (cell.kind) {
    case SpreadsheetCell::Kind::Empty:
      return nullptr;
    case SpreadsheetCell::Kind::Int:
      return cell.int_value;
    case SpreadsheetCell::Kind::Float:
      if (!std::isfinite(cell.float_value)) return nullptr;
      return cell.float_value;
    case SpreadsheetCell::Kind::Bool:
      return cell.bool_value;
    // Dates, durations and errors have no JSON type of their own and become strings, a serial date
    // included.
    default:
      return cell.display_text();
  }
}

// Reads one record at a time into the same `fields` buffer. A bad record fails the whole file;
// rows read before it are not returned.
common::Result<std::vector<TabularSheet>, IngestionError> tabular_sheets_from_csv(const std::string& path) {
  auto fail = [&](std::string message) { return common::Err(IngestionError::document_extraction(path, std::move(message))); };

  auto file = open_file_with_retry(path);
  if (!file) return fail(fmt::format("Failed to open CSV: {}", file.error().message()));
  common::csv::Reader reader(file->fd());

  std::vector<std::string> fields;
  auto header = reader.next(fields);
  if (!header) return fail(fmt::format("Failed to read CSV headers: {}", header.error()));
  // A file without any record is an empty result, not an error.
  if (!*header) return std::vector<TabularSheet>{};
  if (auto bad = first_invalid_field(fields))
    return fail(fmt::format("Failed to read CSV headers: invalid UTF-8 in field {} of line {}", bad,
                            reader.record_line()));

  TabularSheet sheet;
  sheet.name = "Sheet1";
  for (std::size_t k = 0; k < fields.size(); ++k)
    sheet.headers.push_back(is_blank_text(fields[k]) ? fmt::format("Column_{}", k + 1) : fields[k]);

  while (true) {
    auto more = reader.next(fields);
    if (!more) return fail(fmt::format("Failed to parse CSV row: {}", more.error()));
    if (!*more) break;
    // Checked before the blank test and the row cap, so invalid UTF-8 in the first record past the
    // cap still fails the file.
    if (auto bad = first_invalid_field(fields))
      return fail(fmt::format("Failed to parse CSV row: invalid UTF-8 in field {} of the record on line {}", bad,
                              reader.record_line()));
    bool blank = true;
    for (const auto& f : fields) blank = blank && is_blank_text(f);
    // Blank records are passed over before the cap is tested, so they neither count towards it nor
    // set off the warning when they trail the data.
    if (blank) continue;
    // Reached only with a further non-blank record in hand, so a file of exactly kCsvMaxDataRows
    // rows gives no warning.
    if (sheet.rows.size() >= kCsvMaxDataRows) {
      common::log_error("Warning: CSV {} has more than {} data rows \u2014 indexing only the first {} rows", path,
                        kCsvMaxDataRows, kCsvMaxDataRows);
      break;
    }
    std::vector<common::Json> row;
    row.reserve(sheet.headers.size());
    // Fields beyond the last header are dropped; a short record ends early and is padded below.
    for (std::size_t k = 0; k < fields.size() && k < sheet.headers.size(); ++k)
      row.push_back(csv_field_to_json(fields[k]));
    row.resize(sheet.headers.size());  // pads with nulls
    sheet.rows.push_back(std::move(row));
  }

  std::vector<TabularSheet> sheets;
  if (!sheet.rows.empty()) sheets.push_back(std::move(sheet));
  return sheets;
}

std::optional<TabularSheet> tabular_sheet_from_range(std::string name, const CellRange& range) {
  auto non_blank = [](const CellRange::Row& row) {
    std::size_t count = 0;
    for (const auto& cell : row.cells) count += cell.blank() ? 0 : 1;
    return count;
  };

  std::size_t first = 0;
  while (first < range.rows.size() && non_blank(range.rows[first]) == 0) ++first;
  if (first == range.rows.size() || range.width == 0) return std::nullopt;

  // The header row: the first of five rows from the first non-blank one that
  // is filled enough to be captions; else the first non-blank row. Blank rows
  // in that window are not listed and would not qualify anyway.
  std::size_t header = first;
  // The window is measured in sheet rows, not list entries: with rows at index 0, 2 and 7 it ends
  // at 4, and the third is not looked at.
  const std::size_t window_end = range.rows[first].index + 4;
  for (std::size_t r = first; r < range.rows.size() && range.rows[r].index <= window_end; ++r) {
    const std::size_t filled = non_blank(range.rows[r]);
    // Needing more than one cell keeps a lone title from being taken for captions. At width 5,
    // three filled cells (0.6) qualify and two (0.4) do not. A one-column sheet never qualifies
    // and uses its first non-blank row.
    if (filled > 1 && static_cast<double>(filled) / static_cast<double>(range.width) >= 0.6) {
      header = r;
      break;
    }
  }

  TabularSheet sheet;
  sheet.name = std::move(name);
  std::map<std::string, std::size_t> seen;
  const auto& captions = range.rows[header].cells;
  for (std::size_t k = 0; k < range.width; ++k) {
    // A row lists cells only up to its last non-blank one, so captions may be shorter than the
    // width.
    std::string caption = k < captions.size() && !captions[k].blank() ? captions[k].display_text() : "";
    std::string column = is_blank_text(caption) ? fmt::format("Column_{}", k + 1) : caption;
    // Generated names are counted with the real ones: a caption "Column_2" followed by a blank one
    // gives "Column_2" and "Column_2_2".
    const std::size_t n = ++seen[column];
    sheet.headers.push_back(n >= 2 ? fmt::format("{}_{}", column, n) : column);
  }

  // Rows above the header, such as a title, do not reach the sheet.
  for (std::size_t r = header + 1; r < range.rows.size(); ++r) {
    const auto& cells = range.rows[r].cells;
    if (non_blank(range.rows[r]) == 0) continue;
    std::vector<common::Json> row;
    row.reserve(range.width);
    for (std::size_t k = 0; k < cells.size() && k < range.width; ++k) row.push_back(spreadsheet_cell_to_json(cells[k]));
    // Brings the row to the full width with nulls, so that every row matches the headers.
    row.resize(range.width);
    sheet.rows.push_back(std::move(row));
  }
  if (sheet.rows.empty()) return std::nullopt;
  return sheet;
}

std::string render_tabular_sheets_as_text(const std::vector<TabularSheet>& sheets) {
  std::string text;
  for (const auto& sheet : sheets) {
    // The leading line feed leaves an empty line between one sheet and the next.
    text += fmt::format("\nSheet: {}\n", sheet.name);
    text += join_names(sheet.headers);
    text += '\n';
    for (const auto& row : sheet.rows) {
      text += join_cells(row);
      text += '\n';
    }
  }
  return text;
}

// Chunks never mix sheets: 23 rows give chunks of 10, 10 and 3, and the next sheet starts a new
// one. A sheet without rows gives none.
std::vector<std::string> table_chunks(const std::vector<TabularSheet>& sheets) {
  static constexpr std::size_t kRowsPerChunk = 10;
  std::vector<std::string> chunks;
  for (const auto& sheet : sheets) {
    // Built once per sheet and copied into each chunk, so that a chunk read alone still names its
    // columns.
    const std::string head = fmt::format("Sheet: {}\n{}\n", sheet.name, join_names(sheet.headers));
    for (std::size_t start = 0; start < sheet.rows.size(); start += kRowsPerChunk) {
      std::string chunk = head;
      for (std::size_t r = start; r < sheet.rows.size() && r < start + kRowsPerChunk; ++r) {
        chunk += join_cells(sheet.rows[r]);
        chunk += '\n';
      }
      chunks.push_back(std::move(chunk));
    }
  }
  return chunks;
}

}  // namespace ingestion
