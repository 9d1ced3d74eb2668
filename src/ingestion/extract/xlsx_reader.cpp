// XLSX workbooks, read with our own sheet reader over libzip and libxml2.
//
// A workbook is a ZIP archive of XML parts, found through relationships:
//   _rels/.rels                  -> the workbook part (usually xl/workbook.xml)
//   xl/workbook.xml              -> <sheet name r:id> in workbook order
//   xl/_rels/workbook.xml.rels   -> r:id -> worksheet part, shared strings, styles
//   xl/sharedStrings.xml         -> <si> texts (runs <r><t> joined, phonetic <rPh> dropped)
//   xl/styles.xml                -> <cellXfs><xf numFmtId> and <numFmts>: which styles are dates
//   xl/worksheets/sheetN.xml     -> <sheetData><row r><c r t s><v>|<is>
// Cell kinds by the type attribute t: s shared string, str formula text,
// inlineStr inline text, b boolean, e error text, d ISO date; otherwise a
// number: a date (serial day number) under a date style, an integer when
// written as an integer literal, else a float.
//
// Opening reads the workbook, relationships, shared strings and styles; a
// failure there fails the file. Each worksheet is then read on its own, and
// a failure drops only that worksheet.
#include <charconv>
#include <map>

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

constexpr std::string_view kReaderName = "Sheet reader";

