// OpenDocument spreadsheets, read with our own sheet reader over libzip and
// libxml2.
//
// All worksheets live in content.xml:
//   office:spreadsheet / table:table[@table:name]
//     (table:table-header-rows | table:table-row-group | table:table-rows)*
//       table:table-row[@table:number-rows-repeated]
//         (table:table-cell | table:covered-table-cell)[@table:number-columns-repeated]
//           office:value-type + office:value | office:date-value | office:time-value
//           | office:boolean-value | office:string-value, and text:p paragraphs
// Paragraphs of a cell are joined by line feeds; text:s, text:tab and
// text:line-break stand for spaces, a tab and a line feed; annotations
// (comments) and nested tables are not cell text.
//
// Repetition is how the format compresses: runs of empty cells and rows are
// only counted, never materialised. Runs of filled cells are materialised up
// to the worksheet grid, and a worksheet whose runs would produce more than
// kMaxRepeatedCells extra cells is refused (a few hundred bytes of XML can
// otherwise ask for billions of cells); a refused or malformed worksheet is
// dropped, the others stay. A document that is not well-formed XML fails the
// whole file.
#include "common/decimal.hpp"
#include "common/log.hpp"
#include "ingestion/extract/file_open.hpp"
#include "ingestion/extract/sheet_xml.hpp"
#include "ingestion/extract/tabular.hpp"
#include "ingestion/extract/zip_guard.hpp"

