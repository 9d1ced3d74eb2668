// The table query (file resolution, sheet choice, filters, sorting, paging)
// and the row aggregation, on tables stored in a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "db/schema.hpp"
#include "db/structured_tables.hpp"
#include "db/structured_tables_query.hpp"
#include "db_test_util.hpp"
#include "ingestion/extract/tabular.hpp"
#include "test_support.hpp"

namespace {

using common::Json;
using db::TableAggregate;
using db::TableFilter;
using db::TableSort;
using test_support::TempVault;

// Checks table queries end to end against a fresh database per test, then row aggregation on its
// own. In the database tests index_file writes a source file and its sheets, query runs
// db::query_structured_table on them, and the replies are compared as JSON, often as dumped text,
// so key order counts too. A file has to be indexed before it is queried. The
// StructuredRowAggregation tests need no database: they hand headers and rows straight to
// db::aggregate_structured_rows.
class StructuredTableQuery : public ::testing::Test {
 protected:
  // The schema has to exist before index_file inserts into embeddings. A fatal failure here makes
  // gtest skip the test body, so no test runs on a database without tables.
  void SetUp() override {
    auto r = db::initialize_schema(vault.db_path());
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }

  // Indexes a file (one chunk) and stores its sheets under the same path.
  void index_file(const std::string& path, const std::vector<db::StructuredSheet>& sheets) {
    auto conn = db_test::open(vault.db_path());
    // The counter is static, so chunk ids stay distinct when one test indexes several files.
    static int chunk = 0;
    ASSERT_TRUE(conn.execute("INSERT INTO embeddings (chunk_id, entity_id, content, source_file) "
                             "VALUES (?, 'profile-default', 'text', ?)",
                             "chunk-" + std::to_string(++chunk), path)
                    .ok());
    // A file given no sheets gets only its embeddings row. That is how a test makes a file that
    // can be found by name but has no table, such as notes.pdf.
    if (!sheets.empty()) {
      ASSERT_TRUE(db::replace_structured_tables_for_file(vault.db_path(), path, sheets).ok());
    }
  }

  // Runs a query that is expected to return a reply. A DbError is recorded as a non-fatal failure
  // and comes back as a null Json, so tests that want the error itself call
  // db::query_structured_table directly. Replies with status "error" or "not_found" are successful
  // results and do pass through here.
  Json query(const std::string& filename, std::optional<std::string> sheet = std::nullopt,
             std::vector<TableFilter> filters = {}, std::optional<std::vector<std::string>> columns = std::nullopt,
             std::optional<TableSort> sort = std::nullopt, std::uint64_t limit = 100, std::uint64_t offset = 0,
             std::optional<TableAggregate> aggregate = std::nullopt) {
    auto r = db::query_structured_table(vault.db_path(), filename, sheet, filters, columns, sort, limit, offset,
                                        aggregate);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string_unredacted());
    return r.ok() ? *r : Json();
  }

  // The values of column `key` in the rows of an "ok" rows reply.
  static std::vector<Json> column_of(const Json& reply, const std::string& key) {
    // A missing key becomes the text "<absent>", which keeps it apart from a cell that is present
    // and null.
    std::vector<Json> out;
    for (const auto& row : reply["rows"]) out.push_back(row.contains(key) ? row[key] : Json("<absent>"));
    return out;
  }

  // Keeps the keys in the order the object yields them, so a comparison with a list also checks
  // the order of the fields.
  static std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
  }

  TempVault vault;
};

