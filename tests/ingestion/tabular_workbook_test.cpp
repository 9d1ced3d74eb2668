// Spreadsheet workbooks as sheets: XLSX (made with libxlsxwriter, and by
// hand for the rarer cell kinds), ODS and XLS made by the test, and the
// refusal of archives whose declared sizes exceed the entry cap.
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include "ingestion/extract/tabular.hpp"
#include "tabular_fixtures.hpp"
#include "test_support.hpp"

namespace {

using common::Json;
using ingestion::TabularSheet;
using test_support::TempDir;
using Rows = std::vector<std::vector<Json>>;
using Names = std::vector<std::string>;

// Builds a workbook with libxlsxwriter, reads it back through extract_xlsx and passes the sheets
// on to table_chunks, so one table is checked both as typed cells and as text. Row and column
// numbers in the writer calls count from zero: row 3 here is row 4 in a formula.
TEST(TabularWorkbook, XlsxWithTwoSheetsMergedHeadersAndEmptyRows) {
  TempDir dir;
  const std::string path = dir.str("report.xlsx");
  {
    lxw_workbook* book = workbook_new(path.c_str());
    ASSERT_NE(book, nullptr);
    lxw_format* date = workbook_add_format(book);
    // The number format decides the type that comes back. A number under a date format is returned
    // as its serial in text ("45292"), while 2.5 under the quoted "days" format must stay a
    // number.
    format_set_num_format(date, "yyyy-mm-dd");
    lxw_format* stamp = workbook_add_format(book);
    format_set_num_format(stamp, "yyyy-mm-dd hh:mm");
    lxw_format* days = workbook_add_format(book);
    format_set_num_format(days, "0.0\" days\"");  // letters inside quotes are not a date

    lxw_worksheet* sales = workbook_add_worksheet(book, "Sales");
    // Two rows stand above the captions: a title across all six columns and a group caption across
    // two. The expected headers are those of row 2, so neither merged row may be taken for the
    // header or turn up as data.
    worksheet_merge_range(sales, 0, 0, 0, 5, "Quarterly report", nullptr);  // title over the table
    worksheet_merge_range(sales, 1, 1, 1, 2, "Figures", nullptr);           // group caption
    // "Amount" appears twice on purpose. Headers have to be distinct, so the second is expected as
    // "Amount_2" and the first keeps its plain name.
    const char* captions[] = {"Region", "Amount", "Amount", "Date", "Closed", "Lead"};
    for (int c = 0; c < 6; ++c) worksheet_write_string(sales, 2, c, captions[c], nullptr);
    worksheet_write_string(sales, 3, 0, "North", nullptr);
    worksheet_write_number(sales, 3, 1, 10, nullptr);
    worksheet_write_number(sales, 3, 2, 2.5, days);
    // The first of January 2024 is serial 45292 in the spreadsheet's day count. Noon on the same
    // day, used for d2 below, adds half a day and gives 45292.5.
    lxw_datetime d1 = {2024, 1, 1, 0, 0, 0};
    worksheet_write_datetime(sales, 3, 3, &d1, date);
    worksheet_write_boolean(sales, 3, 4, 1, nullptr);
    // row 4 stays empty
    worksheet_write_string(sales, 5, 0, "South", nullptr);
    // The library does not calculate formulas, so the last argument is the result stored beside
    // the formula. B4 holds 10, hence 20, and the reader is expected to return that stored number,
    // not the formula text.
    worksheet_write_formula_num(sales, 5, 1, "=B4*2", nullptr, 20);
    lxw_datetime d2 = {2024, 1, 1, 12, 0, 0};
    worksheet_write_datetime(sales, 5, 3, &d2, stamp);
    worksheet_write_boolean(sales, 5, 4, 0, nullptr);
    worksheet_write_string(sales, 5, 5, "Ann", nullptr);

    lxw_worksheet* notes = workbook_add_worksheet(book, "Notes");
    worksheet_write_string(notes, 0, 0, "key", nullptr);
    worksheet_write_string(notes, 0, 1, "value", nullptr);
    worksheet_write_string(notes, 1, 0, "a", nullptr);
    worksheet_write_string(notes, 1, 1, "Smith, Ann", nullptr);
    // Row 2 is left out, so this sheet too has a gap inside its data. The gap must neither end the
    // table nor show up as a row of nulls.
    worksheet_write_string(notes, 3, 0, "b", nullptr);
    worksheet_write_number(notes, 3, 1, -7, nullptr);

    // A sheet without cells yields no entry in the result, which is why two sheets are expected
    // below although three are written.
    workbook_add_worksheet(book, "Blank");
    // Closing writes the file and frees the workbook with its sheets and formats, so it has to
    // come before extract_xlsx and none of those pointers may be used afterwards.
    ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);
  }