std::string dir_of(const std::string& part) {
  auto slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// Resolves a relationship target against the folder of its source part.
std::string resolve_target(const std::string& base_dir, const std::string& target) {
  std::string joined = !target.empty() && target[0] == '/' ? target.substr(1) : base_dir + target;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    auto end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string piece = joined.substr(start, end - start);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct Relationship {
  std::string type;
  std::string target;  // resolved part name
};

// The relationships of `part` by id; an absent relationships part is empty.
common::Result<std::map<std::string, Relationship>, std::string> read_relationships(zip_t* zip,
                                                                                   const std::string& part) {
  const std::string dir = dir_of(part);
  const std::string rels = dir + "_rels/" + part.substr(dir.size()) + ".rels";
  std::map<std::string, Relationship> out;
  bool missing = false;
  auto parser = EntryParser::open(zip, rels, &missing);
  if (!parser) {
    if (missing) return out;
    return common::Err(parser.error());
  }
  auto& p = **parser;
  while (true) {
    TRY_ASSIGN(bool more, p.next());
    if (!more) break;
    if (!p.is_start() || p.local_name() != "Relationship") continue;
    if (p.attribute("TargetMode").value_or("") == "External") continue;
    auto id = p.attribute("Id");
    auto target = p.attribute("Target");
    if (!id || !target) continue;
    out[*id] = {p.attribute("Type").value_or(""), resolve_target(dir, *target)};
  }
  return out;
}

// Text of an OOXML string, with its "_xHHHH_" escapes decoded.
std::string decode_ooxml_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '_' && i + 7 <= text.size() && text[i + 1] == 'x' && text[i + 6] == '_') {
      unsigned code = 0;
      auto [end, ec] = std::from_chars(text.data() + i + 2, text.data() + i + 6, code, 16);
      if (ec == std::errc() && end == text.data() + i + 6) {
        char32_t cp = code;
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        if (cp < 0x80) {
          out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
          out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
          out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        i += 7;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// Collects the text of a string item (<si> or <is>) whose start the parser
// is on: the <t> texts, in order, outside phonetic runs.
common::Result<std::string, std::string> read_string_item(EntryParser& p) {
  std::string text;
  if (p.is_empty_element()) return text;
  const int item_depth = p.depth();
  bool in_t = false;
  while (true) {
    TRY_ASSIGN(bool more, p.next());
    if (!more) return common::Err(std::string("unexpected end of document in a string item"));
    if (p.is_end() && p.depth() == item_depth) break;
    if (p.is_start()) {
      if (p.local_name() == "rPh" || p.local_name() == "phoneticPr") {
        TRY(p.skip_element());
      } else if (p.local_name() == "t" && !p.is_empty_element()) {
        in_t = true;
      }
    } else if (p.is_end() && p.local_name() == "t") {
      in_t = false;
    } else if (in_t && p.is_text()) {
      text += p.value();
    }
  }
  return decode_ooxml_escapes(text);
}

common::Result<std::vector<std::string>, std::string> read_shared_strings(zip_t* zip, const std::string& part) {
  std::vector<std::string> strings;
  bool missing = false;
  auto parser = EntryParser::open(zip, part, &missing);
  if (!parser) {
    if (missing) return strings;
    return common::Err(parser.error());
  }
  auto& p = **parser;
  while (true) {
    TRY_ASSIGN(bool more, p.next());
    if (!more) break;
    if (p.is_start() && p.local_name() == "si") {
      TRY_ASSIGN(std::string text, read_string_item(p));
      strings.push_back(std::move(text));
    }
  }
  return strings;
}

// Built-in number formats that show dates or times.
bool is_builtin_date_format(int id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// A custom format code shows a date or time when, outside quoted text,
// escaped characters and bracketed sections (colours, locales), it uses a
// date or time letter; elapsed-time sections such as [h] count too.
bool is_date_format_code(std::string_view code) {
  bool in_quotes = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (in_quotes) {
      in_quotes = c != '"';
      continue;
    }
    if (c == '"') {
      in_quotes = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is literal text or padding
    } else if (c == '[') {
      auto close = code.find(']', i);
      if (close == std::string_view::npos) return false;
      std::string_view inner = code.substr(i + 1, close - i - 1);
      bool elapsed = !inner.empty();
      for (char e : inner) elapsed = elapsed && (e == 'h' || e == 'H' || e == 'm' || e == 'M' || e == 's' || e == 'S');
      if (elapsed) return true;
      i = close;
    } else {
      switch (c) {
        case 'y': case 'Y': case 'm': case 'M': case 'd': case 'D':
        case 'h': case 'H': case 's': case 'S':
          return true;
        default:
          break;
      }
    }
  }
  return false;
}

// Which cell styles (indexes of <cellXfs>) show dates.
common::Result<std::vector<bool>, std::string> read_date_styles(zip_t* zip, const std::string& part) {
  std::vector<bool> date_styles;
  bool missing = false;
  auto parser = EntryParser::open(zip, part, &missing);
  if (!parser) {
    if (missing) return date_styles;
    return common::Err(parser.error());
  }
  auto& p = **parser;
  std::map<int, bool> custom;  // numFmtId -> shows a date
  std::vector<int> xf_formats;
  bool in_cell_xfs = false;
  while (true) {
    TRY_ASSIGN(bool more, p.next());
    if (!more) break;
    if (p.is_start() && p.local_name() == "numFmt") {
      int id = 0;
      auto id_text = p.attribute("numFmtId").value_or("");
      std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
      custom[id] = is_date_format_code(p.attribute("formatCode").value_or(""));
    } else if (p.is_start() && p.local_name() == "cellXfs") {
      in_cell_xfs = !p.is_empty_element();
    } else if (p.is_end() && p.local_name() == "cellXfs") {
      in_cell_xfs = false;
    } else if (in_cell_xfs && p.is_start() && p.local_name() == "xf") {
      int id = 0;
      auto id_text = p.attribute("numFmtId").value_or("0");
      std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
      xf_formats.push_back(id);
    }
  }
  for (int id : xf_formats) {
    auto it = custom.find(id);
    date_styles.push_back(it != custom.end() ? it->second : is_builtin_date_format(id));
  }
  return date_styles;
}

class XlsxWorkbook {
 public:
  static common::Result<XlsxWorkbook, std::string> open(OpenedFile file) {
    TRY_ASSIGN(ZipArchive archive, ZipArchive::open_fd(file.release()));
    XlsxWorkbook book;
    book.zip_ = std::move(archive);
    zip_t* zip = book.zip_.raw();

    std::string workbook_part = "xl/workbook.xml";
    TRY_ASSIGN(auto root_rels, read_relationships(zip, ""));
    for (const auto& [id, rel] : root_rels)
      if (ends_with(rel.type, "/officeDocument")) workbook_part = rel.target;

    TRY_ASSIGN(auto rels, read_relationships(zip, workbook_part));
    std::string shared_part = dir_of(workbook_part) + "sharedStrings.xml";
    std::string styles_part = dir_of(workbook_part) + "styles.xml";
    for (const auto& [id, rel] : rels) {
      if (ends_with(rel.type, "/sharedStrings")) shared_part = rel.target;
      if (ends_with(rel.type, "/styles")) styles_part = rel.target;
    }

    auto parser = EntryParser::open(zip, workbook_part);
    if (!parser) return common::Err(parser.error());
    auto& p = **parser;
    bool saw_workbook = false;
    while (true) {
      TRY_ASSIGN(bool more, p.next());
      if (!more) break;
      if (!p.is_start()) continue;
      if (p.local_name() == "workbook") saw_workbook = true;
      if (p.local_name() != "sheet") continue;
      std::string name = p.attribute("name").value_or("");
      std::string rel_id;
      // The relationship id is "r:id" in the transitional and the strict
      // namespace alike; match it by local name in any namespace.
      auto id = p.attribute("id");
      if (id) rel_id = *id;
      auto rel = rels.find(rel_id);
      book.sheets_.push_back({std::move(name), rel == rels.end() ? std::string() : rel->second.target});
    }
    if (!saw_workbook) return common::Err(workbook_part + ": not a workbook");

    TRY_ASSIGN(book.shared_strings_, read_shared_strings(zip, shared_part));
    TRY_ASSIGN(book.date_styles_, read_date_styles(zip, styles_part));
    return book;
  }

  std::size_t sheet_count() const { return sheets_.size(); }
  const std::string& sheet_name(std::size_t index) const { return sheets_[index].name; }

  common::Result<CellRange, std::string> read_range(std::size_t index) const {
    const auto& sheet = sheets_[index];
    if (sheet.part.empty()) return common::Err("worksheet '" + sheet.name + "' has no part");
    auto parser = EntryParser::open(zip_.raw(), sheet.part);
    if (!parser) return common::Err(parser.error());
    auto& p = **parser;

    std::vector<PlacedCell> cells;
    bool saw_worksheet = false;
    std::int64_t row = -1, column = -1;
    while (true) {
      TRY_ASSIGN(bool more, p.next());
      if (!more) break;
      if (!p.is_start()) continue;
      const auto name = p.local_name();
      if (name == "worksheet") {
        saw_worksheet = true;
      } else if (name == "row") {
        auto r = p.attribute("r");
        std::int64_t number = 0;
        if (r && !r->empty()) {
          auto parsed = sheet_xml::parse_integer_literal(*r);
          if (!parsed || *parsed < 1 || *parsed > sheet_xml::kMaxRows) return common::Err("bad row number " + *r);
          number = *parsed - 1;
        } else {
          number = row + 1;
        }
        row = number;
        column = -1;
      } else if (name == "c") {
        if (row < 0) row = 0;
        auto ref = p.attribute("r");
        if (ref && !ref->empty()) {
          auto pos = sheet_xml::parse_cell_reference(*ref);
          if (!pos) return common::Err("bad cell reference " + *ref);
          column = pos->first;
          row = pos->second;
        } else {
          ++column;
        }
        if (row >= sheet_xml::kMaxRows || column >= sheet_xml::kMaxColumns)
          return common::Err("cell outside the worksheet grid");
        TRY_ASSIGN(SpreadsheetCell cell, read_cell(p));
        cells.push_back({static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(column), std::move(cell)});
      }
    }
    if (!saw_worksheet) return common::Err(sheet.part + ": not a worksheet");
    return sheet_xml::build_range(std::move(cells));
  }

 private:
  struct SheetRef {
    std::string name;
    std::string part;
  };

  // Reads one <c> element (the parser is on its start) into a cell.
  common::Result<SpreadsheetCell, std::string> read_cell(EntryParser& p) const {
    const std::string type = p.attribute("t").value_or("n");
    std::size_t style = 0;
    if (auto s = p.attribute("s")) {
      if (auto parsed = sheet_xml::parse_integer_literal(*s); parsed && *parsed >= 0)
        style = static_cast<std::size_t>(*parsed);
    }
    std::optional<std::string> value, inline_text;
    if (!p.is_empty_element()) {
      const int cell_depth = p.depth();
      bool in_v = false;
      while (true) {
        TRY_ASSIGN(bool more, p.next());
        if (!more) return common::Err(std::string("unexpected end of worksheet"));
        if (p.is_end() && p.depth() == cell_depth) break;
        if (p.is_start() && p.local_name() == "v") {
          value = "";
          in_v = !p.is_empty_element();
        } else if (p.is_end() && p.local_name() == "v") {
          in_v = false;
        } else if (p.is_start() && p.local_name() == "is") {
          TRY_ASSIGN(std::string text, read_string_item(p));
          inline_text = std::move(text);
        } else if (p.is_start() && p.local_name() == "f") {
          TRY(p.skip_element());
        } else if (in_v && p.is_text()) {
          *value += p.value();
        }
      }
    }

    if (type == "inlineStr") {
      if (inline_text) return SpreadsheetCell::string(std::move(*inline_text));
      if (value) return SpreadsheetCell::string(decode_ooxml_escapes(*value));
      return SpreadsheetCell{};
    }
    if (!value) return SpreadsheetCell{};
    if (type == "s") {
      auto index = sheet_xml::parse_integer_literal(*value);
      if (!index || *index < 0 || static_cast<std::uint64_t>(*index) >= shared_strings_.size())
        return common::Err("shared string index out of range: " + *value);
      return SpreadsheetCell::string(shared_strings_[static_cast<std::size_t>(*index)]);
    }
    if (type == "str") return SpreadsheetCell::string(decode_ooxml_escapes(*value));
    if (type == "b") return SpreadsheetCell::boolean(*value == "1" || *value == "true");
    if (type == "e") return SpreadsheetCell::error(*value);
    if (type == "d") return SpreadsheetCell::date_time_iso(*value);
    // A number.
    const bool is_date = style < date_styles_.size() && date_styles_[style];
    if (!is_date) {
      if (auto integer = sheet_xml::parse_integer_literal(*value)) return SpreadsheetCell::integer(*integer);
    }
    auto number = common::parse_decimal_f64(*value);
    if (!number) return common::Err("bad number '" + *value + "'");
    return is_date ? SpreadsheetCell::date_time(*number) : SpreadsheetCell::floating(*number);
  }

  ZipArchive zip_;
  std::vector<SheetRef> sheets_;
  std::vector<std::string> shared_strings_;
  std::vector<bool> date_styles_;
};

}  // namespace

common::Result<std::vector<TabularSheet>, IngestionError> extract_xlsx(const std::string& path) {
  common::log_detail("Reading XLSX workbook with the built-in sheet reader (libzip + libxml2): {}", path);
  TRY(check_zip_entries_within_size_cap(path));
  auto fail = [&](const std::string& why) {
    return common::Err(
        IngestionError::document_extraction(path, fmt::format("{} failed to parse the workbook: {}", kReaderName, why)));
  };
  auto file = open_file_with_retry(path);
  if (!file) return fail(file.error().message());
  auto book = XlsxWorkbook::open(std::move(*file));
  if (!book) return fail(book.error());

  std::vector<TabularSheet> sheets;
  for (std::size_t i = 0; i < book->sheet_count(); ++i) {
    auto range = book->read_range(i);
    if (!range) continue;  // an unreadable worksheet is dropped, the others stay
    if (auto sheet = tabular_sheet_from_range(book->sheet_name(i), *range)) sheets.push_back(std::move(*sheet));
  }
  return sheets;
}

}  // namespace ingestion