TEST_F(StructuredTableQuery, ResolvesTheFileAndChoosesTheSheet) {
  const db::StructuredSheet one{"Sheet1", {"a"}, {{1}}};
  index_file("/v/data//sales.csv", {one});  // a stored variant of /v/data/sales.csv
  index_file("/v/2023/report.csv", {one});
  index_file("/v/2024/report.csv", {one});
  index_file("/v/q/report.xlsx", {one});
  // Shares folder and stem with report.xlsx but has no table. The lookup of q/report further down
  // relies on this pair.
  index_file("/v/q/report.txt", {});
  index_file("/v/notes.pdf", {});
  index_file("/v/book.xlsx", {{"Summary", {"a"}, {{1}}}, {"Data", {"a"}, {{2}}}, {"archive", {"a"}, {{3}}}});

  // An unknown file is a normal reply with its own status, not a DbError.
  Json nf = query("missing.csv");
  EXPECT_EQ(nf.dump(), R"({"status":"not_found","filename":"missing.csv"})");

  // The name matches regardless of case. The reply repeats the caller's spelling in filename,
  // while resolved_source_file has the doubled slash of the stored path reduced to one.
  Json bare = query("SALES.CSV");
  EXPECT_EQ(bare["status"], "ok");
  EXPECT_EQ(bare["filename"], "SALES.CSV");
  EXPECT_EQ(bare["resolved_source_file"], "/v/data/sales.csv");

  // Two files named report.csv make the bare name ambiguous, and this is a real error instead of a
  // reply, hence the direct call. /v/q/report.xlsx is not among the matches because the extension
  // differs.
  auto ambiguous = db::query_structured_table(vault.db_path(), "report.csv", std::nullopt, {}, std::nullopt,
                                              std::nullopt, 100, 0, std::nullopt);
  ASSERT_FALSE(ambiguous.ok());
  EXPECT_EQ(ambiguous.error().kind(), db::DbError::Kind::Query);
  EXPECT_EQ(ambiguous.error().text(), "Multiple files match 'report.csv': /v/2023/report.csv, /v/2024/report.csv");
  // One more folder in the name is enough to single out a file.
  EXPECT_EQ(query("2024/report.csv")["resolved_source_file"], "/v/2024/report.csv");
  // Without an extension the name matches on the stem, and files without tables count as well. The
  // .txt file is listed first although it was indexed second, so the matches are sorted.
  auto by_stem = db::query_structured_table(vault.db_path(), "q/report", std::nullopt, {}, std::nullopt,
                                            std::nullopt, 100, 0, std::nullopt);
  ASSERT_FALSE(by_stem.ok());
  EXPECT_EQ(by_stem.error().text(), "Multiple files match 'q/report': /v/q/report.txt, /v/q/report.xlsx");

  Json pdf = query("notes.pdf");
  // A file without stored tables still resolves. Its reply carries a hint and no sheet or row
  // fields.
  EXPECT_EQ(keys(pdf), (std::vector<std::string>{"status", "filename", "resolved_source_file", "hint"}));
  EXPECT_EQ(pdf["status"], "not_tabular");
  EXPECT_EQ(pdf["resolved_source_file"], "/v/notes.pdf");
  EXPECT_EQ(pdf["hint"],
            "No structured table data indexed for this file yet \u2014 it may predate spreadsheet support, or isn't a "
            "spreadsheet/CSV. Call reindex_file to (re-)parse it, or use fetch_document for its text content.");

  // With several sheets and none named, the query asks for a choice and does not pick one. The
  // names come in byte order, not in stored order: "archive" follows "Summary" because lower case
  // letters sort after capitals.
  Json need = query("book.xlsx");
  EXPECT_EQ(need.dump(), R"({"status":"sheet_required","filename":"book.xlsx","resolved_source_file":"/v/book.xlsx",)"
                         R"("available_sheets":["Data","Summary","archive"]})");
  // Sheet names match regardless of case, and the reply gives the stored spelling. The single row
  // with a = 1 shows that the rows come from Summary, as Data holds 2 and archive 3.
  Json chosen = query("book.xlsx", "SUMMARY");
  EXPECT_EQ(chosen["sheet"], "Summary");
  EXPECT_EQ(chosen["available_sheets"], Json::array({"Data", "Summary", "archive"}));
  EXPECT_EQ(chosen["rows"], Json::parse(R"([{"a":1}])"));
  // A sheet that is not there is named with the ones that are, even when
  // the file has only one.
  Json nope = query("sales.csv", "Nope");
  EXPECT_EQ(nope["status"], "error");
  EXPECT_EQ(nope["message"], "No sheet named 'Nope' in '/v/data/sales.csv'. Its sheets are: Sheet1");
  EXPECT_EQ(nope["available_sheets"], Json::array({"Sheet1"}));
  EXPECT_EQ(query("book.xlsx", "Sheet9")["message"],
            "No sheet named 'Sheet9' in '/v/book.xlsx'. Its sheets are: Data, Summary, archive");
}