  // Whatever the extractor prints is caught and thrown away. GoogleTest allows one stdout capture
  // at a time, so each start needs its matching GetCapturedStdout before the next one, and before
  // the assertions that may leave the test.
  testing::internal::CaptureStdout();
  auto sheets = ingestion::extract_xlsx(path);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(sheets.ok()) << sheets.error().display();
  ASSERT_EQ(sheets->size(), 2u);
  EXPECT_EQ((*sheets)[0].name, "Sales");
  EXPECT_EQ((*sheets)[1].name, "Notes");

  const auto& sales = (*sheets)[0];
  EXPECT_EQ(sales.headers, (Names{"Region", "Amount", "Amount_2", "Date", "Closed", "Lead"}));
  // Cells that were never written come back as null and keep their column: "Lead" in the first
  // row, the second amount in the other. The empty row 4 between them is dropped.
  EXPECT_EQ(sales.rows, (Rows{{"North", 10, 2.5, "45292", true, nullptr}, {"South", 20, nullptr, "45292.5", false, "Ann"}}));
  const auto& notes = (*sheets)[1];
  EXPECT_EQ(notes.headers, (Names{"key", "value"}));
  EXPECT_EQ(notes.rows, (Rows{{"a", "Smith, Ann"}, {"b", -7}}));

  auto chunks = ingestion::table_chunks(*sheets);
  ASSERT_EQ(chunks.size(), 2u);
  // Each sheet becomes one chunk here: a name line, the headers, then a line per row. A null is
  // printed as nothing but keeps its separators, so the North line ends in "| " and the South line
  // has two spaces between bars.
  EXPECT_EQ(chunks[0],
            "Sheet: Sales\nRegion | Amount | Amount_2 | Date | Closed | Lead\n"
            "North | 10 | 2.5 | 45292 | true | \nSouth | 20 |  | 45292.5 | false | Ann\n");
}

// The parts of a minimal XLSX workbook, with the given sheet parts.
std::vector<std::pair<std::string, std::string>> xlsx_parts(
    const std::vector<std::pair<std::string, std::string>>& sheets, const std::string& shared_strings,
    const std::string& styles) {
  // The workbook part and its relationships grow together in the loop below, tied by the ids rId1,
  // rId2 and so on. Sheet names and contents are pasted in without escaping, so callers must pass
  // text that is already valid XML.
  std::string workbook =
      R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
  // The two fixed targets are written in different ways: sharedStrings.xml is relative to the xl
  // folder, /xl/styles.xml starts from the package root. A reader has to resolve both, or it loses
  // either the strings or the date formats.
  std::string rels =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)"
      R"(<Relationship Id="rT" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="/xl/styles.xml"/>)";
  std::vector<std::pair<std::string, std::string>> parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string id = "rId" + std::to_string(i + 1);
    workbook += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"" + id + "\"/>";
    // The detour through ".." still names xl/worksheets/s1.xml for the first sheet. The path must
    // be normalised before the zip lookup, because no entry carries the longer spelling.
    rels += "<Relationship Id=\"" + id +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
            "Target=\"worksheets/../worksheets/s" +
            std::to_string(i + 1) + ".xml\"/>";
    // An empty body leaves the part out of the archive while the sheet entry and its relationship
    // remain. That is how a caller gets a sheet that is listed but cannot be opened.
    if (!sheets[i].second.empty()) parts.push_back({"xl/worksheets/s" + std::to_string(i + 1) + ".xml", sheets[i].second});
  }
  workbook += "</sheets></workbook>";
  rels += "</Relationships>";
  // The package's root relationships lead a reader to xl/workbook.xml, and from there the
  // workbook's own relationships lead to the sheets, strings and styles.
  parts.push_back({"_rels/.rels",
                   R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"});
  parts.push_back({"xl/workbook.xml", workbook});
  parts.push_back({"xl/_rels/workbook.xml.rels", rels});
  parts.push_back({"xl/sharedStrings.xml", shared_strings});
  parts.push_back({"xl/styles.xml", styles});
  return parts;
}

// Wraps rows in a worksheet whose dimension claims the whole grid, 1,048,576 rows by 16,384
// columns. A reader that reserved cells from that claim would ask for about 17 billion, so the
// size has to come from the cells actually present.
std::string worksheet(const std::string& sheet_data) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><dimension ref="A1:XFD1048576"/><sheetData>)" +
         sheet_data + "</sheetData></worksheet>";
}

