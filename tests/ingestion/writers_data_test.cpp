// The agents' data-file writer: CSV, JSON and XLSX on a real temporary vault.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/csv.hpp"
#include "ingestion/extract/tabular.hpp"
#include "ingestion/writers/data_file_writer.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ingestion::DataRows;
using test_support::read_file;
using test_support::write_file;

// The vault is a subfolder of the temporary folder, so a test can place targets outside the vault
// that are still removed with it.
class DataFileWriter : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(vault()); }
  fs::path vault() const { return tmp.path() / "vault"; }
  // Passes the format on unchanged, so tests can check how its spelling is treated. Refusals come
  // back as an error in the result.
  common::Result<common::Json, ingestion::IngestionError> create(const std::string& name, const DataRows& rows,
                                                                 const std::string& format) {
    return ingestion::create_data_file(vault(), name, rows, format);
  }
  test_support::TempDir tmp;
};

TEST_F(DataFileWriter, CsvQuotesOnlyWhatWouldChangeTheRecord) {
  auto r = create("people.csv", {{"name", "note"}, {"Ann", "says, \"hi\""}, {"plain", "two\nlines"}}, "csv");
  ASSERT_TRUE(r.ok()) << r.error().display();
  // A comma, a quote or a line feed puts the cell in quotes, and a quote inside is doubled: says,
  // "hi" becomes "says, ""hi""". The other cells stay bare.
  EXPECT_EQ(read_file(vault() / "people.csv"), "name,note\nAnn,\"says, \"\"hi\"\"\"\nplain,\"two\nlines\"\n");
  // The header counts as a row: one header and two people give 3.
  EXPECT_EQ(r->dump(), common::Json({{"status", "success"},
                                     {"path", (vault() / "people.csv").string()},
                                     {"format", "csv"},
                                     {"rows", 3},
                                     {"columns", 2},
                                     {"note", "File will be indexed automatically by vault watcher"}})
                           .dump());
}

// The reader ends a record at a carriage return, so a cell holding one must
// be quoted or the file reads back as different rows.
TEST_F(DataFileWriter, CarriageReturnCellIsQuotedAndReadsBackAsOneRow) {
  ASSERT_TRUE(create("cr.csv", {{"a", "\r", "b"}, {"x\ry", "z", ""}}, "csv").ok());
  // The empty last cell is written as nothing after its comma, and the reader below has to return
  // it as a third field.
  EXPECT_EQ(read_file(vault() / "cr.csv"), "a,\"\r\",b\n\"x\ry\",z,\n");
  const int fd = ::open((vault() / "cr.csv").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  common::csv::Reader reader(fd);
  std::vector<std::vector<std::string>> records;
  // A false value from next marks the end of the file and ends the loop. Each record is copied out
  // before fields is filled again.
  for (std::vector<std::string> fields; reader.next(fields).value();) records.push_back(fields);
  ::close(fd);
  EXPECT_EQ(records, (std::vector<std::vector<std::string>>{{"a", "\r", "b"}, {"x\ry", "z", ""}}));
}

TEST_F(DataFileWriter, FormatAndExtensionAreComparedInLowerCase) {
  auto upper = create("sub/data.csv", {{"a"}}, "CSV");
  ASSERT_TRUE(upper.ok()) << upper.error().display();
  // The comparison ignores case, but the result repeats the format as the caller wrote it.
  EXPECT_EQ((*upper)["format"], "CSV");
  EXPECT_TRUE(fs::is_regular_file(vault() / "sub/data.csv"));

  struct Case {
    std::string name, format, message;
  };
  for (const auto& c : {
           // The messages name the format in lower case even when "JSON" was asked for. The case
           // of the existing file relies on sub/data.csv having been created above.
           Case{"data.txt", "csv", "Filename extension must match format 'csv' (expected a '.csv' filename)"},
           Case{"data", "JSON", "Filename extension must match format 'json' (expected a '.json' filename)"},
           Case{"data.tsv", "tsv", "Unsupported format 'tsv'. Supported: csv, xlsx, json"},
           Case{".hidden.csv", "csv", "Filename cannot start with '.' (hidden files not allowed)"},
           Case{"sub/data.csv", "csv", "File already exists: sub/data.csv"},
           Case{"empty.csv", "csv", "Data cannot be empty"},
       }) {
    // Only the empty.csv case passes no rows; the others pass one valid cell, so that the data is
    // not the reason for their refusal.
    auto r = create(c.name, c.name == "empty.csv" ? DataRows{} : DataRows{{"a"}}, c.format);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), "Document extraction failed for " + c.name + ": " + c.message);
  }
  // The refused second write must leave the first file as it was.
  EXPECT_EQ(read_file(vault() / "sub/data.csv"), "a\n");
}

