// Worksheets as sheets (header row, column names, data rows), spreadsheet
// cell typing, and the two text forms of a list of sheets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ingestion/extract/tabular.hpp"

namespace {

using common::Json;
using ingestion::CellRange;
using ingestion::SpreadsheetCell;
using ingestion::TabularSheet;

SpreadsheetCell s(const char* text) { return SpreadsheetCell::string(text); }
SpreadsheetCell n(std::int64_t v) { return SpreadsheetCell::integer(v); }
// A cell without a value. It differs from s(""), which counts as filled when the header row is
// chosen.
const SpreadsheetCell blank{};

// Builds a range from numbered rows. An index left out stands for a blank row, and cells may be
// fewer than the width. The height is taken from the last row given, so the indexes must ascend.
CellRange range(std::size_t width, std::vector<std::pair<std::size_t, std::vector<SpreadsheetCell>>> rows) {
  CellRange r;
  r.width = width;
  for (auto& [index, cells] : rows) {
    r.rows.push_back({index, std::move(cells)});
    r.height = index + 1;
  }
  return r;
}

TEST(TabularSheet, TitleRowAboveTheCaptionsBelongsToNoTable) {
  // The title fills one of five columns, 20 %, so the full row below it becomes the header and the
  // title is dropped. Row 3 is not listed and gives no data row, and the South row is filled up
  // with nulls.
  auto sheet = ingestion::tabular_sheet_from_range(
      "Sales", range(5, {{0, {s("Quarterly sales")}},
                         {1, {s("Region"), s("Q1"), s("Q2"), s("Q3"), s("Q4")}},
                         {2, {s("North"), n(1), n(2), n(3), n(4)}},
                         {4, {s("South"), n(5)}}}));
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->name, "Sales");
  EXPECT_EQ(sheet->headers, (std::vector<std::string>{"Region", "Q1", "Q2", "Q3", "Q4"}));
  EXPECT_EQ(sheet->rows, (std::vector<std::vector<Json>>{{"North", 1, 2, 3, 4}, {"South", 5, nullptr, nullptr, nullptr}}));
}

// The header is the first of five rows, counted from the first non-blank one, that has at least
// two filled cells and at least 60 % of the width filled. If there is none, the first non-blank
// row serves. In the first case the best row has 2 of 5 cells, 40 %. In the window case the rows 2
// to 6 are looked at, so the full row 7 comes too late and counts as data.
TEST(TabularSheet, HeaderRowChoice) {
  struct Case {
    const char* what;
    CellRange cells;
    std::vector<std::string> headers;
    std::size_t data_rows;
  } cases[] = {
      {"no row of the first five is filled enough: the first non-blank row",
       range(5, {{0, {s("a")}}, {1, {s("b"), s("c")}}, {2, {s("d")}}, {3, {n(1)}}}),
       {"a", "Column_2", "Column_3", "Column_4", "Column_5"}, 3},
      {"exactly 60 % filled qualifies", range(5, {{0, {s("t")}}, {1, {s("x"), blank, s("y"), blank, s("z")}}, {2, {n(1)}}}),
       {"x", "Column_2", "y", "Column_4", "z"}, 1},
      {"one filled cell never qualifies, even in a one-column range", range(1, {{0, {s("only")}}, {1, {n(1)}}}),
       {"only"}, 1},
      {"the sixth row from the first non-blank one is past the window",
       range(3, {{2, {s("t")}}, {7, {s("a"), s("b"), s("c")}}, {8, {n(1)}}}), {"t", "Column_2", "Column_3"}, 2},
      {"blank rows inside the window count as rows",
       range(3, {{0, {s("t")}}, {4, {s("a"), s("b"), s("c")}}, {5, {n(1)}}}), {"a", "b", "c"}, 1},
      {"an empty string is a filled cell", range(2, {{0, {s(""), s("")}}, {1, {n(1), n(2)}}}), {"Column_1", "Column_2"},
       1},
  };
  for (const auto& c : cases) {
    auto sheet = ingestion::tabular_sheet_from_range("S", c.cells);
    ASSERT_TRUE(sheet) << c.what;
    EXPECT_EQ(sheet->headers, c.headers) << c.what;
    EXPECT_EQ(sheet->rows.size(), c.data_rows) << c.what;
    // Data rows must have the width of the header even where the range gives fewer cells.
    for (const auto& row : sheet->rows) EXPECT_EQ(row.size(), c.headers.size()) << c.what;
  }
}

TEST(TabularSheet, RepeatedAndBlankCaptions) {
  // A repeated caption gets its count as a suffix, and a caption of spaces is named after its
  // position, which makes the third column Column_3.
  auto sheet = ingestion::tabular_sheet_from_range(
      "S", range(6, {{0, {s("Amount"), s("Amount"), s(" "), s("x_2"), s("x"), s("x")}}, {1, {n(1)}}}));
  ASSERT_TRUE(sheet);
  // Counts belong to the captions as written, so "x" repeated becomes
  // "x_2", which then coincides with the column already named "x_2".
  EXPECT_EQ(sheet->headers, (std::vector<std::string>{"Amount", "Amount_2", "Column_3", "x_2", "x", "x_2"}));
}