TEST(TabularWorkbook, XlsxCellKindsWrittenByHand) {
  TempDir dir;
  // Cells refer to these strings by position, from 0 to 2. The runs of string 1 are joined to
  // "rich text" without the phonetic hint. In string 2, _x000D_ becomes a carriage return, and
  // _x005F_ is an escaped underscore, so "_x0041_" stays as text and must not be decoded again to
  // "A".
  const std::string shared =
      R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="3" uniqueCount="3">)"
      R"(<si><t>Kind</t></si>)"
      R"(<si><r><rPr><b/></rPr><t xml:space="preserve">rich </t></r><r><t>text</t></r><rPh sb="0" eb="1"><t>PHONETIC</t></rPh></si>)"
      R"(<si><t>line_x000D_break and _x005F_x0041_</t></si></sst>)";
  // A cell's s attribute counts within cellXfs: 1 is a custom date, 2 a plain number and 3 the
  // built-in date and time. The "d" in [Red] must not make style 2 a date. The entry in
  // cellStyleXfs is not part of that count; if it were, s="1" would land on format 0 and 45292
  // would come back as a number.
  const std::string styles =
      R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts count="2">)"
      R"(<numFmt numFmtId="164" formatCode="[$-409]d/m/yyyy"/><numFmt numFmtId="165" formatCode="[Red]0.00"/></numFmts>)"
      R"(<cellStyleXfs count="1"><xf numFmtId="14"/></cellStyleXfs>)"
      R"(<cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="22"/></cellXfs></styleSheet>)";
  // Cells without references follow their neighbours; a far-away stray cell
  // widens the range without costing a rectangle of cells.
  const std::string kinds = worksheet(
      R"(<row r="2"><c r="B2" t="s"><v>0</v></c><c t="inlineStr"><is><t>Value</t></is></c></row>)"
      R"(<row><c r="B3" t="s"><v>1</v></c><c t="e"><v>#DIV/0!</v></c></row>)"
      R"(<row><c r="B4" t="s"><v>2</v></c><c t="b"><v>1</v></c></row>)"
      R"(<row r="5"><c r="B5" t="str"><v>formula text</v></c><c r="C5" s="1"><v>45292</v></c></row>)"
      R"(<row r="6"><c r="B6"><v>1e3</v></c><c r="C6" s="2"><v>-4.25</v></c></row>)"
      R"(<row r="7"><c r="B7" t="d"><v>2024-03-01T10:00:00</v></c><c r="C7" s="3"><v>45292.25</v></c></row>)"
      R"(<row r="8"><c r="B8" s="0"/><c r="C8" t="s"/><c r="D8" t="inlineStr"><is><t></t></is></c></row>)"
      R"(<row r="9"><c r="B9"><f>1/0</f><v>7</v></c></row>)");
  // Index 99 points past a table of three strings. The sheet also holds a valid number in B1, yet
  // the expected outcome is that the whole sheet goes, not just the one cell.
  const std::string bad = worksheet(R"(<row r="1"><c r="A1" t="s"><v>99</v></c><c r="B1"><v>2</v></c></row>)");
  const std::string path = dir.str("kinds.xlsx");
  // One readable sheet and two unreadable ones share a workbook, so the test shows that a failure
  // inside a sheet does not fail the call.
  tabular_fixtures::write_zip(path, xlsx_parts({{"Kinds", kinds}, {"Broken", bad}, {"Missing", ""}}, shared, styles));

  testing::internal::CaptureStdout();
  auto sheets = ingestion::extract_xlsx(path);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(sheets.ok()) << sheets.error().display();
  // "Broken" (a shared string index past the table) and "Missing" (no part)
  // cannot be read and are dropped; the readable sheet stays.
  ASSERT_EQ(sheets->size(), 1u);
  const auto& s = sheets->front();
  EXPECT_EQ(s.name, "Kinds");
  // Column A has no cells, so the table starts at B. The inline string in D8 widens it to three
  // columns, and as D has no caption it is named by its place counted from B: "Column_3".
  EXPECT_EQ(s.headers, (Names{"Kind", "Value", "Column_3"}));
  // Rows without a number follow the one before, so the two unnumbered rows are 3 and 4. Errors
  // and ISO dates stay as text, and B9 gives its stored 7. In row 8 the valueless B8 and C8 are
  // null, but D8 holds an empty string, which is not null and keeps the row alive.
  EXPECT_EQ(s.rows, (Rows{{"rich text", "#DIV/0!", nullptr},
                          {"line\rbreak and _x0041_", true, nullptr},
                          {"formula text", "45292", nullptr},
                          {1000.0, -4.25, nullptr},
                          {"2024-03-01T10:00:00", "45292.25", nullptr},
                          {nullptr, nullptr, ""},
                          {7, nullptr, nullptr}}));
}