namespace ingestion {
namespace {

using sheet_xml::EntryParser;
using sheet_xml::PlacedCell;

constexpr std::string_view kTableNs = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
constexpr std::string_view kOfficeNs = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr std::string_view kTextNs = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr std::string_view kCalcExtNs = "urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0";

constexpr std::uint64_t kMaxRepeatedCells = 1'000'000;

struct Table {
  std::string name;
  std::vector<PlacedCell> cells;
  std::string error;  // set when the worksheet is refused
};

std::uint64_t repeat_count(const EntryParser& p, std::string_view attribute) {
  auto text = p.attribute(attribute, kTableNs);
  if (!text) return 1;
  auto value = sheet_xml::parse_integer_literal(*text);
  return value && *value >= 1 ? static_cast<std::uint64_t>(*value) : 1;
}

SpreadsheetCell number_cell(const std::string& literal, const std::string& text) {
  if (auto integer = sheet_xml::parse_integer_literal(literal)) return SpreadsheetCell::integer(*integer);
  if (auto number = common::parse_decimal_f64(literal)) return SpreadsheetCell::floating(*number);
  return text.empty() ? SpreadsheetCell{} : SpreadsheetCell::string(text);
}

// The cell whose start the parser is on; reads through its end.
common::Result<SpreadsheetCell, std::string> read_cell(EntryParser& p) {
  const auto value_type = p.attribute("value-type", kOfficeNs);
  const auto calc_type = p.attribute("value-type", kCalcExtNs);
  const auto value = p.attribute("value", kOfficeNs);
  const auto date_value = p.attribute("date-value", kOfficeNs);
  const auto time_value = p.attribute("time-value", kOfficeNs);
  const auto boolean_value = p.attribute("boolean-value", kOfficeNs);
  const auto string_value = p.attribute("string-value", kOfficeNs);

  std::string text;
  if (!p.is_empty_element()) {
    const int cell_depth = p.depth();
    int paragraphs = 0;
    int paragraph_depth = -1;
    while (true) {
      TRY_ASSIGN(bool more, p.next());
      if (!more) return common::Err(std::string("unexpected end of content.xml"));
      if (p.is_end() && p.depth() == cell_depth) break;
      const bool in_text_ns = p.namespace_uri() == kTextNs;
      if (p.is_start()) {
        const auto name = p.local_name();
        if ((name == "annotation" && p.namespace_uri() == kOfficeNs) ||
            (name == "table" && p.namespace_uri() == kTableNs)) {
          TRY(p.skip_element());
        } else if (in_text_ns && (name == "p" || name == "h") && paragraph_depth < 0) {
          if (paragraphs++ > 0) text.push_back('\n');
          if (!p.is_empty_element()) paragraph_depth = p.depth();
        } else if (in_text_ns && name == "s" && paragraph_depth >= 0) {
          auto count = p.attribute("c", kTextNs);
          auto n = count ? sheet_xml::parse_integer_literal(*count) : std::optional<std::int64_t>(1);
          // A cell holds at most a few thousand characters; a huge count is
          // a malformed file, not a request for gigabytes of spaces.
          text.append(static_cast<std::size_t>(n && *n > 0 ? std::min<std::int64_t>(*n, 32767) : 1), ' ');
        } else if (in_text_ns && name == "tab" && paragraph_depth >= 0) {
          text.push_back('\t');
        } else if (in_text_ns && name == "line-break" && paragraph_depth >= 0) {
          text.push_back('\n');
        }
      } else if (p.is_end() && p.depth() == paragraph_depth) {
        paragraph_depth = -1;
      } else if (p.is_text() && paragraph_depth >= 0) {
        text += p.value();
      }
    }
  }

  if (calc_type && *calc_type == "error") return SpreadsheetCell::error(text);
  const std::string type = value_type.value_or("");
  if (type == "float" || type == "percentage" || type == "currency") return number_cell(value.value_or(""), text);
  if (type == "date") return date_value ? SpreadsheetCell::date_time_iso(*date_value) : SpreadsheetCell{};
  if (type == "time") return time_value ? SpreadsheetCell::duration_iso(*time_value) : SpreadsheetCell{};
  if (type == "boolean") return SpreadsheetCell::boolean(boolean_value.value_or("") == "true");
  if (type == "string") return SpreadsheetCell::string(string_value ? *string_value : text);
  return text.empty() ? SpreadsheetCell{} : SpreadsheetCell::string(text);
}

// Reads one table:table (the parser is on its start) into `table`.
// Worksheet-level refusals go into table.error; XML errors are returned.
common::Result<void, std::string> read_table(EntryParser& p, Table& table) {
  if (p.is_empty_element()) return {};
  const int table_depth = p.depth();
  std::uint64_t row = 0, repeated_cells = 0;
  while (true) {
    TRY_ASSIGN(bool more, p.next());
    if (!more) return common::Err(std::string("unexpected end of content.xml"));
    if (p.is_end() && p.depth() == table_depth) return {};
    if (!p.is_start() || p.namespace_uri() != kTableNs) continue;
    const auto name = p.local_name();
    if (name == "table") {
      TRY(p.skip_element());  // a nested table is not part of this worksheet
      continue;
    }
    if (name != "table-row") continue;

    const std::uint64_t rows_repeated = repeat_count(p, "number-rows-repeated");
    std::vector<PlacedCell> row_cells;
    if (!p.is_empty_element()) {
      const int row_depth = p.depth();
      std::uint64_t column = 0;
      while (true) {
        TRY_ASSIGN(bool more_in_row, p.next());
        if (!more_in_row) return common::Err(std::string("unexpected end of content.xml"));
        if (p.is_end() && p.depth() == row_depth) break;
        if (!p.is_start() || p.namespace_uri() != kTableNs) continue;
        if (p.local_name() != "table-cell" && p.local_name() != "covered-table-cell") continue;
        const std::uint64_t columns_repeated = repeat_count(p, "number-columns-repeated");
        TRY_ASSIGN(SpreadsheetCell cell, read_cell(p));
        if (!cell.blank() && table.error.empty()) {
          const std::uint64_t fit = column < sheet_xml::kMaxColumns
                                        ? std::min<std::uint64_t>(columns_repeated, sheet_xml::kMaxColumns - column)
                                        : 0;
          repeated_cells += fit > 0 ? fit - 1 : 0;
          if (repeated_cells > kMaxRepeatedCells) {
            table.error = "repeated cells exceed the limit";
          } else {
            for (std::uint64_t k = 0; k < fit; ++k)
              row_cells.push_back({0, static_cast<std::uint32_t>(column + k), cell});
          }
        }
        column = std::min<std::uint64_t>(column + columns_repeated, sheet_xml::kMaxColumns + 1);
      }
    }
    if (!row_cells.empty() && table.error.empty()) {
      const std::uint64_t fit =
          row < sheet_xml::kMaxRows ? std::min<std::uint64_t>(rows_repeated, sheet_xml::kMaxRows - row) : 0;
      repeated_cells += (fit > 0 ? fit - 1 : 0) * row_cells.size();
      if (repeated_cells > kMaxRepeatedCells) {
        table.error = "repeated cells exceed the limit";
      } else {
        for (std::uint64_t k = 0; k < fit; ++k)
          for (const auto& c : row_cells)
            table.cells.push_back({static_cast<std::uint32_t>(row + k), c.column, c.cell});
      }
    }
    row = std::min<std::uint64_t>(row + rows_repeated, sheet_xml::kMaxRows + 1);
  }
}

common::Result<std::vector<Table>, std::string> read_content(OpenedFile file) {
  TRY_ASSIGN(ZipArchive archive, ZipArchive::open_fd(file.release()));
  auto parser = EntryParser::open(archive.raw(), "content.xml");
  if (!parser) return common::Err(parser.error());
  auto& p = **parser;
  std::vector<Table> tables;
  bool saw_document = false;
  while (true) {
    TRY_ASSIGN(bool more, p.next());
    if (!more) break;
    if (!p.is_start()) continue;
    if (p.namespace_uri() == kOfficeNs && p.local_name() == "document-content") saw_document = true;
    if (p.namespace_uri() == kTableNs && p.local_name() == "table") {
      Table table;
      table.name = p.attribute("name", kTableNs).value_or("");
      TRY(read_table(p, table));
      tables.push_back(std::move(table));
    }
  }
  if (!saw_document) return common::Err(std::string("content.xml is not an OpenDocument content part"));
  return tables;
}

}  // namespace

common::Result<std::vector<TabularSheet>, IngestionError> extract_ods(const std::string& path) {
  common::log_detail("Reading ODS spreadsheet with the built-in sheet reader (libzip + libxml2): {}", path);
  TRY(check_zip_entries_within_size_cap(path));
  auto fail = [&](const std::string& why) {
    return common::Err(
        IngestionError::document_extraction(path, fmt::format("Sheet reader failed to parse the ODS file: {}", why)));
  };
  auto file = open_file_with_retry(path);
  if (!file) return fail(file.error().message());
  auto tables = read_content(std::move(*file));
  if (!tables) return fail(tables.error());

  std::vector<TabularSheet> sheets;
  for (auto& table : *tables) {
    if (!table.error.empty()) continue;  // a refused worksheet is dropped, the others stay
    auto range = sheet_xml::build_range(std::move(table.cells));
    if (auto sheet = tabular_sheet_from_range(std::move(table.name), range)) sheets.push_back(std::move(*sheet));
  }
  return sheets;
}

}  // namespace ingestion
