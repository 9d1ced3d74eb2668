// CSV files as sheets: the reader's dialect, cell typing, the row limit and
// the three failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>

#include "common/csv.hpp"
#include "ingestion/extract/tabular.hpp"
#include "test_support.hpp"

namespace {

using common::Json;
using ingestion::csv_field_to_json;
using ingestion::tabular_sheets_from_csv;
using test_support::TempDir;
using test_support::write_file;

// One raw field and the JSON value it must become. The kind of value matters as much as the value
// itself, since 5 and 5.0 are different results.
struct TypingCase {
  const char* field;
  Json expected;
};

// A field becomes a number only if the whole of it reads as one. Spaces around a number are
// ignored, but text keeps them: " 42 " gives 42 and " north " stays as it is. Leading zeros mark
// an identifier and keep "007" a string, while "0.5" and "0" are still numbers. Fields that are
// blank or not finite give null.
TEST(TabularCsv, CellTyping) {
  // The integer limits are the int64 ones: 9223372036854775807 is still an integer, and the next
  // number up no longer fits and becomes a float.
  const TypingCase cases[] = {
      {"007", "007"},
      {"-01", "-01"},
      {"0123", "0123"},
      {"00", "00"},
      {"0.5", 0.5},
      {"0", 0},
      {"-0", 0},
      {"+12", 12},
      {" 42 ", 42},
      {"+007", 7},  // the leading-zero rule looks past "-" only
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"-.5", -0.5},
      {"5.", 5.0},
      {"3.5", 3.5},
      {"NaN", nullptr},
      {"inf", nullptr},
      {"-Infinity", nullptr},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 9223372036854775808.0},
      {"1,000", "1,000"},
      {"true", "true"},
      {"FALSE", "FALSE"},
      {"2024-01-05", "2024-01-05"},
      {" north ", " north "},
      {"", nullptr},
      {" \t ", nullptr},
      {"1e", "1e"},
      {"0x10", "0x10"},
      {"nan(1)", "nan(1)"},
      {"1.2.3", "1.2.3"},
      {"12 34", "12 34"},
      {"$5", "$5"},
  };
  for (const auto& c : cases) {
    Json got = csv_field_to_json(c.field);
    EXPECT_EQ(got, c.expected) << "field [" << c.field << "] gave " << got.dump();
    // Equality can hold between an integer and a float of the same value, so the type is compared
    // as well: "1e3" must give the float 1000.0 and not the integer 1000.
    EXPECT_EQ(got.type(), c.expected.type()) << "field [" << c.field << "] gave " << got.dump();
  }
}

// The header fixes the width at three columns. "Cy" is filled up with nulls, "Dee,x,3,extra,more"
// loses its last two fields, and records whose fields are all blank disappear. The blank caption
// is named after its position, counted from 1.
TEST(TabularCsv, QuotesLineEndsBomAndRaggedRows) {
  TempDir dir;
  const std::string path = dir.str("people.csv");
  // A BOM, a blank caption, CRLF and lone-CR record ends, a quoted field with
  // a comma, a doubled quote and a CRLF inside, short and long rows, a blank
  // line and a record of empty fields.
  write_file(path,
             "\xEF\xBB\xBF"
             "name,,age\r\n"
             "\"Smith, Ann\",\"said \"\"hi\"\"\",41\r\n"
             "Bob,\"line one\r\nline two\",007\r"
             "\r\n"
             "Cy\n"
             ",  ,\n"
             "Dee,x,3,extra,more\n"
             "\"\",\"\",\"\"\n"
             "Eve,\"unclosed");
  auto sheets = tabular_sheets_from_csv(path);
  ASSERT_TRUE(sheets.ok()) << sheets.error().display();
  ASSERT_EQ(sheets->size(), 1u);
  const auto& sheet = sheets->front();
  EXPECT_EQ(sheet.name, "Sheet1");
  EXPECT_EQ(sheet.headers, (std::vector<std::string>{"name", "Column_2", "age"}));
  // Typing applies after the quotes are resolved: 41 is a number, while "007" stays text. The line
  // break inside quotes is kept as written, CRLF included, and a quote still open at the end of
  // the file closes there without an error.
  const std::vector<std::vector<Json>> expected = {
      {"Smith, Ann", "said \"hi\"", 41},
      {"Bob", "line one\r\nline two", "007"},
      {"Cy", nullptr, nullptr},
      {"Dee", "x", 3},
      {"Eve", "unclosed", nullptr},
  };
  EXPECT_EQ(sheet.rows, expected);
}