TEST(TabularWorkbook, OdsWithTwoSheetsRepeatsAnnotationsAndCoveredCells) {
  TempDir dir;
  // Typed cells carry their value in attributes and their display text in paragraphs, and the two
  // differ on purpose: a cost shows "$1,200.00" but stores 1200. The empty block near the end of
  // "Budget" repeats 1024 columns over 1,048,000 rows and must be skipped without being expanded.
  const std::string content =
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0"><office:body><office:spreadsheet>)"
      // Sheet one: a title merged over four columns, an empty row, the
      // captions, rows with repeated cells, a comment and an error.
      R"(<table:table table:name="Budget"><table:table-column table:number-columns-repeated="4"/>)"
      R"(<table:table-row><table:table-cell table:number-columns-spanned="4" office:value-type="string"><text:p>Budget 2024</text:p></table:table-cell><table:covered-table-cell table:number-columns-repeated="3"/></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="2"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>)"
      R"(<table:table-header-rows><table:table-row>)"
      R"(<table:table-cell office:value-type="string"><text:p>Item</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="string"><text:p>Cost</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="string"><text:p>Due</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="string"><text:p>Note</text:p></table:table-cell>)"
      R"(</table:table-row></table:table-header-rows>)"
      R"(<table:table-row><table:table-cell office:value-type="string"><text:p>Rent<text:s text:c="2"/>and<text:tab/>heat</text:p><text:p>second line</text:p><office:annotation><text:p>a comment</text:p></office:annotation></table:table-cell>)"
      R"(<table:table-cell office:value-type="currency" office:value="1200"><text:p>$1,200.00</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="date" office:date-value="2024-02-01"><text:p>02/01/24</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="boolean" office:boolean-value="true"><text:p>TRUE</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="2"><table:table-cell office:value-type="string"><text:p>Same</text:p></table:table-cell><table:table-cell office:value-type="percentage" office:value="0.25"><text:p>25%</text:p></table:table-cell><table:table-cell office:value-type="time" office:time-value="PT01H30M00S"/><table:table-cell table:formula="of:=1/0" office:value-type="float" office:value="0" calcext:value-type="error"><text:p>#DIV/0!</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="1048000"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>)"
      R"(</table:table>)"
      // Sheet two: plain captions and one row.
      R"(<table:table table:name="Team"><table:table-row><table:table-cell office:value-type="string"><text:p>Name</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>Age</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="string"><text:p>Ann</text:p></table:table-cell><table:table-cell office:value-type="float" office:value="41.5"/></table:table-row></table:table>)"
      // Sheet three: nothing but empty rows gives no sheet.
      R"(<table:table table:name="Empty"><table:table-row table:number-rows-repeated="1000"><table:table-cell/></table:table-row></table:table>)"
      R"(</office:spreadsheet></office:body></office:document-content>)";
  const std::string path = dir.str("budget.ods");
  // The zip holds just the type marker and the content, with no manifest or styles, so the reader
  // can depend on nothing beyond content.xml here.
  tabular_fixtures::write_zip(path, {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}});

  testing::internal::CaptureStdout();
  auto sheets = ingestion::extract_ods(path);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(sheets.ok()) << sheets.error().display();
  ASSERT_EQ(sheets->size(), 2u);
  const auto& budget = (*sheets)[0];
  EXPECT_EQ(budget.name, "Budget");
  // The captions sit inside a header-rows element, one level deeper than ordinary rows, and below
  // a title that fills four columns. Both the nesting and the title have to be dealt with to get
  // these names.
  EXPECT_EQ(budget.headers, (Names{"Item", "Cost", "Due", "Note"}));
  // In the first cell the space element with count 2 gives two spaces, the tab element a tab, and
  // a second paragraph a line break, while the comment's text is left out. The row repeated twice
  // appears twice. Its last cell stores 0 but is marked as an error, so the shown "#DIV/0!" wins
  // over the number.
  EXPECT_EQ(budget.rows, (Rows{{"Rent  and\theat\nsecond line", 1200, "2024-02-01", true},
                               {"Same", 0.25, "PT01H30M00S", "#DIV/0!"},
                               {"Same", 0.25, "PT01H30M00S", "#DIV/0!"}}));
  const auto& team = (*sheets)[1];
  EXPECT_EQ(team.name, "Team");
  // The age cell has no paragraph at all, so 41.5 can come from nowhere but its value attribute.
  EXPECT_EQ(team.rows, (Rows{{"Ann", 41.5}}));
}

