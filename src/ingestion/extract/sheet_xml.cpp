/*
 * Turns loose cells into a sparse rectangle and streams the XML of one ZIP entry node by node. The
 * parser pulls bytes through a libxml2 read callback, which inflates the entry piece by piece and
 * counts what came out. Callbacks and parser share one Source record, where the first failure is
 * kept and from which next() reports it. A caller opens an entry, calls next() until it gives
 * false or an error, and looks at the current node in between.
 */
#include "ingestion/extract/sheet_xml.hpp"

#include <libxml/parser.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "ingestion/extract/zip_guard.hpp"

namespace ingestion::sheet_xml {

// Positions become relative to the first used row and column. Cells at row 2, column 3 and row 5,
// column 1 give width 3 and height 4: row index 0 with three cells, the first two blank, and row
// index 3 with one.
CellRange build_range(std::vector<PlacedCell> cells) {
  cells.erase(std::remove_if(cells.begin(), cells.end(), [](const PlacedCell& c) { return c.cell.blank(); }),
              cells.end());
  CellRange range;
  if (cells.empty()) return range;
  // The sort must be stable: cells at the same position keep their input order, on which the
  // overwrite below relies.
  std::stable_sort(cells.begin(), cells.end(), [](const PlacedCell& a, const PlacedCell& b) {
    return a.row != b.row ? a.row < b.row : a.column < b.column;
  });
  // Sorted by row first, so the ends give the row bounds; the columns need a full scan.
  std::uint32_t min_row = cells.front().row, max_row = cells.back().row;
  std::uint32_t min_col = cells.front().column, max_col = cells.front().column;
  for (const auto& c : cells) {
    min_col = std::min(min_col, c.column);
    max_col = std::max(max_col, c.column);
  }
  range.width = max_col - min_col + 1;
  range.height = max_row - min_row + 1;
  for (auto& c : cells) {
    const std::size_t row_index = c.row - min_row;
    // Cells of one row are adjacent after the sort, so a changed index is enough to start a new
    // row. Rows without cells get no entry.
    if (range.rows.empty() || range.rows.back().index != row_index) range.rows.push_back({row_index, {}});
    auto& row_cells = range.rows.back().cells;
    const std::size_t col = c.column - min_col;
    // Gaps are filled with default cells, whose kind is Empty.
    if (row_cells.size() <= col) row_cells.resize(col + 1);
    row_cells[col] = std::move(c.cell);  // a repeated position: the later cell wins
  }
  return range;
}

// Letters count in base 26 without a zero: "AB12" gives column 1 * 26 + 2 = 28 and row 12,
// returned as 27 and 11. The column comes first in the pair, while PlacedCell has the row first.
// "$A$1", "A" and "12" are refused.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell_reference(std::string_view ref) {
  std::size_t pos = 0;
  std::uint64_t column = 0;
  // At most four letters are read, so the sum cannot overflow; a fifth fails as a digit below.
  while (pos < ref.size() && pos < 4) {
    char c = ref[pos];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    column = column * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
    ++pos;
  }
  if (pos == 0 || pos == ref.size() || column > kMaxColumns) return std::nullopt;
  std::uint64_t row = 0;
  std::size_t digits = 0;
  for (; pos < ref.size(); ++pos, ++digits) {
    // The digit limit keeps the row far below overflow before it is compared with kMaxRows.
    if (ref[pos] < '0' || ref[pos] > '9' || digits >= 8) return std::nullopt;
    row = row * 10 + static_cast<std::uint64_t>(ref[pos] - '0');
  }
  if (row == 0 || row > kMaxRows) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(column - 1), static_cast<std::uint32_t>(row - 1)};
}

std::optional<std::int64_t> parse_integer_literal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "5.0", " 5" and "+5" give nothing, as does a value out of
  // range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// What the libxml2 callbacks need. libxml2 holds a raw pointer to it, so it lives on the heap at a
// fixed address for as long as the reader does.
struct EntryParser::Source {
  zip_file_t* file = nullptr;
  std::string label;
  std::uint64_t total = 0;
  std::string error;  // the first failure, from reading or parsing
};