TEST_F(DataFileWriter, RowLimitIsCheckedBeforeAnythingIsCreated) {
  DataRows rows(ingestion::kMaxDataFileRows + 1, std::vector<std::string>{"1"});
  auto refused = create("big/rows.csv", rows, "csv");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Too many rows (100001, max 100000)");
  // Not even the parent folder may be created for a refused call.
  EXPECT_FALSE(fs::exists(vault() / "big"));
  // Dropping one row gives exactly the maximum, which is accepted under the same name because the
  // refusal left nothing there.
  rows.pop_back();
  auto r = create("big/rows.csv", rows, "csv");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ((*r)["rows"], 100000);
}

TEST_F(DataFileWriter, SizeLimitIsExactForCsv) {
  // One cell and its line feed: exactly the limit, then one byte more.
  DataRows rows{{std::string(ingestion::kMaxDataFileBytes - 1, 'x')}};
  ASSERT_TRUE(create("limit.csv", rows, "csv").ok());
  EXPECT_EQ(fs::file_size(vault() / "limit.csv"), ingestion::kMaxDataFileBytes);
  rows[0][0].push_back('x');
  auto r = create("over.csv", rows, "csv");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "File too large (52428801 bytes, max 52428800 bytes)");
  EXPECT_FALSE(fs::exists(vault() / "over.csv"));
}

TEST_F(DataFileWriter, JsonIsAnIndentedArrayOfArrays) {
  auto r = create("rows.json", {{"a", "b"}, {}, {"\u00e9"}}, "json");
  ASSERT_TRUE(r.ok()) << r.error().display();
  // A row without cells is written as [] on one line, the accented letter stays as it is instead
  // of becoming an escape, and no line feed follows the last bracket.
  EXPECT_EQ(read_file(vault() / "rows.json"), "[\n  [\n    \"a\",\n    \"b\"\n  ],\n  [],\n  [\n    \"\u00e9\"\n  ]\n]");
  // The empty row and the row of one cell do not lower the count given by the first row.
  EXPECT_EQ((*r)["columns"], 2);
}

TEST_F(DataFileWriter, XlsxHoldsEveryCellAsTextOnSheet1) {
  // "007" would lose its zeros if it were stored as a number. The last row is shorter than the
  // header, which is allowed.
  auto r = create("book.xlsx", {{"name", "n"}, {"Ann", "007"}, {"short"}}, "xlsx");
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto sheets = ingestion::extract_xlsx((vault() / "book.xlsx").string());
  ASSERT_TRUE(sheets.ok()) << sheets.error().display();
  ASSERT_EQ(sheets->size(), 1u);
  EXPECT_EQ((*sheets)[0].name, "Sheet1");
  EXPECT_EQ((*sheets)[0].headers, (std::vector<std::string>{"name", "n"}));
  // The first row came back as the headers, so two of the three remain and rows[0] is Ann's.
  ASSERT_EQ((*sheets)[0].rows.size(), 2u);
  EXPECT_EQ(common::dump_compact(common::Json((*sheets)[0].rows[0])), common::dump_compact(common::Json::array({"Ann", "007"})));
  // Nothing but the workbook is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(vault()), fs::directory_iterator()), 1);
}

TEST_F(DataFileWriter, RefusedXlsxCellLeavesNoFile) {
  // A cell in an Excel sheet holds at most 32767 characters, so 40000 are refused. Row and column
  // in the message count from 0: the second cell of the first row is col 1.
  auto r = create("long.xlsx", {{"ok", std::string(40000, 'x')}}, "xlsx");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("Failed to write cell at row 0, col 1: ")) << r.error().message();
  // The cell before it was acceptable, yet no half-made workbook may remain.
  EXPECT_TRUE(fs::is_empty(vault()));
}

TEST_F(DataFileWriter, WriteThroughSymlinkedFolderIsRefused) {
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  // The name "linked/data.csv" reads as a path within the vault, but the folder it goes through
  // leads outside. Each format is tried, as each must refuse before writing.
  fs::create_directory_symlink(outside, vault() / "linked");
  for (const char* format : {"csv", "json", "xlsx"}) {
    const std::string name = std::string("linked/data.") + format;
    auto r = create(name, {{"a"}}, format);
    ASSERT_FALSE(r.ok()) << format;
    EXPECT_EQ(r.error().message(), "file is outside the vault folders; refused");
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(DataFileWriter, DanglingLinkAtTheTargetIsNeverFollowed) {
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  // The link's target does not exist, so a check that follows links would find the name free, and
  // creating the file through the link would put it outside the vault.
  fs::create_symlink(outside / "planted.csv", vault() / "data.csv");
  auto r = create("data.csv", {{"a"}}, "csv");
  ASSERT_FALSE(r.ok());
  // The link itself counts as something already at the path.
  EXPECT_EQ(r.error().message(), "File already exists: data.csv");
  EXPECT_FALSE(fs::exists(outside / "planted.csv"));
}

}  // namespace
