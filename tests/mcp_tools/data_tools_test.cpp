// create_data_file and ingest_structured_data.
#include <fmt/format.h>

#include "write_tools_fixture.hpp"

namespace {

using namespace write_tools_test;
using mcp_tools::tool_create_data_file;
using mcp_tools::tool_ingest_structured_data;
using test_support::read_file;
using test_support::write_file;

// Rows as an array of arrays of strings (braces alone would read pairs of
// texts as object members).
Json grid(const std::vector<std::vector<std::string>>& rows) { return Json(rows); }

TEST_F(WriteTools, DataFileIsWrittenAndLeftToTheWatcher) {
  // The header counts as a row, which gives 3, and the last row has one cell where the others have
  // two. The reported column count is the widest row's 2, and the short row is written as it is,
  // without a padding comma.
  Json reply = call(tool_create_data_file, {{"filename", "tables/people.csv"},
                                            {"format", "CSV"},
                                            {"data", grid({{"name", "city"}, {"Ann", "Oslo"}, {"Bo"}})}});
  ASSERT_FALSE(is_tool_error(reply)) << reply.dump();
  const Json& value = structured(reply);
  // Comparing the dumps and not the objects makes the order of the keys part of the check.
  EXPECT_EQ(value.dump(), Json({{"status", "success"},
                                {"path", (vault() / "tables/people.csv").string()},
                                {"format", "CSV"},
                                {"rows", 3},
                                {"columns", 2},
                                {"note", "File will be indexed automatically by vault watcher"}})
                              .dump());
  EXPECT_EQ(text(reply), value.dump(2));
  EXPECT_EQ(read_file(vault() / "tables/people.csv"), "name,city\nAnn,Oslo\nBo\n");
  // The tool itself stores no chunks; the reply's note leaves indexing to the watcher.
  EXPECT_TRUE(chunks_of(vault() / "tables/people.csv").empty());

  // at(0) throws when nothing was logged, which fails the test. The log line gives the number of
  // rows and not their cells.
  auto log = events->named("mcp-agent-log").at(0);
  EXPECT_EQ(log["arguments"], "filename='tables/people.csv', format='CSV', rows=3");
  EXPECT_EQ(log["message"], "Agent created CSV file 'tables/people.csv'");
  EXPECT_EQ(log["response"], "Success: Data file created and will be auto-indexed");
  auto changed = events->named("vault-data-changed").at(0);
  // Only "files" changes here, whereas ingest_structured_data also names "graph".
  EXPECT_EQ(changed["areas"], Json::array({"files"}));
  EXPECT_EQ(changed["summary"], "Agent created CSV file 'tables/people.csv'");
}

TEST_F(WriteTools, DataFileArgumentsAndWriterRefusals) {
  // Occupies the name used by the last case; its content is compared again at the end.
  write_file(vault() / "taken.csv", "old\n");
  struct Case {
    Json arguments;
    // -32602 stands for arguments refused before any work, -32000 for a failure reported by the
    // writer. Only the second kind leaves an agent log line, which is what logged says.
    int code;
    std::string message;
    bool logged;
  };
  for (const auto& c : std::vector<Case>{
           {{{"format", "csv"}, {"data", grid({{"a"}})}}, -32602, "Missing 'filename' or 'format' parameter", false},
           {{{"filename", "a.csv"}, {"format", 1}, {"data", grid({{"a"}})}},
            -32602,
            "'format' must be one of: xlsx, csv, json (got 1)",
            false},
           {{{"filename", "a.csv"}, {"format", "csv"}},
            -32602,
            "Missing 'data' parameter: rows of cells, each row an array of strings",
            false},
           {{{"filename", "a.csv"}, {"format", "csv"}, {"data", Json::object({{"k", "v"}})}},
            -32602,
            "'data' must be an array of arrays (got {\"k\":\"v\"})",
            false},
           {{{"filename", "a.csv"}, {"format", "csv"}, {"data", Json::array({"row"})}},
            -32602,
            "'data[0]' must be an array of strings (got \"row\")",
            false},
           {{{"filename", "a.csv"}, {"format", "csv"}, {"data", Json::array({Json::array({"a", 1})})}},
            -32602,
            "'data[0][1]' must be a string (got 1)",
            false},
           {{{"filename", "a.csv"}, {"format", "csv"}, {"data", Json::array()}},
            -32000,
            "Failed to create data file: Document extraction failed for a.csv: Data cannot be empty",
            true},
           {{{"filename", "taken.csv"}, {"format", "csv"}, {"data", grid({{"a"}})}},
            -32000,
            "Failed to create data file: Document extraction failed for taken.csv: File already exists: taken.csv",
            true},
       }) {
    // The log count below is per case, so lines from the previous one have to go.
    events->clear();
    // The table mixes refusals by declared type with the tool's own, so it takes the route through
    // the door and not the direct call used by the other tests in this file.
    expect_rpc_error(call_through_door(tool_create_data_file, c.arguments), c.code, c.message);
    auto logs = events->named("mcp-agent-log");
    // Has to stop the test on a mismatch, because logs[0] is read next.
    ASSERT_EQ(logs.size(), c.logged ? 1u : 0u) << c.message;
    if (c.logged) {
      // Reading "filename" is possible only under this condition: the first case has none, and it
      // is not logged.
      EXPECT_EQ(logs[0]["message"],
                fmt::format("Failed to create data file '{}'", c.arguments["filename"].get<std::string>()));
      // The log drops the reply's opening words, so the empty table gives "Error: Document
      // extraction failed for a.csv: Data cannot be empty".
      EXPECT_EQ(logs[0]["response"], "Error: " + c.message.substr(std::string("Failed to create data file: ").size()));
    }
    EXPECT_TRUE(events->named("vault-data-changed").empty());
  }
  // The refused overwrite left the old content, and none of the failed a.csv cases left a file
  // behind.
  EXPECT_EQ(read_file(vault() / "taken.csv"), "old\n");
  EXPECT_FALSE(fs::exists(vault() / "a.csv"));
}

TEST_F(WriteTools, StructuredDataIsWrittenIndexedAndSetAsideOnReplace) {
  Json data = Json::object({{"name", "Ann"}, {"tags", Json::array({"a", "b"})}});
  Json reply = call(tool_ingest_structured_data, {{"filename", "contacts.json"}, {"data", data}});
  ASSERT_FALSE(is_tool_error(reply)) << reply.dump();
  const std::string path = (vault() / "contacts.json").string();
  // The file holds exactly the two-space dump, with no newline at its end.
  EXPECT_EQ(read_file(path), data.dump(2));
  const auto chunks = chunks_of(path);
  // The number of chunks is taken from storage and used as the expected value below, so how the
  // text is split may change freely. Without this check, zero on both sides would pass.
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(structured(reply).dump(), Json({{"status", "success"},
                                            {"path", path},
                                            {"filename", "contacts.json"},
                                            {"chunks_indexed", chunks.size()},
                                            {"backup_path", nullptr}})
                                          .dump());
  EXPECT_EQ(text(reply), fmt::format("Successfully indexed structured JSON data 'contacts.json' inside vault ({} "
                                     "database chunks generated).",
                                     chunks.size()));
  EXPECT_EQ(events->named("mcp-agent-log").at(0)["response"],
            fmt::format("Success: Indexed JSON into {} chunks", chunks.size()));
  EXPECT_EQ(events->named("vault-data-changed").at(0)["areas"], Json::array({"files", "graph"}));

  // false is a value like any other and must not be taken for a missing argument. It also makes
  // the new content easy to tell from the old.
  reply = call(tool_ingest_structured_data, {{"filename", "contacts.json"}, {"data", false}});
  ASSERT_FALSE(is_tool_error(reply)) << reply.dump();
  const std::string backup = structured(reply)["backup_path"];
  // The backup has the first version byte for byte, and the path itself now has the second.
  EXPECT_EQ(read_file(backup), data.dump(2));
  EXPECT_EQ(read_file(path), "false");
  EXPECT_TRUE(text(reply).ends_with(" The previous version was kept as '" + backup + "'.")) << text(reply);
}

TEST_F(WriteTools, StructuredDataRefusesNamesOutsideTheVault) {
  fs::create_directories(outside());
  // The link lies inside the vault by name but leads out of it, so "linked/x.json" is caught only
  // by a check that follows links. Comparing path texts would accept it.
  fs::create_directory_symlink(outside(), vault() / "linked");
  const std::string invalid =
      "Invalid 'filename': it must be a path inside the vault (no absolute paths, drive letters or '..')";
  // "a/../../x.json" goes one level down and two up, which ends above the vault although it starts
  // with an ordinary folder.
  for (const char* name : {"../x.json", "a/../../x.json", "/tmp/x.json", "C:x.json", "linked/x.json"})
    expect_rpc_error(call(tool_ingest_structured_data, {{"filename", name}, {"data", Json::object({{"k", 1}})}}),
                     -32602, invalid);
  EXPECT_TRUE(fs::is_empty(outside()));
  // An absent value, a null and an empty filename all count as missing and share one message.
  for (const Json& arguments : {Json{{"filename", "x.json"}}, Json{{"filename", "x.json"}, {"data", nullptr}},
                                Json{{"filename", ""}, {"data", 1}}})
    expect_rpc_error(call(tool_ingest_structured_data, arguments), -32602, "Missing 'filename' or 'data' parameter");

  // 0 passes the argument check, and the call then fails at the write because the folder is not
  // there and is not created. That is why the code changes from -32602 to -32000.
  Json reply = call(tool_ingest_structured_data, {{"filename", "no/such/folder.json"}, {"data", 0}});
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_EQ(reply["error"]["code"], -32000);
  EXPECT_TRUE(
      reply["error"]["message"].get<std::string>().starts_with("Failed to write JSON structured data to disk: "));
  // Covers the whole test: neither the refusals nor the failed write are logged, unlike a failed
  // create_data_file.
  EXPECT_TRUE(events->named("mcp-agent-log").empty());
}

}  // namespace