// The billion rows of 16,384 cells come to more than 16 trillion values. Unlike the blank repeats
// in the budget test these cells are filled, so they cannot be skipped as empty, and the reader
// has to give up on the sheet before expanding it.
TEST(TabularWorkbook, OdsRepetitionBombDropsOnlyThatSheet) {
  TempDir dir;
  // A few hundred bytes asking for a billion filled rows of 16,384 cells.
  const std::string content =
      R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>)"
      R"(<table:table table:name="Bomb"><table:table-row table:number-rows-repeated="1000000000"><table:table-cell table:number-columns-repeated="16384" office:value-type="float" office:value="1"/></table:table-row></table:table>)"
      R"(<table:table table:name="Fine"><table:table-row><table:table-cell office:value-type="string"><text:p>a</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>b</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="3"><table:table-cell table:number-columns-repeated="2" office:value-type="float" office:value="1"/></table:table-row></table:table>)"
      R"(</office:spreadsheet></office:body></office:document-content>)";
  const std::string path = dir.str("bomb.ods");
  // This archive has no mimetype entry and is still expected to open, so the extractor must not
  // demand one.
  tabular_fixtures::write_zip(path, {{"content.xml", content}});
  testing::internal::CaptureStdout();
  auto sheets = ingestion::extract_ods(path);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(sheets.ok()) << sheets.error().display();
  ASSERT_EQ(sheets->size(), 1u);
  EXPECT_EQ(sheets->front().name, "Fine");
  // Modest repeats in the same file are still expanded, here two columns over three rows, so the
  // limit must not turn off repetition altogether.
  EXPECT_EQ(sheets->front().rows, (Rows{{1, 1}, {1, 1}, {1, 1}}));
}