// Tried with a range without rows, a header with nothing below it, and a single row of blank
// cells.
TEST(TabularSheet, NoSheetWithoutDataRows) {
  EXPECT_FALSE(ingestion::tabular_sheet_from_range("S", CellRange{}));
  EXPECT_FALSE(ingestion::tabular_sheet_from_range("S", range(2, {{0, {s("a"), s("b")}}})));
  EXPECT_FALSE(ingestion::tabular_sheet_from_range("S", range(2, {{0, {blank, blank}}})));
}

// Here the cell already has a type, so text is not read as a number, and an empty string stays ""
// where an empty CSV field gives null. A date serial becomes text, without a decimal part when it
// is whole: 45292 gives "45292". Error cells keep their code as text, and floats that are not
// finite become null.
TEST(TabularSheet, SpreadsheetCellTyping) {
  struct Case {
    SpreadsheetCell cell;
    Json expected;
  } cases[] = {
      {n(42), 42},
      {SpreadsheetCell::floating(2.5), 2.5},
      {SpreadsheetCell::floating(std::numeric_limits<double>::quiet_NaN()), nullptr},
      {SpreadsheetCell::floating(-std::numeric_limits<double>::infinity()), nullptr},
      {SpreadsheetCell::boolean(true), true},
      {SpreadsheetCell::boolean(false), false},
      {blank, nullptr},
      {s(""), ""},
      {SpreadsheetCell::date_time(45292), "45292"},
      {SpreadsheetCell::date_time(45292.5), "45292.5"},
      {SpreadsheetCell::date_time_iso("2024-01-01T12:00:00"), "2024-01-01T12:00:00"},
      {SpreadsheetCell::duration_iso("PT12H30M00S"), "PT12H30M00S"},
      {SpreadsheetCell::error("#DIV/0!"), "#DIV/0!"},
      {SpreadsheetCell::error("#N/A"), "#N/A"},
  };
  for (const auto& c : cases) {
    Json got = ingestion::spreadsheet_cell_to_json(c.cell);
    EXPECT_EQ(got, c.expected) << got.dump();
    EXPECT_EQ(got.type(), c.expected.type()) << got.dump();
  }
}

TEST(TabularSheet, DocumentTextOfTwoSheets) {
  std::vector<TabularSheet> sheets = {
      {"A", {"x", "y"}, {{1, 2}}},
      {"B", {"z"}, {{3}}},
  };
  // Each sheet starts with an empty line, the first one included, and no sheets give an empty
  // text.
  EXPECT_EQ(ingestion::render_tabular_sheets_as_text(sheets), "\nSheet: A\nx | y\n1 | 2\n\nSheet: B\nz\n3\n");
  EXPECT_EQ(ingestion::render_tabular_sheets_as_text({}), "");
  // Null cells leave empty places, strings lose their quotes, other values
  // are their JSON text.
  std::vector<TabularSheet> mixed = {{"M", {"site", "note", "depth", "ok", "ratio"}, {{"north", nullptr, 30, true, 1000.0}}}};
  EXPECT_EQ(ingestion::render_tabular_sheets_as_text(mixed),
            "\nSheet: M\nsite | note | depth | ok | ratio\nnorth |  | 30 | true | 1000.0\n");
}

// The 25 rows split into chunks of 10, 10 and 5, and the small sheet gets a chunk of its own
// instead of filling up the third. Each chunk repeats the sheet name and captions, so it can be
// read alone. Unlike the document text, a chunk has no empty line in front.
TEST(TabularSheet, TableChunksHoldTenRowsAndRepeatTheHeader) {
  TabularSheet big{"Log", {"n", "sq"}, {}};
  for (int i = 1; i <= 25; ++i) big.rows.push_back({i, i * i});
  TabularSheet small{"Other", {"k"}, {{"v"}}};
  auto chunks = ingestion::table_chunks({big, small});
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].rfind("Sheet: Log\nn | sq\n1 | 1\n2 | 4\n", 0), 0u);
  EXPECT_EQ(chunks[1].rfind("Sheet: Log\nn | sq\n11 | 121\n", 0), 0u);
  EXPECT_EQ(chunks[2], "Sheet: Log\nn | sq\n21 | 441\n22 | 484\n23 | 529\n24 | 576\n25 | 625\n");
  EXPECT_EQ(chunks[3], "Sheet: Other\nk\nv\n");
  // Only the first two chunks are full; the other two are compared in whole above.
  for (int c = 0; c < 2; ++c) {
    std::size_t lines = 0;
    for (char ch : chunks[c]) lines += ch == '\n';
    EXPECT_EQ(lines, 12u);  // name, captions and ten rows
  }
}

}  // namespace