namespace {

// Parsers may be opened on several threads, so the library's global set-up goes through call_once.
void init_libxml_once() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Follows libxml2's read contract: the number of bytes, 0 at the end of the entry, -1 on failure.
int read_entry(void* context, char* buffer, int len) {
  auto* source = static_cast<EntryParser::Source*>(context);
  if (len <= 0) return 0;
  zip_int64_t n = zip_fread(source->file, buffer, static_cast<zip_uint64_t>(len));
  if (n < 0) {
    if (source->error.empty())
      source->error = std::string("failed to read zip entry '") + source->label + "': " +
                      zip_error_strerror(zip_file_get_error(source->file));
    return -1;
  }
  source->total += static_cast<std::uint64_t>(n);
  // Counts inflated bytes as they arrive, so the size declared in the archive plays no part. The
  // check follows the read, so the overshoot is at most one buffer.
  if (source->total > kZipEntryCap) {
    if (source->error.empty())
      source->error = "zip entry '" + source->label + "' exceeded the " + std::to_string(kZipEntryCap) +
                      " byte cap while reading";
    return -1;
  }
  return static_cast<int>(n);
}

int close_entry(void*) { return 0; }  // the parser's owner closes the entry

// Warnings are ignored and only the first error is kept. A failed read therefore keeps its own
// message when the parser then complains about the cut-off document.
void on_xml_error(void* context, xmlErrorPtr error) {
  auto* source = static_cast<EntryParser::Source*>(context);
  if (!source->error.empty() || !error || error->level < XML_ERR_ERROR) return;
  std::string message = error->message ? error->message : "XML error";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  source->error = source->label + ":" + std::to_string(error->line) + ": " + message;
}

// Maps null to an empty view. The view points into libxml2's memory and must be copied if it is
// needed after the reader moves on.
std::string_view view(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

}  // namespace

// The reader goes first, since it reads from the ZIP entry. Either may be null when open() gave up
// halfway.
EntryParser::~EntryParser() {
  if (reader_) xmlFreeTextReader(reader_);
  if (source_ && source_->file) zip_fclose(source_->file);
}

// The exact name is tried before the case-insensitive one. `missing` lets a caller tell an absent
// part from one that failed to open. The archive must stay open while the parser is in use.
common::Result<std::unique_ptr<EntryParser>, std::string> EntryParser::open(zip_t* zip, const std::string& name,
                                                                            bool* missing) {
  init_libxml_once();
  if (missing) *missing = false;
  zip_int64_t index = zip_name_locate(zip, name.c_str(), 0);
  if (index < 0) index = zip_name_locate(zip, name.c_str(), ZIP_FL_NOCASE);
  if (index < 0) {
    if (missing) *missing = true;
    return common::Err("missing part " + name);
  }
  // The constructor is private, so make_unique cannot be used. From here on an early return frees
  // what was acquired through the destructor.
  std::unique_ptr<EntryParser> parser(new EntryParser());
  parser->source_ = std::make_unique<Source>();
  parser->source_->label = name;
  parser->source_->file = zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0);
  if (!parser->source_->file) return common::Err("cannot open part " + name + ": " + zip_strerror(zip));
  parser->reader_ = xmlReaderForIO(read_entry, close_entry, parser->source_.get(), nullptr, nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!parser->reader_) return common::Err("cannot start the XML parser for " + name);
  xmlTextReaderSetStructuredErrorHandler(parser->reader_, on_xml_error, parser->source_.get());
  return parser;
}

common::Result<bool, std::string> EntryParser::next() {
  int rc = xmlTextReaderRead(reader_);
  if (rc == 1) {
    // libxml2 can go on to deliver nodes after a recoverable error; here any recorded error ends
    // the reading. It is never cleared, so later calls fail too.
    if (!source_->error.empty()) return common::Err(source_->error);
    return true;
  }
  if (rc == 0 && source_->error.empty()) return false;
  return common::Err(source_->error.empty() ? source_->label + ": XML parse error" : source_->error);
}

int EntryParser::node_type() const { return xmlTextReaderNodeType(reader_); }
int EntryParser::depth() const { return xmlTextReaderDepth(reader_); }
bool EntryParser::is_empty_element() const { return xmlTextReaderIsEmptyElement(reader_) == 1; }
std::string_view EntryParser::local_name() const { return view(xmlTextReaderConstLocalName(reader_)); }
std::string_view EntryParser::namespace_uri() const { return view(xmlTextReaderConstNamespaceUri(reader_)); }
std::string_view EntryParser::value() const { return view(xmlTextReaderConstValue(reader_)); }

bool EntryParser::is_text() const {
  const int type = node_type();
  return type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
         type == XML_READER_TYPE_WHITESPACE || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE;
}

// An attribute that is present but empty gives an empty string, not nothing.
std::optional<std::string> EntryParser::attribute(std::string_view local, std::string_view ns) const {
  std::optional<std::string> found;
  if (xmlTextReaderMoveToFirstAttribute(reader_) != 1) return found;
  do {
    if (view(xmlTextReaderConstLocalName(reader_)) == local &&
        (ns.empty() || view(xmlTextReaderConstNamespaceUri(reader_)) == ns)) {
      // Copied, because the cursor moves away before the function returns.
      found = std::string(view(xmlTextReaderConstValue(reader_)));
      break;
    }
  } while (xmlTextReaderMoveToNextAttribute(reader_) == 1);
  // Goes back to the element; otherwise node_type() and depth() would describe the attribute.
  xmlTextReaderMoveToElement(reader_);
  return found;
}

common::Result<void, std::string> EntryParser::skip_element() {
  // An empty element has no end node, so the loop below would run on past it.
  if (!is_start() || is_empty_element()) return {};
  const int start_depth = depth();
  while (true) {
    TRY_ASSIGN(bool more, next());
    if (!more) return common::Err(source_->label + ": unexpected end of document");
    // Nested elements of the same name lie deeper, so equal depth marks the matching end. The
    // parser is left on that end node, and the following next() moves beyond it.
    if (is_end() && depth() == start_depth) return {};
  }
}

}  // namespace ingestion::sheet_xml