// Adds one file whose cells cover the cases a filter has to tell apart: numbers, numbers written
// as text, other text, null, the empty text and missing cells.
class TableFilters : public StructuredTableQuery {
 protected:
  void SetUp() override {
    // The base class creates the schema, which index_file needs, so it has to run first.
    StructuredTableQuery::SetUp();
    // Each id equals the position of its row, so the expected lists read as row numbers. Row 4
    // stops after the name, which leaves its price and tag missing instead of null. The second
    // sheet has a header and no rows; because of it, queries on this file have to name a sheet.
    index_file("/v/items.csv", {{"Sheet1",
                                 {"id", "name", "price", "tag"},
                                 {{0, "ABC", "$12", "acme corp"},
                                  {1, "abc", "n/a", nullptr},
                                  {2, "x", "5.0", ""},
                                  {3, "y", 10, "ACME"},
                                  {4, "z"},
                                  {5, nullptr, 3, "other"}}},
                                {"Empty", {"id"}, {}}});
  }
  // Returns the ids of the matching rows in reply order. Comparing total_matching with the number
  // of rows works only while all matches fit on one page; the six rows here are well under the
  // default limit of 100.
  std::vector<Json> ids(std::vector<TableFilter> filters) {
    Json reply = query("items.csv", "Sheet1", std::move(filters));
    EXPECT_EQ(reply["status"], "ok") << reply.dump();
    EXPECT_EQ(reply["total_matching"], reply["rows"].size());
    return column_of(reply, "id");
  }
};

// Column names and text values compare regardless of case, but operators do not: "EQ" matches
// nothing, just like the unknown "like", and neither is an error. A null name does satisfy neq,
// which is why row 5 is in that result.
TEST_F(TableFilters, Operators) {
  using Ids = std::vector<Json>;
  // The filters of one case must all hold. For price gte 3 with tag contains "acme", the price
  // keeps rows 0, 2, 3 and 5 (12, 5, 10 and 3), and the tag then leaves 0 and 3. A contains with
  // an empty or null value keeps every row, even those with no tag.
  struct Case {
    std::vector<TableFilter> filters;
    Ids expected;
  } cases[] = {
      {{{"PRICE", "gte", 10}}, {0, 3}},           // "$12" reads as 12, "n/a" is rejected
      {{{"price", "lt", "10"}}, {2, 5}},
      {{{"price", "gt", "NaN"}}, {}},
      {{{"name", "eq", "abc"}}, {0, 1}},
      {{{"name", "neq", "abc"}}, {2, 3, 4, 5}},
      {{{"price", "eq", 5}}, {2}},                // "5.0" as text equals 5
      {{{"tag", "eq", nullptr}}, {1, 2, 4}},      // null, "" and a missing cell
      {{{"tag", "contains", "ACME"}}, {0, 3}},
      {{{"tag", "contains", ""}}, {0, 1, 2, 3, 4, 5}},
      {{{"tag", "contains", nullptr}}, {0, 1, 2, 3, 4, 5}},
      {{{"name", "like", "a"}}, {}},
      {{{"name", "EQ", "abc"}}, {}},
      {{{"price", "gte", 3}, {"tag", "contains", "acme"}}, {0, 3}},
      {{{"name", "eq", "ab"}}, {}},  // equal length is required
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.filters), c.expected) << c.filters.front().op << " on " << c.filters.front().column;
}

TEST_F(TableFilters, AnUnknownColumnIsRefusedWhereverTheQueryNamesIt) {
  // The refusal is a reply with status "error" that lists the columns of the sheet, so the caller
  // can correct the name.
  Json reply = query("items.csv", "Sheet1", {{"nope", "eq", 1}});
  EXPECT_EQ(reply.dump(), R"({"status":"error","filename":"items.csv","message":)"
                          R"("Unknown column 'nope' in filters. Available columns: id, name, price, tag"})");
  // Whether or not a row would have reached it, and on an empty sheet too.
  EXPECT_EQ(query("items.csv", "sheet1", {{"id", "gt", 100}, {"nope", "eq", 1}})["status"], "error");
  EXPECT_EQ(query("items.csv", "Empty", {{"nope", "eq", 1}})["message"],
            "Unknown column 'nope' in filters. Available columns: id");
  // The message says which part of the query held the unknown name: filters, columns or sort.
  EXPECT_EQ(query("items.csv", "Sheet1", {}, std::vector<std::string>{"id", "nosuch"})["message"],
            "Unknown column 'nosuch' in columns. Available columns: id, name, price, tag");
  EXPECT_EQ(query("items.csv", "Sheet1", {}, std::nullopt, TableSort{"age", false})["message"],
            "Unknown column 'age' in sort. Available columns: id, name, price, tag");
  // Requested columns match regardless of case, and the row objects use the spelling of the
  // header, not that of the request.
  EXPECT_EQ(query("items.csv", "Sheet1", {}, std::vector<std::string>{"ID", "Name"})["rows"][0],
            Json::parse(R"({"id":0,"name":"ABC"})"));
}

