// The structured table store: whole-file replacement in one transaction,
// and the three cell helpers the query and the aggregation read cells with.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/schema.hpp"
#include "db/structured_tables.hpp"
#include "db_test_util.hpp"
#include "test_support.hpp"

namespace {

using common::Json;
using db::StructuredSheet;
using test_support::TempVault;

// Checks that writing the sheets of a file replaces all its earlier ones or, on failure, none, and
// how single cells and rows are read back. The StructuredTablesStore tests write through
// db::replace_structured_tables_for_file and then look at the structured_tables table with plain
// SQL, so they do not depend on the query code. The StructuredTableCells tests call the cell
// helpers directly, without a database.
class StructuredTablesStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = db::initialize_schema(vault.db_path());
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }
  // Gives each sheet of a file as one text with its columns joined by "|", in order of sheet name.
  // Only the length of the id is selected, because the id itself changes with each write.
  std::vector<std::string> stored(const std::string& file) {
    auto conn = db_test::open(vault.db_path());
    return db_test::rows(conn, "SELECT sheet_name, headers, rows, row_count, length(id) FROM structured_tables "
                               "WHERE source_file = '" + file + "' ORDER BY sheet_name");
  }
  std::string id_of(const std::string& file, const std::string& sheet) {
    auto conn = db_test::open(vault.db_path());
    return db_test::one(conn, "SELECT id FROM structured_tables WHERE source_file = '" + file +
                                  "' AND sheet_name = '" + sheet + "'");
  }
  TempVault vault;
};

TEST_F(StructuredTablesStore, ReplacesAllSheetsOfOneFileOnly) {
  const std::string file = "/v/book.xlsx", other = "/v/other.csv";
  ASSERT_TRUE(db::replace_structured_tables_for_file(
                  vault.db_path(), file,
                  {{"A", {"x", "y"}, {{1, "two"}, {nullptr, 2.5}}}, {"B", {"z"}, {{true}}}})
                  .ok());
  ASSERT_TRUE(db::replace_structured_tables_for_file(vault.db_path(), other, {{"Sheet1", {"k"}, {{"v"}}}}).ok());
  // Headers and rows are stored as JSON text, so a null cell and the types of numbers and booleans
  // survive. The last two fields are the row count and the id length.
  EXPECT_EQ(stored(file), (std::vector<std::string>{"A|[\"x\",\"y\"]|[[1,\"two\"],[null,2.5]]|2|36",
                                                    "B|[\"z\"]|[[true]]|1|36"}));
  // Has to be read before the next replacement, which deletes this row.
  const std::string first_id = id_of(file, "A");

  // Two sheets replaced by one: one row, with a new id. Rows are stored as
  // they came, even when their length differs from the header.
  ASSERT_TRUE(db::replace_structured_tables_for_file(vault.db_path(), file, {{"A", {"x"}, {{1, 2, 3}}}}).ok());
  EXPECT_EQ(stored(file), (std::vector<std::string>{"A|[\"x\"]|[[1,2,3]]|1|36"}));
  EXPECT_NE(id_of(file, "A"), first_id);

  // The path is used exactly as given: another spelling is another file.
  ASSERT_TRUE(db::replace_structured_tables_for_file(vault.db_path(), "/v//book.xlsx", {}).ok());
  // The call above had no sheets, so it would have emptied this file had the two spellings been
  // treated as the same path.
  EXPECT_EQ(stored(file).size(), 1u);

  // An empty list deletes the file's rows.
  ASSERT_TRUE(db::replace_structured_tables_for_file(vault.db_path(), file, {}).ok());
  EXPECT_TRUE(stored(file).empty());
  // The other file still has its sheet after every replacement and deletion above.
  EXPECT_EQ(stored(other).size(), 1u);
}

// A replacement deletes the old sheets and then inserts the new ones. "Old" can only still be
// there if a failed insert also undoes the delete, and the first "Dup" with it.
TEST_F(StructuredTablesStore, FailedInsertKeepsTheEarlierSheets) {
  const std::string file = "/v/book.xlsx";
  ASSERT_TRUE(db::replace_structured_tables_for_file(vault.db_path(), file, {{"Old", {"a"}, {{1}}}}).ok());
  // Two sheets of one call with the same name break UNIQUE(source_file, sheet_name).
  auto r = db::replace_structured_tables_for_file(vault.db_path(), file,
                                                  {{"Dup", {"a"}, {{1}}}, {"Dup", {"b"}, {{2}}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), db::DbError::Kind::Query);
  // The database's own message is passed on in the error text, so the constraint that failed can
  // be recognised.
  EXPECT_NE(r.error().text().find("UNIQUE"), std::string::npos) << r.error().text();
  EXPECT_EQ(stored(file), (std::vector<std::string>{"Old|[\"a\"]|[[1]]|1|36"}));
  // The connection was left clean: the next write succeeds.
  EXPECT_TRUE(db::replace_structured_tables_for_file(vault.db_path(), file, {{"New", {"a"}, {}}}).ok());
}

// The parent directory does not exist, so SQLite cannot create the file. The error appears even
// though there are no sheets to write.
TEST_F(StructuredTablesStore, UnopenableDatabaseIsAConnectionError) {
  auto r = db::replace_structured_tables_for_file(vault.dir().str("no/such/dir/memory.db"), "/v/a.csv", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), db::DbError::Kind::Connection);
}