TEST(TabularWorkbook, XlsReadThroughFreeXl) {
  using namespace tabular_fixtures;
  TempDir dir;
  const std::string path = dir.str("legacy.xls");
  // "Stock" has a one-cell title, blank rows before the captions and between the items, and a last
  // cell without a value. The literal for the fifth caption is split because "e" is a hex digit
  // and would otherwise be read as part of the escape before it.
  write_xls(path, {
                      {"Stock",
                       {{XlsText{"Inventory"}},
                        {},
                        {XlsText{"Item"}, XlsText{"Qty"}, XlsText{"Price"}, XlsText{"Added"}, XlsText{"Gr\xF6\xDF" "e"}},
                        {XlsText{"Bolt"}, XlsInt{12}, XlsNumber{0.25}, XlsDate{45292}, XlsText{"M6"}},
                        {},
                        {XlsText{"Nut"}, XlsInt{-3}, XlsNumber{1e21}, XlsDateTime{45292.5}, {}}}},
                      {"Empty", {}},
                      {"Other", {{XlsText{"k"}, XlsText{"v"}, XlsText{"flag"}}, {XlsText{"a"}, XlsNumber{2}, XlsBool{true}}}},
                  });
  testing::internal::CaptureStdout();
  auto sheets = ingestion::extract_xls(path);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(sheets.ok()) << sheets.error().display();
  // Three sheets are written, but "Empty" has no rows and is dropped, so "Other" moves up to index
  // 1.
  ASSERT_EQ(sheets->size(), 2u);
  const auto& stock = (*sheets)[0];
  EXPECT_EQ(stock.name, "Stock");
  // The single bytes F6 and DF of the workbook come back as the UTF-8 pairs C3 B6 and C3 9F. Later
  // text handling can therefore rely on UTF-8 whatever the workbook stored.
  EXPECT_EQ(stock.headers, (Names{"Item", "Qty", "Price", "Added", "Gr\xC3\xB6\xC3\x9F" "e"}));
  ASSERT_EQ(stock.rows.size(), 2u);
  EXPECT_EQ(stock.rows[0], (std::vector<Json>{"Bolt", 12, 0.25, "45292", "M6"}));
  // The blank cell keeps its column as null. The price 1e21 is larger than a 64-bit integer can
  // hold, so whole numbers must not be forced through one. The date with a time keeps its
  // fraction, as it does for XLSX.
  EXPECT_EQ(stock.rows[1], (std::vector<Json>{"Nut", -3, 1e21, "45292.5", nullptr}));
  EXPECT_EQ((*sheets)[1].name, "Other");
  EXPECT_EQ((*sheets)[1].rows, (Rows{{"a", 2.0, 1}}));  // FreeXL gives booleans as integers
}

// Each archive has one entry whose header declares a size far from its few real bytes. The cap is
// 209,715,200 bytes, which is 200 times 1024 times 1024, and the three files test it well above,
// one byte above and exactly at the limit.
TEST(TabularWorkbook, DeclaredSizesOverTheCapAreRefusedBeforeReading) {
  TempDir dir;
  const std::string xlsx = dir.str("bomb.xlsx"), ods = dir.str("bomb.ods"), edge = dir.str("edge.xlsx");
  tabular_fixtures::write_lying_zip(xlsx, "xl/worksheets/sheet1.xml", "<worksheet/>", 300'000'000);
  tabular_fixtures::write_lying_zip(ods, "content.xml", "<x/>", 209'715'201);
  tabular_fixtures::write_lying_zip(edge, "xl/workbook.xml", "<x/>", 209'715'200);

  testing::internal::CaptureStdout();
  auto a = ingestion::extract_xlsx(xlsx);
  auto b = ingestion::extract_ods(ods);
  auto c = ingestion::extract_xlsx(edge);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(a.ok());
  // The display text is the message with the file's path in front, while message() checked below
  // is the bare reason. Comparing the whole string pins the entry name, both sizes and the
  // wording.
  EXPECT_EQ(a.error().display(),
            "Document extraction failed for " + xlsx +
                ": Zip entry 'xl/worksheets/sheet1.xml' declares a decompressed size of 300000000 bytes, exceeding "
                "the 209715200 byte cap (possible zip bomb) \u2014 refusing to open this file");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(),
            "Zip entry 'content.xml' declares a decompressed size of 209715201 bytes, exceeding the 209715200 byte "
            "cap (possible zip bomb) \u2014 refusing to open this file");
  // Exactly the cap passes the pre-flight; the workbook itself is then
  // unreadable (the entry's real content is not what it declares).
  ASSERT_FALSE(c.ok());
  // Searching backwards from position 0 can match nowhere but at the start, so this is a "starts
  // with" test. What follows the prefix is left open.
  EXPECT_EQ(c.error().message().rfind("Sheet reader failed to parse the workbook: ", 0), 0u) << c.error().message();
}

