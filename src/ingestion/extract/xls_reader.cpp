// XLS workbooks (BIFF, inside an OLE2 compound file), read through FreeXL.
//
// FreeXL gives each cell as null, an integer, a double, a text, or a date,
// date-time or time as text ("YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS",
// "HH:MM:SS"). Dates and times are turned back into serial day numbers, so
// that an XLS date reads like an XLSX one.
//
// FreeXL trusts the file: a crafted one makes it write outside its buffers,
// and a failed open leaks. So it runs in a short-lived child process
// (isolated_reader.hpp) that sends the sheets back as JSON; whatever the
// file does to the child, the service only sees an extraction error.
#include <freexl.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/time_format.hpp"
#include "ingestion/extract/file_open.hpp"
#include "ingestion/extract/isolated_reader.hpp"
#include "ingestion/extract/sheet_xml.hpp"
#include "ingestion/extract/tabular.hpp"

namespace ingestion {
namespace {

using sheet_xml::PlacedCell;

std::string freexl_error_text(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND: return "file not found or not readable";
    case FREEXL_INSUFFICIENT_MEMORY: return "out of memory";
    case FREEXL_INVALID_CFBF_HEADER: return "not an OLE2 compound file";
    case FREEXL_CFBF_READ_ERROR: return "read error in the compound file";
    case FREEXL_CFBF_SEEK_ERROR: return "seek error in the compound file";
    case FREEXL_CFBF_INVALID_SIGNATURE: return "invalid compound file signature";
    case FREEXL_CFBF_INVALID_SECTOR_SIZE: return "invalid compound file sector size";
    case FREEXL_CFBF_EMPTY_FAT_CHAIN: return "empty FAT chain";
    case FREEXL_CFBF_ILLEGAL_FAT_ENTRY: return "illegal FAT entry";
    case FREEXL_BIFF_INVALID_BOF: return "invalid BIFF record";
    case FREEXL_BIFF_INVALID_SST: return "invalid shared string table";
    case FREEXL_BIFF_ILLEGAL_SST_INDEX: return "illegal shared string index";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "no workbook stream";
    case FREEXL_BIFF_ILLEGAL_SHEET_INDEX: return "illegal worksheet index";
    case FREEXL_INVALID_CHARACTER: return "invalid character for the declared code page";
    case FREEXL_UNSUPPORTED_CHARSET: return "unsupported code page";
    case FREEXL_ILLEGAL_CELL_ROW_COL: return "cell outside the worksheet";
    case FREEXL_ILLEGAL_RK_VALUE: return "illegal RK value";
    case FREEXL_INVALID_MINI_STREAM: return "invalid mini stream";
    case FREEXL_CFBF_ILLEGAL_MINI_FAT_ENTRY: return "illegal mini FAT entry";
    case FREEXL_CRAFTED_FILE: return "severely corrupted (possibly crafted) file";
    default: return "error code " + std::to_string(code);
  }
}

// The serial day number of FreeXL's date, date-time or time text, in the
// 1900 date system (days since 1899-12-30, where day 60 is the fictitious
// 1900-02-29, so dates before 1900-03-01 count one day less).
std::optional<double> serial_from_text(const std::string& text) {
  std::string stamp;
  if (text.size() == 10)
    stamp = text + " 00:00:00Z";  // a date
  else if (text.size() == 8)
    stamp = "1899-12-30 " + text + "Z";  // a time: a fraction of day 0
  else
    stamp = text + "Z";  // a date and time
  auto when = common::parse_rfc3339(stamp);
  if (!when) return std::nullopt;
  constexpr double kSerialOfUnixEpoch = 25569;  // 1970-01-01
  double serial = kSerialOfUnixEpoch + static_cast<double>(common::unix_seconds(*when)) / 86400.0;
  if (serial >= 1 && serial < 61) serial -= 1;
  return serial;
}

SpreadsheetCell to_cell(const FreeXL_CellValue& value) {
  switch (value.type) {
    case FREEXL_CELL_INT:
      return SpreadsheetCell::integer(value.value.int_value);
    case FREEXL_CELL_DOUBLE:
      return SpreadsheetCell::floating(value.value.double_value);
    case FREEXL_CELL_TEXT:
    case FREEXL_CELL_SST_TEXT:
      return SpreadsheetCell::string(value.value.text_value ? value.value.text_value : "");
    case FREEXL_CELL_DATE:
    case FREEXL_CELL_DATETIME:
    case FREEXL_CELL_TIME: {
      std::string text = value.value.text_value ? value.value.text_value : "";
      if (auto serial = serial_from_text(text)) return SpreadsheetCell::date_time(*serial);
      return SpreadsheetCell::string(std::move(text));
    }
    default:
      return SpreadsheetCell{};
  }
}

// FreeXL's handle, closed on destruction (also after a failed open).
struct FreeXlHandle {
  const void* handle = nullptr;
  ~FreeXlHandle() {
    if (handle) freexl_close(handle);
  }
};

common::Result<CellRange, std::string> read_worksheet(const void* handle, unsigned short index) {
  int rc = freexl_select_active_worksheet(handle, index);
  if (rc != FREEXL_OK) return common::Err(freexl_error_text(rc));
  unsigned int rows = 0;
  unsigned short columns = 0;
  rc = freexl_worksheet_dimensions(handle, &rows, &columns);
  if (rc != FREEXL_OK) return common::Err(freexl_error_text(rc));
  std::vector<PlacedCell> cells;
  for (unsigned int r = 0; r < rows; ++r) {
    for (unsigned short c = 0; c < columns; ++c) {
      FreeXL_CellValue value;
      rc = freexl_get_cell_value(handle, r, c, &value);
      if (rc != FREEXL_OK) return common::Err(freexl_error_text(rc));
      SpreadsheetCell cell = to_cell(value);
      if (!cell.blank()) cells.push_back({r, c, std::move(cell)});
    }
  }
  return sheet_xml::build_range(std::move(cells));
}

// The workbook's sheets, read by FreeXL in this process.
common::Result<std::vector<TabularSheet>, std::string> read_workbook(const std::string& path) {
  FreeXlHandle book;
  int rc = freexl_open(path.c_str(), &book.handle);
  if (rc != FREEXL_OK) return common::Err(freexl_error_text(rc));
  unsigned int count = 0;
  rc = freexl_get_info(book.handle, FREEXL_BIFF_SHEET_COUNT, &count);
  if (rc != FREEXL_OK) return common::Err(freexl_error_text(rc));

  std::vector<TabularSheet> sheets;
  for (unsigned int i = 0; i < count && i <= 0xFFFF; ++i) {
    const auto index = static_cast<unsigned short>(i);
    const char* name = nullptr;
    if (freexl_get_worksheet_name(book.handle, index, &name) != FREEXL_OK) continue;
    auto range = read_worksheet(book.handle, index);
    if (!range) continue;  // an unreadable worksheet is dropped, the others stay
    if (auto sheet = tabular_sheet_from_range(name ? name : "", *range)) sheets.push_back(std::move(*sheet));
  }
  return sheets;
}

}  // namespace

