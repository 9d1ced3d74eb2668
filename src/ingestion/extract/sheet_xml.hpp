// Shared parts of the spreadsheet readers (XLSX, ODS, XLS): placing cells
// into a CellRange, and a pull parser over one ZIP entry that never reads
// more than the entry cap.
#pragma once

#include <libxml/xmlreader.h>
#include <zip.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "ingestion/extract/tabular.hpp"

namespace ingestion::sheet_xml {

// The largest grid of a worksheet (the XLSX limits); cells beyond it are an
// error in XLSX and are dropped from repeated ODS runs.
inline constexpr std::uint32_t kMaxRows = 1'048'576;
inline constexpr std::uint32_t kMaxColumns = 16'384;

struct PlacedCell {
  std::uint32_t row;
  std::uint32_t column;
  SpreadsheetCell cell;
};

// The range of the non-blank cells: the rectangle from the first used row
// and column to the last. Later cells at the same position replace earlier
// ones. Blank cells are dropped.
CellRange build_range(std::vector<PlacedCell> cells);

// A pull parser over one archive entry, streamed through the ZIP reader.
// Reading stops with an error once more than the entry cap has come out of
// the entry (its declared size may lie). Network access and entity loading
// are off. Not thread-safe; one per entry.
class EntryParser {
 public:
  ~EntryParser();
  EntryParser(const EntryParser&) = delete;
  EntryParser& operator=(const EntryParser&) = delete;

  // Opens the entry `name` (ASCII case-insensitive as a fallback); nothing
  // when it does not exist, an error when it cannot be opened.
  static common::Result<std::unique_ptr<EntryParser>, std::string> open(zip_t* zip, const std::string& name,
                                                                        bool* missing = nullptr);

  // Moves to the next node: true when there is one, false at the end, or
  // the parser's error text.
  common::Result<bool, std::string> next();

  int node_type() const;       // XML_READER_TYPE_*
  int depth() const;
  bool is_empty_element() const;
  std::string_view local_name() const;
  std::string_view namespace_uri() const;
  std::string_view value() const;  // text of a text node
  // An attribute of the current element by local name and namespace URI
  // (any namespace when `ns` is empty).
  std::optional<std::string> attribute(std::string_view local, std::string_view ns = {}) const;
  // True when the current node is the start of an element.
  bool is_start() const { return node_type() == XML_READER_TYPE_ELEMENT; }
  bool is_end() const { return node_type() == XML_READER_TYPE_END_ELEMENT; }
  bool is_text() const;

  // Skips past the end of the current element (nothing for an empty one).
  common::Result<void, std::string> skip_element();

  struct Source;

 private:
  EntryParser() = default;
  std::unique_ptr<Source> source_;
  xmlTextReaderPtr reader_ = nullptr;
};

// "A1" style reference: 0-based column and row, or nothing when malformed.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell_reference(std::string_view ref);

// An integer literal ("-12", "42") that fits 64 bits.
std::optional<std::int64_t> parse_integer_literal(std::string_view text);

}  // namespace ingestion::sheet_xml