TEST_F(StructuredTableQuery, SortsStablyAndPages) {
  // Rows 1 and 5 hold the number 20 and the text "20", which tie when compared as numbers. Rows 2
  // and 5 tie on txt.
  index_file("/v/s.csv", {{"Sheet1",
                           {"k", "num", "txt"},
                           {{1, 20, "alpha"}, {2, 100, "Zeta"}, {3, 3, ""}, {4, nullptr, "beta"}, {5, "20", "Zeta"}}}});
  using Ids = std::vector<Json>;
  // The flag in TableSort means ascending. Empty cells rank lowest, so they come first ascending
  // and last descending. Ties keep their stored order in both directions: row 1 precedes row 5
  // under num either way, so a descending sort is not just the ascending result reversed.
  struct Case {
    TableSort sort;
    Ids expected;
  } cases[] = {
      {{"NUM", false}, {2, 1, 5, 3, 4}},  // numbers numerically; the empty cell last
      {{"num", true}, {4, 3, 1, 5, 2}},
      {{"txt", true}, {3, 2, 5, 1, 4}},   // bytes: "" < "Zeta" < "alpha"; ties keep stored order
      {{"txt", false}, {4, 1, 2, 5, 3}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(column_of(query("s.csv", std::nullopt, {}, std::nullopt, c.sort), "k"), c.expected) << c.sort.column;

  // The sort column need not be among the returned columns. Descending by num gives k = 2, 1, 5,
  // 3, 4; offset 1 skips the 2 and limit 2 takes 1 and 5. total_matching counts the rows before
  // paging, and headers lists all columns of the sheet.
  Json page = query("s.csv", std::nullopt, {}, std::vector<std::string>{"K"}, TableSort{"num", false}, 2, 1);
  EXPECT_EQ(page.dump(), R"({"status":"ok","filename":"s.csv","resolved_source_file":"/v/s.csv","sheet":"Sheet1",)"
                         R"("available_sheets":["Sheet1"],"headers":["k","num","txt"],"total_matching":5,)"
                         R"("returned":2,"offset":1,"limit":2,"rows":[{"k":1},{"k":5}]})");
  // An offset past the last row gives an empty page with the full total, not an error.
  Json beyond = query("s.csv", std::nullopt, {}, std::nullopt, std::nullopt, 10, 9);
  EXPECT_EQ(beyond["returned"], 0);
  EXPECT_EQ(beyond["rows"], Json::array());
  EXPECT_EQ(beyond["total_matching"], 5);
  // An empty column list is not the same as no list: it selects no columns, so the one row on the
  // page is an empty object.
  Json no_keys = query("s.csv", std::nullopt, {}, std::vector<std::string>{}, std::nullopt, 1);
  EXPECT_EQ(no_keys["rows"], Json::parse("[{}]"));
}

TEST_F(StructuredTableQuery, SortOfMixedColumnReturnsEveryRowOnce) {
  // Numeric texts, other texts, NaN and nulls in one column: the comparison
  // is not a consistent order (9 < 10 numerically, "10" < "1a" < "9" by
  // bytes), which a library sort may answer with lost or repeated rows.
  const Json values[] = {"10", "9", "1a", "NaN", 7, "b", nullptr, "nan", 2.5, "-1", "", "1e3", "inf", "Z"};
  std::vector<std::vector<Json>> rows;
  for (int i = 0; i < 400; ++i) rows.push_back({i, values[(i * 7) % 14]});
  index_file("/v/mixed.csv", {{"Sheet1", {"id", "v"}, rows}});
  for (bool ascending : {true, false}) {
    // The limit of 500 is above the 400 stored rows, so one page has to hold them all.
    Json reply = query("mixed.csv", std::nullopt, {}, std::nullopt, TableSort{"v", ascending}, 500);
    ASSERT_EQ(reply["returned"], 400);
    std::vector<int> ids;
    for (const auto& row : reply["rows"]) ids.push_back(row["id"].get<int>());
    // Only completeness is checked, not the order of the reply. Once sorted, the ids must be
    // exactly 0 to 399; a lost or repeated row would shift one of them. The count asserted above
    // keeps ids[i] in range.
    std::sort(ids.begin(), ids.end());
    for (int i = 0; i < 400; ++i) ASSERT_EQ(ids[i], i) << "ascending=" << ascending;
  }
}

TEST_F(StructuredTableQuery, AggregatesTheFilteredRowsOfAStoredCsv) {
  // The whole road: a CSV file read as a sheet, stored, then queried.
  const std::string csv = vault.dir().str("sales.csv");
  // The quoted "$5.50" and the "n/a" are there for the sums below: the first has to be read as
  // 5.5, the second has to be skipped.
  test_support::write_file(csv,
                           "region,amount,rep\n"
                           "East,10,Ann\n"
                           "West,\"$5.50\",Bob\n"
                           "East,n/a,Cy\n"
                           "East,2.5,Ann\n"
                           "North,100,Dee\n");
  auto sheets = ingestion::tabular_sheets_from_csv(csv);
  ASSERT_TRUE(sheets.ok());
  index_file(csv, *sheets);

  // The filter drops North and leaves four rows. East adds 10 and 2.5 to 12.5 and still counts 3
  // rows, as "n/a" is skipped in the sum but not in the count. The columns, sort, limit 1 and
  // offset 3 have no effect: both groups come back over all four rows.
  Json sum = query("sales.csv", std::nullopt, {{"region", "neq", "north"}}, std::vector<std::string>{"region"},
                   TableSort{"amount", false}, 1, 3, TableAggregate{"sum", "AMOUNT", "Region"});
  // The aggregate block repeats the caller's spelling of the columns, and the reply has results in
  // place of headers and rows.
  EXPECT_EQ(sum.dump(), R"({"status":"ok","filename":"sales.csv","resolved_source_file":")" + csv +
                            R"(","sheet":"Sheet1","available_sheets":["Sheet1"],"total_matching":4,)"
                            R"("aggregate":{"op":"sum","column":"AMOUNT","group_by":"Region"},)"
                            R"("results":[{"group":"East","value":12.5,"count":3},{"group":"West","value":5.5,"count":1}]})");

  // A count needs no column. Without group_by there is one result whose group is null; its value
  // is a floating point number and its count an integer, which the dumped text tells apart.
  Json count = query("sales.csv", std::nullopt, {{"rep", "eq", "ann"}}, std::nullopt, std::nullopt, 100, 0,
                     TableAggregate{"count", std::nullopt, std::nullopt});
  EXPECT_EQ(count["aggregate"].dump(), R"({"op":"count","column":null,"group_by":null})");
  EXPECT_EQ(count["results"].dump(), R"([{"group":null,"value":2.0,"count":2}])");

  // A refusal by the aggregation also reaches the caller as a reply with status "error".
  Json refused = query("sales.csv", std::nullopt, {}, std::nullopt, std::nullopt, 100, 0,
                       TableAggregate{"avg", std::nullopt, std::nullopt});
  EXPECT_EQ(refused.dump(),
            R"({"status":"error","filename":"sales.csv","message":"'column' is required for sum/avg/min/max"})");

  // The price "$5.50" passes gte 5 as 5.5 and sorts before 10 and 100, while "n/a" and 2.5 are
  // left out.
  Json rows = query("sales.csv", std::nullopt, {{"amount", "gte", 5}}, std::nullopt, TableSort{"amount", true});
  EXPECT_EQ(column_of(rows, "rep"), (std::vector<Json>{"Bob", "Ann", "Dee"}));
}