std::string xls_workbook_reply(const std::string& path) {
  common::Json reply = common::Json::object();
  auto sheets = read_workbook(path);
  if (!sheets) {
    reply["error"] = sheets.error();
    return common::dump_compact(reply);
  }
  common::Json list = common::Json::array();
  for (const TabularSheet& sheet : *sheets)
    list.push_back(common::Json{{"name", sheet.name}, {"headers", sheet.headers}, {"rows", sheet.rows}});
  reply["sheets"] = std::move(list);
  return common::dump_compact(reply);
}

namespace {

common::Result<std::vector<TabularSheet>, std::string> sheets_from_reply(const std::string& text) {
  const auto reply = common::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded() || !reply.is_object()) return common::Err(std::string("the reader's reply is garbled"));
  if (auto error = reply.find("error"); error != reply.end() && error->is_string())
    return common::Err(error->get<std::string>());
  auto list = reply.find("sheets");
  if (list == reply.end() || !list->is_array()) return common::Err(std::string("the reader's reply is garbled"));
  std::vector<TabularSheet> sheets;
  for (const common::Json& item : *list) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string() || !item.contains("headers") ||
        !item["headers"].is_array() || !item.contains("rows") || !item["rows"].is_array())
      return common::Err(std::string("the reader's reply is garbled"));
    TabularSheet sheet;
    sheet.name = item["name"].get<std::string>();
    for (const common::Json& header : item["headers"]) {
      if (!header.is_string()) return common::Err(std::string("the reader's reply is garbled"));
      sheet.headers.push_back(header.get<std::string>());
    }
    for (const common::Json& row : item["rows"]) {
      if (!row.is_array()) return common::Err(std::string("the reader's reply is garbled"));
      sheet.rows.emplace_back(row.begin(), row.end());
    }
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

}  // namespace

common::Result<std::vector<TabularSheet>, IngestionError> extract_xls(const std::string& path) {
  common::log_detail("Reading XLS workbook with FreeXL: {}", path);
  auto fail = [&](const std::string& why) {
    return common::Err(
        IngestionError::document_extraction(path, fmt::format("FreeXL failed to parse the XLS workbook: {}", why)));
  };
  // Wait for a file that another program still holds; FreeXL opens by path.
  auto file = open_file_with_retry(path);
  if (!file) return fail(file.error().message());

  auto reply = run_isolated(IsolatedTask::xls_workbook, path);
  if (!reply) return fail(reply.error());
  auto sheets = sheets_from_reply(*reply);
  if (!sheets) return fail(sheets.error());
  return std::move(sheets).value();
}

}  // namespace ingestion