TEST(StructuredTableCells, ReadAsNumber) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A dollar sign, commas and outer spaces are dropped before the text is read, so "$1,234.50"
  // gives 1234.5 and "1,2,3" gives 123. What is left must be a number as a whole: "12 34" and
  // "0x1A" give no value. "1e400" is too large for a double and becomes infinity, not a refusal.
  // Booleans are not numbers.
  struct Case {
    Json cell;
    std::optional<double> expected;
  } cases[] = {
      {"$1,234.50", 1234.5}, {" 42 ", 42.0},   {"1,2,3", 123.0},      {"$", std::nullopt},  {"", std::nullopt},
      {"12 34", std::nullopt}, {"-1e3", -1000.0}, {"NaN", nan},        {"-inf", -INFINITY},  {"+.5", 0.5},
      {"5.", 5.0},            {"1.2.3", std::nullopt}, {"0x1A", std::nullopt}, {"1e400", INFINITY},
      {true, std::nullopt},   {nullptr, std::nullopt}, {Json::array({1}), std::nullopt}, {7, 7.0},
      {2.5, 2.5},             {Json(std::uint64_t{18446744073709551615u}), 18446744073709551615.0},
  };
  for (const auto& c : cases) {
    auto got = db::json_cell_as_f64(c.cell);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.cell.dump();
    // Both sides agree on having no value, so there is nothing to compare.
    if (!got) continue;
    // NaN is not equal to itself, so it needs its own check.
    if (std::isnan(*c.expected))
      EXPECT_TRUE(std::isnan(*got)) << c.cell.dump();
    else
      EXPECT_EQ(*got, *c.expected) << c.cell.dump();
  }
}

TEST(StructuredTableCells, Display) {
  // A text is shown as it is, without quotes, but inside an array or object it keeps its JSON
  // form. Floating point numbers keep a decimal part, so 2.0 stays apart from 2. Large ones switch
  // to an exponent between 1e15 and 1e16, small ones between 0.00001 and 1.5e-7.
  struct Case {
    Json cell;
    const char* expected;
  } cases[] = {
      {nullptr, ""},       {false, "false"},   {true, "true"},          {3, "3"},
      {-3, "-3"},          {2.0, "2.0"},       {0.5, "0.5"},            {-0.0, "-0.0"},
      {1e21, "1e21"},      {1e16, "1e16"},     {1e15, "1000000000000000.0"}, {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"}, {123.456, "123.456"}, {"x", "x"},          {"say \"hi\"", "say \"hi\""},
      {Json::array({1, "a"}), "[1,\"a\"]"}, {Json::array({2.0, nullptr}), "[2.0,null]"},
      {Json::object({{"k", 1.5}}), "{\"k\":1.5}"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::json_cell_display(c.cell), c.expected) << c.cell.dump();
}

TEST(StructuredTableCells, RowToObject) {
  using Columns = std::optional<std::vector<std::string>>;
  const std::vector<std::string> abc = {"a", "b", "c"};
  // The headers decide the shape of the object: a short row is filled with null, and cells beyond
  // the last header are dropped. No column list means all columns, an empty one means none, and
  // unknown names are skipped without an error. With a repeated header the later cell wins, so
  // {"x", "x"} over 1 and 2 gives 2.
  struct Case {
    std::vector<std::string> headers;
    std::vector<Json> row;
    Columns columns;
    const char* expected;
  } cases[] = {
      {abc, {1}, std::nullopt, R"({"a":1,"b":null,"c":null})"},
      {abc, {1}, Columns{{"B"}}, R"({"b":null})"},
      {abc, {1, 2, 3}, Columns{{"C", "A", "zz"}}, R"({"a":1,"c":3})"},  // header order, not request order
      {abc, {1}, Columns{std::vector<std::string>{}}, "{}"},
      {abc, {1}, Columns{{"zz"}}, "{}"},
      {{"x", "x"}, {1, 2}, std::nullopt, R"({"x":2})"},
      {{"a"}, {1, 2, 3}, std::nullopt, R"({"a":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::structured_row_to_object(c.headers, c.row, c.columns).dump(), c.expected);
}

}  // namespace