TEST(StructuredRowAggregation, Figures) {
  const std::vector<std::string> headers = {"Region", "Amount"};
  using Rows = std::vector<std::vector<Json>>;
  // Three rows of which two have a readable amount, so a figure that divides by rows can be told
  // from one that divides by values.
  const Rows money = {{"East", 10}, {"West", "$5.50"}, {"East", "n/a"}};
  // The count is the number of rows in the group, whatever the cells hold. The average of the rows
  // above is (10 + 5.5) / 2 = 7.75 with a count of 3. A row too short for the group column falls
  // under the empty key, NaN never wins min or max, and an infinite sum is written as null.
  struct Case {
    const char* what;
    Rows rows;
    std::string op;
    std::optional<std::string> column, group_by;
    const char* expected;
  } cases[] = {
      {"sum skips non-numbers but counts them", money, "sum", "Amount", std::nullopt,
       R"([{"group":null,"value":15.5,"count":3}])"},
      {"avg divides by the values", money, "avg", "amount", std::nullopt, R"([{"group":null,"value":7.75,"count":3}])"},
      {"count without a column", money, "count", std::nullopt, std::nullopt, R"([{"group":null,"value":3.0,"count":3}])"},
      {"an unknown operation gives null", money, "median", "Amount", std::nullopt,
       R"([{"group":null,"value":null,"count":3}])"},
      {"groups in byte order, a short row under the empty key",
       {{"East", 1}, {"West", 2}, {"East", 3}, {}, {"a", 1}, {"B", 1}}, "sum", "Amount", "region",
       R"([{"group":"","value":0.0,"count":1},{"group":"B","value":1.0,"count":1},{"group":"East","value":4.0,"count":2},)"
       R"({"group":"West","value":2.0,"count":1},{"group":"a","value":1.0,"count":1}])"},
      {"numeric keys sort as text", {{10, 1}, {9, 1}}, "count", std::nullopt, "Region",
       R"([{"group":"10","value":1.0,"count":1},{"group":"9","value":1.0,"count":1}])"},
      {"min of numbers and texts skips the texts", {{"x", "n/a"}, {"x", 4}}, "min", "Amount", std::nullopt,
       R"([{"group":null,"value":4.0,"count":2}])"},
      {"sum of empty cells only is 0", {{"x", ""}, {"x", nullptr}}, "sum", "Amount", std::nullopt,
       R"([{"group":null,"value":0.0,"count":2}])"},
      {"min skips NaN", {{"x", 3}, {"x", "NaN"}, {"x", 1}}, "min", "Amount", std::nullopt,
       R"([{"group":null,"value":1.0,"count":3}])"},
      {"max starting from NaN", {{"x", "NaN"}, {"x", 4}, {"x", 2}}, "max", "Amount", std::nullopt,
       R"([{"group":null,"value":4.0,"count":3}])"},
      {"an infinite sum is null", {{"x", "inf"}}, "sum", "Amount", std::nullopt,
       R"([{"group":null,"value":null,"count":1}])"},
      {"no rows", {}, "max", "Amount", "Region", "[]"},
  };
  for (const auto& c : cases) {
    auto result = db::aggregate_structured_rows(headers, c.rows, c.op, c.column, c.group_by);
    // The result is either the list of figures or a refusal text. Asserting which one it holds
    // comes first, because std::get throws on the wrong alternative.
    ASSERT_TRUE(std::holds_alternative<std::vector<Json>>(result)) << c.what;
    EXPECT_EQ(Json(std::get<std::vector<Json>>(result)).dump(), c.expected) << c.what;
  }
}