// No sheet is a success with an empty list, not a failure. The contents are an empty file, a lone
// BOM, a header without records, and a header followed by blank records only.
TEST(TabularCsv, FilesWithoutDataRowsGiveNoSheet) {
  TempDir dir;
  for (const char* content : {"", "\xEF\xBB\xBF", "a,b,c\n", "a,b\n\n , \n\n"}) {
    write_file(dir.str("t.csv"), content);
    auto sheets = tabular_sheets_from_csv(dir.str("t.csv"));
    ASSERT_TRUE(sheets.ok()) << sheets.error().display();
    EXPECT_TRUE(sheets->empty()) << "content [" << content << "]";
  }
}

TEST(TabularCsv, FailuresNameTheStep) {
  TempDir dir;
  // The byte C3 opens a two-byte UTF-8 sequence that 28 cannot complete, and FF occurs nowhere in
  // UTF-8. One such record fails the whole file, although the row before it is sound.
  write_file(dir.str("bad_row.csv"), "a,b\n1,2\n3,\xC3\x28\n");
  write_file(dir.str("bad_header.csv"), "a,\xFF\n1,2\n");
  struct Case {
    std::string path;
    std::string prefix;
  } cases[] = {
      {dir.str("bad_row.csv"), "Failed to parse CSV row: "},
      {dir.str("bad_header.csv"), "Failed to read CSV headers: "},
      {dir.str("missing.csv"), "Failed to open CSV: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto sheets = tabular_sheets_from_csv(c.path);
    ASSERT_FALSE(sheets.ok()) << c.path;
    EXPECT_EQ(sheets.error().kind(), ingestion::IngestionError::Kind::DocumentExtraction);
    EXPECT_EQ(sheets.error().file(), c.path);
    // rfind with position 0 tests whether the message starts with the prefix; what follows the
    // prefix is left open.
    EXPECT_EQ(sheets.error().message().rfind(c.prefix, 0), 0u) << sheets.error().message();
    EXPECT_EQ(sheets.error().display(), "Document extraction failed for " + c.path + ": " + sheets.error().message());
  }
}

// The file has 100001 numbered records, one more than is kept. That extra record is what makes the
// warning appear, and the last row kept is number 100000.
TEST(TabularCsv, KeepsAtMostOneHundredThousandRowsAndWarnsOnce) {
  TempDir dir;
  const std::string path = dir.str("big.csv");
  std::string text = "id,value\n";
  for (int i = 1; i <= 100'001; ++i) {
    text += std::to_string(i) + ",v\n";
    if (i % 1000 == 0) text += "\n ,\n";  // blank records do not count
  }
  text += "not,\xFF\n";  // after the limit: never parsed, so no failure
  write_file(path, text);
  testing::internal::CaptureStderr();
  auto sheets = tabular_sheets_from_csv(path);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sheets.ok()) << sheets.error().display();
  ASSERT_EQ(sheets->size(), 1u);
  ASSERT_EQ(sheets->front().rows.size(), 100'000u);
  EXPECT_EQ(sheets->front().rows.back()[0], 100'000);
  // The whole of stderr is compared, so a second warning, or a complaint about the bad bytes at
  // the end, would fail here.
  EXPECT_EQ(err, "[Vellumark] Warning: CSV " + path +
                     " has more than 100000 data rows \u2014 indexing only the first 100000 rows\n");
}

// The fields cover what forces quoting: commas, quotes, line feeds and carriage returns, even as
// the whole field. An empty field and a trailing space must survive too.
TEST(TabularCsv, WrittenRecordsReadBackUnchanged) {
  TempDir dir;
  const std::vector<std::vector<std::string>> records = {
      {"plain", "with,comma", "with \"quote\""},
      {"line\nfeed", "carriage\rreturn", ""},
      {"\r", "trailing space ", "\"\""},
  };
  std::string text;
  for (const auto& r : records) text += common::csv::write_record(r);
  EXPECT_EQ(common::csv::write_record({"a", "b,c"}), "a,\"b,c\"\n");
  write_file(dir.str("w.csv"), text);
  // The reader works on an open descriptor, which the test opens itself and closes after the last
  // read.
  int fd = ::open(dir.str("w.csv").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  common::csv::Reader reader(fd);
  std::vector<std::string> fields;
  for (const auto& r : records) {
    // next() puts each record into the same vector. Its result has two layers: whether reading
    // worked, and whether there was a record at all.
    auto more = reader.next(fields);
    ASSERT_TRUE(more.ok() && *more);
    EXPECT_EQ(fields, r);
  }
  // The end of the file is a successful read that yields false, so a loop can tell it from a
  // failure.
  auto end = reader.next(fields);
  EXPECT_TRUE(end.ok() && !*end);
  ::close(fd);
}

}  // namespace