TEST(TabularWorkbook, UnreadableFilesFailWithTheReadersMessage) {
  TempDir dir;
  test_support::write_file(dir.str("junk.xlsx"), "not a zip at all");
  test_support::write_file(dir.str("junk.xls"), std::string(4096, 'x'));
  // This zip is sound but has no content.xml, while the next one has it with broken XML. Both must
  // end in the same ODS prefix, unlike the junk XLSX, which already fails as an archive.
  tabular_fixtures::write_zip(dir.str("empty.ods"), {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}});
  tabular_fixtures::write_zip(dir.str("broken.ods"), {{"content.xml", "<office:document-content><unclosed>"}});
  struct Case {
    std::string path;
    std::string prefix;
  } cases[] = {
      {dir.str("junk.xlsx"), "Invalid zip archive: "},
      {dir.str("junk.xls"), "FreeXL failed to parse the XLS workbook: "},
      {dir.str("empty.ods"), "Sheet reader failed to parse the ODS file: "},
      {dir.str("broken.ods"), "Sheet reader failed to parse the ODS file: "},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    // The length test comes first because size() - 4 is unsigned: for a shorter path it would wrap
    // to a huge position and compare would throw.
    const bool is_xls = c.path.size() > 4 && c.path.compare(c.path.size() - 4, 4, ".xls") == 0;
    const bool is_ods = c.path.size() > 4 && c.path.compare(c.path.size() - 4, 4, ".ods") == 0;
    // Anything that ends in neither .xls nor .ods goes to the XLSX reader. The comparison is on
    // the last four characters, so "junk.xlsx" does not match ".xls".
    auto r = is_xls ? ingestion::extract_xls(c.path) : is_ods ? ingestion::extract_ods(c.path) : ingestion::extract_xlsx(c.path);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().file(), c.path);
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
  }
}

TEST(TabularWorkbook, XlsThatOverrunsTheReadersStackOrLeaksLeavesTheCallerWhole) {
  // One byte changed in a small workbook: the first makes FreeXL's open read
  // far before a stack buffer (a crash under the sanitizers), the second
  // makes it leak. Either stays in the reader's child process: this process
  // gets an error or the sheets, and keeps nothing of it (the leak checker
  // of the sanitizer build looks at this process only).
  using namespace tabular_fixtures;
  TempDir dir;
  // One altered byte: where it lies, the value it must have before the change and the value it
  // gets.
  struct Case {
    const char* name;
    std::size_t offset;
    unsigned char was, now;
  };
  for (const Case c : {Case{"underflow.xls", 5185, 0x00, 0x80}, Case{"leak.xls", 1725, 0x7E, 0x00}}) {
    const std::string path = dir.str(c.name);
    write_xls(path, {{"Inventory", {{XlsText{"Item"}, XlsText{"Qty"}}, {XlsText{"Bolt"}, XlsInt{12}}}}});
    std::string bytes = test_support::read_file(path);
    // Checked before the byte is read, since indexing past the end of the string would be
    // undefined.
    ASSERT_GT(bytes.size(), c.offset);
    // The offsets hold for the exact bytes write_xls produces. If its layout shifts, this stops
    // the test with a clear message; without it the change would hit an unrelated byte and the
    // test could pass while proving nothing.
    ASSERT_EQ(static_cast<unsigned char>(bytes[c.offset]), c.was) << "the fixture's layout changed";
    bytes[c.offset] = static_cast<char>(c.now);
    test_support::write_file(path, bytes);
    testing::internal::CaptureStdout();
    auto sheets = ingestion::extract_xls(path);
    testing::internal::GetCapturedStdout();
    // Success and failure are both accepted in the loop, because what matters there is that this
    // process survives. When there is an error, it must be the one reported for an unparsable
    // workbook.
    if (!sheets.ok()) {
      EXPECT_EQ(sheets.error().message().rfind("FreeXL failed to parse the XLS workbook: ", 0), 0u)
          << sheets.error().message();
    }
  }
  // For the first file the outcome is settled after all: it must be an error. The altered workbook
  // is still on disk, as the folder lasts until the test ends.
  EXPECT_EQ(ingestion::extract_xls(dir.str("underflow.xls")).ok(), false);
}

}  // namespace