// No rows are passed, so these refusals depend only on the request. An unknown column is reported
// before an unknown group_by. An unknown operation such as "median" is also refused when it has no
// column, whereas with one it answers null.
TEST(StructuredRowAggregation, RefusalsComeFirstAndInOrder) {
  const std::vector<std::string> headers = {"Region", "Amount"};
  struct Case {
    std::string op;
    std::optional<std::string> column, group_by;
    const char* expected;
  } cases[] = {
      {"sum", "Nope", "Gone", "Unknown column 'Nope'. Available columns: Region, Amount"},
      {"count", std::nullopt, "Gone", "Unknown column 'Gone'. Available columns: Region, Amount"},
      {"sum", std::nullopt, "Region", "'column' is required for sum/avg/min/max"},
      {"median", std::nullopt, std::nullopt, "'column' is required for sum/avg/min/max"},
  };
  for (const auto& c : cases) {
    auto result = db::aggregate_structured_rows(headers, {}, c.op, c.column, c.group_by);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.expected;
    EXPECT_EQ(std::get<std::string>(result), c.expected);
  }
}

// The four numeric operations refuse a column that holds only text, and the message quotes 'red',
// the value in the first row. A text among numbers, like the "n/a" in the Figures cases, is merely
// skipped, and a column of empty cells still sums to 0.
TEST(StructuredRowAggregation, AFigureOverAColumnOfTextIsRefusedNotAnsweredZero) {
  const std::vector<std::string> headers = {"name", "team"};
  const std::vector<std::vector<Json>> rows = {{"Ann", "red"}, {"Bob", "blue"}, {"Cy", "red"}};
  for (const char* op : {"sum", "avg", "min", "max"}) {
    auto result = db::aggregate_structured_rows(headers, rows, op, std::string("team"), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << op;
    EXPECT_EQ(std::get<std::string>(result), std::string("Column 'team' holds text (such as 'red'), not numbers; ") +
                                                 op + " needs a numeric column. Use count, or group_by this column.");
  }
  // Counting a text column, or grouping by it, is fine.
  auto counted = db::aggregate_structured_rows(headers, rows, "count", std::string("team"), std::string("team"));
  ASSERT_TRUE(std::holds_alternative<std::vector<Json>>(counted));
  // The two groups are red and blue.
  EXPECT_EQ(std::get<std::vector<Json>>(counted).size(), 2u);
}

}  // namespace
