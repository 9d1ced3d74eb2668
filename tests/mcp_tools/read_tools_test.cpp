// The search, index and reading tools called through the installed tool
// table on a real vault, with valid and invalid arguments; every reply is
// checked against the tool's declared output schema.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "db/search_trace.hpp"
#include "db/vault_files.hpp"
#include "tool_vault_fixture.hpp"

namespace {

using common::Json;

// Calls the reading tools on a small vault and checks each reply in two steps, first the rules
// shared by the calls and then what the single case is about. The tests pass tables of cases to
// run(), which makes the call, tells a JSON-RPC refusal from a tool's own result and hands the
// structured payload and the text to the case's check. Expected counts, orders and chunk positions
// rest on the files added in SetUp. Checks may read the agent log through last_log(), because
// run() clears the events before a call and runs the check after it. A derived fixture repeats the
// calls on a file that is no database.
enum class Outcome { Result, ToolError, RpcError };

struct Case {
  const char* tool;
  // Just a pointer is kept. Some cases build their arguments from a chunk id and pass c_str() of a
  // temporary string, which lives until the end of the whole run({...}) expression. Such a table
  // must go straight into run(); stored in a variable first, it would hold dangling pointers.
  const char* args;
  // Result and ToolError both arrive under "result" and differ by "isError"; RpcError arrives
  // under "error". An answer such as not_found or sheet_required counts as a Result, since the
  // tool did its work.
  Outcome outcome;
  // What this case shows beyond the common checks; may be empty.
  std::function<void(const Json& structured, const std::string& text)> check;
  // Compared in full with the error's message, so a case with RpcError has to set it. Such a case
  // has no use for a check, as run() goes on to the next case before calling it.
  const char* rpc_message = "";
};

// GoogleTest builds a new fixture for each TEST_F, but the cases of one run() share its vault, so
// a case that changed the vault would change what the later ones see.
class ReadTools : public tool_test::ToolVault {
 protected:
  // Adds nine files, and the listing and duplicate-report cases expect exactly that 9. A file
  // added here changes those counts, the "3-4 of 9" page and the last page at offset 8.
  void SetUp() override {
    ToolVault::SetUp();
    // Three chunks give the paging cases room: offset 1 with limit 2 reaches the last one, and
    // offset 3 is the first position past the end.
    add_file("notes/alpha.md", {{"alpha project kickoff meeting", 0}, {"alpha budget review", 1},
                                {"alpha launch retrospective", 2}});
    add_file("notes/beta.md", {{"beta roadmap", 3}, {"beta hiring plan", 4}});
    // The name looks like a résumé, and the file is not marked derived, so it shows the "likely
    // generated" guess apart from the derived flag.
    add_file("cv/jane_resume.md", {{"jane resume experience", 5}});
    add_file("out/summary.md", {{"summary of the alpha work", 6}});
    // Gives the vault one file with provenance "derived". Its text contains "alpha" too, which is
    // why the search cases ask for at least 3 matches and not for an exact number.
    mark_derived("out/summary.md");
    // Chunks at the edges of the outline's cut at 120 bytes: 120 letters fit, 121 do not, and 61
    // two-byte characters make 122 bytes, so they are cut although they are far fewer than 120
    // characters. The last chunk has blanks outside and inside, to show which of them are removed.
    add_file("edges/long.md", {{std::string(120, 'a'), 7}, {std::string(121, 'b'), 8},
                               {[] { std::string s; for (int n = 0; n < 61; ++n) s += "\u00e9"; return s; }(), 9},
                               {"  padded  words\there  ", 10}});
    // The amounts 10, 20, 5 are in neither rising nor falling order, so a sorted reply can be told
    // from one that kept the order of the rows.
    add_sheets("data/sales.csv", {{"Sheet1", {"region", "amount"}, {{"north", 10}, {"south", 20}, {"east", 5}}}});
    // Two sheets make a call without 'sheet' ambiguous. Summary is added before Data, while the
    // reply is expected to list Data first.
    add_sheets("data/book.xlsx", {{"Summary", {"a"}, {{1}}}, {"Data", {"a"}, {{2}}}});
    // The same file name in two folders, so that "report.csv" alone matches more than one file.
    add_sheets("2023/report.csv", {{"Sheet1", {"a"}, {{1}}}});
    add_sheets("2024/report.csv", {{"Sheet1", {"a"}, {{1}}}});
  }

  // Takes the cases in order on the same vault. A failed EXPECT lets the loop go on, but a failed
  // ASSERT leaves this function, and the cases after it are not run.
  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // The cases share the same assertion lines, so the trace with tool and arguments is what
      // tells which case failed.
      SCOPED_TRACE(fmt::format("{} {}", c.tool, c.args));
      // Without this the log of the previous case would still be there, and the check for exactly
      // one log would fail from the second logged call on.
      events_->clear();
      const Json reply = call(c.tool, Json::parse(c.args));
      std::vector<std::string> keys;
      for (const auto& [key, value] : reply.items()) keys.push_back(key);
      const bool rpc_error = c.outcome == Outcome::RpcError;
      // Compares the member names as a list, so their order counts too: "id" comes last, and a
      // reply holding both "result" and "error" fails.
      EXPECT_EQ(keys, (std::vector<std::string>{"jsonrpc", rpc_error ? "error" : "result", "id"}));
      EXPECT_EQ(reply["id"], 7);
      if (rpc_error) {
        EXPECT_EQ(reply["error"], (Json{{"code", -32602}, {"message", c.rpc_message}}));
        EXPECT_TRUE(events_->named("mcp-agent-log").empty()) << "a refused call is not logged";
        continue;
      }
      const auto problems = reply_problems(c.tool, reply);
      EXPECT_TRUE(problems.empty()) << schema_check::describe(problems) << reply.dump();
      // A success must leave "isError" out altogether; "isError": false would fail here as well.
      EXPECT_EQ(reply["result"].contains("isError"), c.outcome == Outcome::ToolError) << reply.dump();
      const auto logs = events_->named("mcp-agent-log");
      // Stops before logs[0] is read from an empty vector. It also holds for tool errors: a call
      // that reached its tool is logged once, whether it worked or not.
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0]["tool"], c.tool);
      EXPECT_EQ(logs[0]["agent"], "test-agent");
      // Runs last, when the reply has passed the shared checks on its form and its log is still
      // recorded. An ASSERT inside a check leaves just that check, not run().
      if (c.check) c.check(reply["result"]["structuredContent"], reply["result"]["content"][0]["text"]);
    }
  }

  // Gives "" both when nothing was logged and when the log has no such key, so a check that
  // expects some text fails with a readable difference instead of reading past the end.
  std::string last_log(const char* key) {
    auto logs = events_->named("mcp-agent-log");
    return logs.empty() ? "" : logs.back().value(key, "");
  }
};

TEST_F(ReadTools, SearchMemoryArgumentsPagingAndReplyForms) {
  const std::string alpha0 = chunk_id("notes/alpha.md", 0);
  // Makes a check for one limit value. The inner lambda copies the number, because it runs long
  // after this call has returned and a reference to the parameter would dangle. Used for the upper
  // end, 50, which is kept as given, and for null, which gives the default of 10.
  const auto limit_is = [](std::uint64_t limit) {
    return [limit](const Json& s, const std::string&) { EXPECT_EQ(s["limit"], limit); };
  };
  run({
      {"search_memory", R"({"query": "alpha", "mode": "semantic"})", Outcome::Result,
       [&](const Json& s, const std::string& text) {
         EXPECT_EQ(s["mode"], "semantic");
         // Must stop the check when there are no hits, since the next line reads the first one.
         ASSERT_FALSE(s["results"].empty());
         const Json& best = s["results"][0];
         EXPECT_EQ(best["chunk_id"], alpha0);
         // Matches are counted from 1 and chunks from 0, so the best hit is match 1 and, as the
         // first chunk of its file, chunk_index 0.
         EXPECT_EQ(best["match_number"], 1);
         EXPECT_EQ(best["chunk_index"], 0);
         EXPECT_EQ(best["chunks_in_file"], 3);
         // Compared with a tolerance, since the similarity is the result of floating-point
         // arithmetic and need not be exactly 1.
         EXPECT_NEAR(best["vector_similarity"].get<double>(), 1.0, 1e-6);
         EXPECT_EQ(best["content_snippet"], "alpha project kickoff meeting");
         EXPECT_EQ(best["source"], path("notes/alpha.md"));
         // The date comes from the file on disk, so the expected value is read from there as well
         // and not written out.
         EXPECT_EQ(best["last_modified"], db::file_mtime_and_size(path("notes/alpha.md")).first);
         // Without 'response_format' the reply is in json form, where the text parses back to the
         // structured payload.
         EXPECT_EQ(Json::parse(text), s) << "json form: the text is the payload";
       }},
      {"search_memory", R"({"query": "alpha", "limit": 0})", Outcome::Result,
       [](const Json& s, const std::string&) {
         // Zero is accepted and raised to 1, not refused and not taken as "no limit". The total is
         // still that of the whole search: one result is returned while at least three match.
         EXPECT_EQ(s["limit"], 1);
         EXPECT_EQ(s["results"].size(), 1u);
         EXPECT_GE(s["total_matches"].get<int>(), 3);
       }},
      {"search_memory", R"({"query": "alpha", "limit": 50})", Outcome::Result, limit_is(50)},
      {"search_memory", R"({"query": "alpha", "limit": 51})", Outcome::RpcError, nullptr,
       "'limit' must be a whole number from 0 to 50 (got 51)"},
      {"search_memory", R"({"query": "alpha", "limit": null})", Outcome::Result, limit_is(10)},
      {"search_memory", R"({"query": "alpha", "offset": 1, "limit": 2})", Outcome::Result,
       [](const Json& s, const std::string&) {
         ASSERT_EQ(s["results"].size(), 2u);
         // The number goes on counting across pages: offset 1 plus position 1 in the page plus 1
         // gives 3.
         EXPECT_EQ(s["results"][1]["match_number"], 3);
         // The page shown is dated, whatever its offset.
         for (const Json& r : s["results"])
           EXPECT_EQ(r["last_modified"], db::file_mtime_and_size(r["source"].get<std::string>()).first);
       }},
      // A date filter tests the files' dates (made today), not the rows'
      // (2026-01-02), so every hit is dated first.
      {"search_memory", R"({"query": "alpha", "mode": "keyword", "date_from": "2026-01-03"})", Outcome::Result,
       [](const Json& s, const std::string&) { EXPECT_GE(s["total_matches"].get<int>(), 3); }},
      {"search_memory", R"({"query": "alpha", "mode": " Semantic "})", Outcome::Result,
       [](const Json& s, const std::string&) { EXPECT_EQ(s["mode"], "semantic"); }},
      {"search_memory", R"({"query": "alpha", "mode": null, "document_type": " TEXT "})", Outcome::Result,
       [](const Json& s, const std::string&) {
         // A null mode counts as one left out and gives the default, hybrid. " TEXT " is trimmed
         // and lowercased before it is reported, and filters that were not given are listed as
         // null instead of being dropped.
         EXPECT_EQ(s["mode"], "hybrid");
         EXPECT_EQ(s["filters"], Json::parse(R"({"document_type": "text", "source_file": null, "date_from": null,
             "date_to": null, "include_derived": false, "provenance": null})"));
       }},
      {"search_memory", R"({"query": "alpha", "mode": "keyword", "response_format": "TEXT"})", Outcome::Result,
       [](const Json& s, const std::string& text) {
         // "TEXT" in capitals selects the text form. The end of the range is left open here, as it
         // depends on how many hits the keyword search returns.
         EXPECT_TRUE(text.starts_with("Search results for 'alpha': showing 1\u2013")) << text;
         EXPECT_NE(text.find("[Match #1 of "), std::string::npos);
         EXPECT_NE(text.find("\nChunk ID: "), std::string::npos);
         // The response format changes the text alone; the structured results are still filled in.
         EXPECT_FALSE(s["results"].empty());
       }},
      // A format it does not know, or an argument it does not take, is refused.
      {"search_memory", R"({"query": "alpha", "response_format": "xml"})", Outcome::RpcError, nullptr,
       "'response_format' must be one of: json, text (got \"xml\")"},
      {"search_memory", R"({"query": "alpha", "format": "text"})", Outcome::RpcError, nullptr,
       "'format' is not an argument of search_memory; its arguments are: query, limit, offset, document_type, "
       "source_file, date_from, date_to, include_derived, provenance, mode, response_format"},
      {"search_memory", R"({"query": "alpha", "mode": "semantic", "response_format": "text"})",
       Outcome::Result,
       [&](const Json&, const std::string& text) {
         EXPECT_NE(text.find("[Match #1 of "), std::string::npos) << text;
         // The text counts chunks from 1, so chunk_index 0 reads "chunk 1 of 3", and it rounds the
         // similarity to three decimals. The lines are compared as one block, which fixes their
         // order too.
         EXPECT_NE(text.find("\nVector similarity: 1.000\nPosition: chunk 1 of 3 in this file\nChunk ID: " + alpha0 +
                             "\nTitle: alpha.md\nType: text\n"),
                   std::string::npos)
             << text;
         EXPECT_NE(text.find("Content:\n\"alpha project kickoff meeting\"\n"), std::string::npos);
       }},
      {"search_memory", R"({"query": "alpha"})", Outcome::Result,
       [](const Json& s, const std::string& text) { EXPECT_EQ(Json::parse(text), s); }},
      {"search_memory", R"({"query": "alpha", "mode": "keyword", "offset": 100, "response_format": "text"})",
       Outcome::Result,
       [this](const Json& s, const std::string& text) {
         EXPECT_TRUE(s["results"].empty());
         // The total is taken from the reply and used in the two expected texts below, so the case
         // checks that they agree and needs no fixed number of hits.
         const auto total = s["total_matches"].get<int>();
         EXPECT_GT(total, 0);
         // The range is offset + 1 to offset + shown: with offset 100 and no hits on the page that
         // is 101 to 100. A page past the end keeps its heading and total, unlike a search without
         // matches.
         EXPECT_EQ(text, fmt::format("Search results for 'alpha': showing 101\u2013100 of {} total matches\n\n", total));
         EXPECT_EQ(last_log("response"), fmt::format("Returned: 0 of {} matching chunks (offset 100, limit 10)", total));
       }},
      {"search_memory", R"({"query": "zzqqxx", "mode": "keyword", "response_format": "text"})", Outcome::Result,
       [this](const Json& s, const std::string& text) {
         EXPECT_EQ(s["total_matches"], 0);
         EXPECT_TRUE(s["results"].empty());
         // A search that matches nothing gets a sentence of its own instead of a heading with an
         // empty range, and its log line names neither offset nor limit.
         EXPECT_EQ(text, "No matching document chunks found.");
         EXPECT_EQ(last_log("response"), "Returned: 0 matching chunks");
         EXPECT_EQ(last_log("message"), "Agent searched memory for: 'zzqqxx'");
       }},
      {"search_memory", R"({"query": "   "})", Outcome::Result, nullptr},
      {"search_memory", R"({})", Outcome::RpcError, nullptr, "Missing 'query' parameter"},
      {"search_memory", R"({"query": ""})", Outcome::RpcError, nullptr, "Missing 'query' parameter"},
      // Of several wrong values, the first the tool declares is named.
      {"search_memory", R"({"query": 5, "mode": "fuzzy"})", Outcome::RpcError, nullptr,
       "'query' must be a string of at most 4000 characters (got 5)"},
      {"search_memory", R"({"query": "alpha", "mode": "fuzzy"})", Outcome::RpcError, nullptr,
       "'mode' must be one of: hybrid, keyword, semantic (got \"fuzzy\")"},
      {"search_memory", R"({"query": "alpha", "mode": 3})", Outcome::RpcError, nullptr,
       "'mode' must be one of: hybrid, keyword, semantic (got 3)"},
  });
}

// A guessed value that would filter everything away, or nothing, without a
// word is refused with what is accepted instead.
TEST_F(ReadTools, SearchMemoryRefusesValuesItDoesNotKnow) {
  const std::string types =
      "pdf, presentation, spreadsheet, document, text, email, resume, transcript, rich_text, source_code, unknown";
  // Dates are checked against the calendar and not just by form: 2026-02-30 looks like YYYY-MM-DD
  // but is no day. Refused values are quoted as JSON, so "ten" keeps its quotes and 2.5 has none.
  // The last case is the counterpart that must pass: capitals in "PDF" and "Source", one date with
  // a time and one without.
  run({
      {"search_memory", R"({"query": "alpha", "document_type": "word"})", Outcome::RpcError, nullptr,
       "'document_type' must be one of: pdf, presentation, spreadsheet, document, text, email, resume, transcript, "
       "rich_text, source_code, unknown (got \"word\")"},
      {"search_memory", R"({"query": "alpha", "document_type": 7})", Outcome::RpcError, nullptr,
       "'document_type' must be one of: pdf, presentation, spreadsheet, document, text, email, resume, transcript, "
       "rich_text, source_code, unknown (got 7)"},
      {"search_memory", R"({"query": "alpha", "provenance": "generated"})", Outcome::RpcError, nullptr,
       "'provenance' must be one of: source, derived (got \"generated\")"},
      {"search_memory", R"({"query": "alpha", "date_from": "yesterday"})", Outcome::RpcError, nullptr,
       "'date_from' must be a date as YYYY-MM-DD or an RFC 3339 date and time such as 2026-03-01T09:30:00Z (got "
       "\"yesterday\")"},
      {"search_memory", R"({"query": "alpha", "date_to": "2026-02-30"})", Outcome::RpcError, nullptr,
       "'date_to' must be a date as YYYY-MM-DD or an RFC 3339 date and time such as 2026-03-01T09:30:00Z (got "
       "\"2026-02-30\")"},
      {"search_memory", R"({"query": "alpha", "limit": "ten"})", Outcome::RpcError, nullptr,
       "'limit' must be a whole number from 0 to 50 (got \"ten\")"},
      {"search_memory", R"({"query": "alpha", "limit": 2.5})", Outcome::RpcError, nullptr,
       "'limit' must be a whole number from 0 to 50 (got 2.5)"},
      {"search_memory", R"({"query": "alpha", "offset": -1})", Outcome::RpcError, nullptr,
       "'offset' must be a whole number of 0 or more (got -1)"},
      {"search_memory", R"({"query": "alpha", "document_type": "PDF", "date_from": "2020-01-01T00:00:00Z",
                            "date_to": "2999-12-31", "provenance": "Source"})",
       Outcome::Result, nullptr},
  });
  // Far past what a question needs: refused with the limit, not with the
  // database's complaint about the patterns it would make.
  const Json long_query = Json{{"query", std::string(200000, 'x')}};
  const Json reply = call("search_memory", long_query);
  // The message gives the length and does not quote the value, so the reply stays short however
  // long the query was.
  EXPECT_EQ(reply["error"], (Json{{"code", -32602},
                                  {"message", "'query' is 200000 characters long; at most 4000 characters are accepted"}}));
  (void)types;
}

TEST_F(ReadTools, TableIndexSchemaAndDuplicateTools) {
  // Reduces the rows to their regions in reply order, so one comparison covers both which rows
  // came back and how they are sorted. A row without a region becomes "?" and fails the comparison
  // instead of vanishing from it.
  const auto rows_of = [](const Json& s) {
    std::vector<std::string> regions;
    for (const auto& row : s["rows"]) regions.push_back(row.value("region", "?"));
    return regions;
  };
  // Mistakes that show in the arguments alone, such as an unknown op or a limit above 500, are
  // expected as RPC errors. Those that need the stored table to be noticed, such as a column it
  // does not have, are expected as tool errors.
  run({
      {"get_table_rows", R"({"filename": "sales.csv"})", Outcome::Result,
       [&](const Json& s, const std::string& text) {
         EXPECT_EQ(s["status"], "ok");
         EXPECT_EQ(rows_of(s), (std::vector<std::string>{"north", "south", "east"}));
         // "3 of 3" is rows shown of rows matching. The text goes on with the rows as JSON
         // indented by two spaces, so it is a heading plus data and does not parse as a whole.
         EXPECT_TRUE(text.starts_with("'sales.csv' sheet 'Sheet1' \u2014 3 of 3 matching rows:\n\n[\n  {")) << text;
       }},
      {"get_table_rows", R"({"filename": "sales.csv", "limit": 0})", Outcome::Result,
       [](const Json& s, const std::string&) { EXPECT_EQ(s["rows"].size(), 1u); }},
      {"get_table_rows", R"({"filename": "sales.csv", "limit": 500})", Outcome::Result,
       [](const Json& s, const std::string&) { EXPECT_EQ(s["limit"], 500); }},
      {"get_table_rows", R"({"filename": "sales.csv", "limit": 1000})", Outcome::RpcError, nullptr,
       "'limit' must be a whole number from 0 to 500 (got 1000)"},
      {"get_table_rows", R"({"filename": "sales.csv", "limit": 10.5})", Outcome::RpcError, nullptr,
       "'limit' must be a whole number from 0 to 500 (got 10.5)"},
      {"get_table_rows", R"({"filename": "sales.csv", "limit": "ten"})", Outcome::RpcError, nullptr,
       "'limit' must be a whole number from 0 to 500 (got \"ten\")"},
      // A comparison the query does not know once matched nothing and said "ok".
      {"get_table_rows", R"({"filename": "sales.csv", "filters": [{"column": "region", "op": "like", "value": "s%"}]})",
       Outcome::RpcError, nullptr, "'filters[0].op' must be one of: eq, neq, gt, gte, lt, lte, contains (got \"like\")"},
      {"get_table_rows", R"({"filename": "sales.csv", "sort": {"column": "amount", "direction": "down"}})",
       Outcome::RpcError, nullptr, "'sort.direction' must be one of: asc, desc (got \"down\")"},
      {"get_table_rows", R"({"filename": "sales.csv", "aggregate": {"op": "median", "column": "amount"}})",
       Outcome::RpcError, nullptr, "'aggregate.op' must be one of: sum, avg, min, max, count (got \"median\")"},
      {"get_table_rows", R"({"filename": "sales.csv", "filters": [{"column": "region", "op": "eq"}]})",
       Outcome::RpcError, nullptr,
       "'filters[0]' needs a 'column', an 'op' and a 'value' (got {\"column\":\"region\",\"op\":\"eq\"})"},
      {"get_table_rows", R"({"filename": "sales.csv", "filters": [{"column": "region", "op": "CONTAINS", "value": "th"}]})",
       Outcome::Result,
       [&](const Json& s, const std::string&) {
         // "th" occurs in north and south but not in east. The op is written in capitals here and
         // still taken as contains.
         EXPECT_EQ(rows_of(s), (std::vector<std::string>{"north", "south"}));
       }},
      {"get_table_rows", R"({"filename": "sales.csv", "sort": {"column": "amount", "direction": "desc"}})",
       Outcome::Result,
       [&](const Json& s, const std::string&) {
         // By amount 20, 10, 5; the stored order would give north first.
         EXPECT_EQ(rows_of(s), (std::vector<std::string>{"south", "north", "east"}));
       }},
      {"get_table_rows", R"({"filename": "sales.csv", "sort": {"column": "amount", "direction": "DESC"}})",
       Outcome::Result,
       [&](const Json& s, const std::string&) {
         // The same order as for "desc", so capitals in the direction change nothing.
         EXPECT_EQ(rows_of(s), (std::vector<std::string>{"south", "north", "east"}));
       }},
      {"get_table_rows",
       R"({"filename": "sales.csv", "filters": [{"column": "REGION", "op": "eq", "value": "south"}]})",
       Outcome::Result, [&](const Json& s, const std::string&) { EXPECT_EQ(rows_of(s), (std::vector<std::string>{"south"})); }},
      // An aggregate without its op once came back as plain rows.
      {"get_table_rows", R"({"filename": "sales.csv", "aggregate": {"column": "amount"}})", Outcome::RpcError,
       nullptr, "'aggregate' needs an 'op': one of sum, avg, min, max, count"},
      {"get_table_rows", R"({"filename": "sales.csv", "sort": {"direction": "desc"}})", Outcome::RpcError, nullptr,
       "'sort' needs a 'column' to sort by; 'direction' (asc or desc) is optional"},
      {"get_table_rows", R"({"filename": "sales.csv", "aggregate": {"op": "sum", "column": "region"}})",
       Outcome::ToolError,
       [](const Json& s, const std::string& text) {
         EXPECT_EQ(s["status"], "error");
         // The call is well formed, and the values in the column are what rule the sum out, hence
         // a tool error. The message quotes the first region as its example and names two ways on.
         EXPECT_EQ(text, "Column 'region' holds text (such as 'north'), not numbers; sum needs a numeric column. Use "
                         "count, or group_by this column.");
       }},
      {"get_table_rows", R"({"filename": "sales.csv", "columns": ["region", "nosuch"]})", Outcome::ToolError,
       [](const Json& s, const std::string& text) {
         EXPECT_EQ(s["status"], "error");
         // Names the first unknown column and lists the real ones in the order of the sheet, so
         // the agent can correct its call from the message alone.
         EXPECT_EQ(text, "Unknown column 'nosuch' in columns. Available columns: region, amount");
       }},
      {"get_table_rows", R"({"filename": "sales.csv", "sheet": "NoSheet"})", Outcome::ToolError,
       [](const Json& s, const std::string& text) {
         EXPECT_EQ(s["status"], "error");
         // Compared at its two ends because the part between them names the file; the check leaves
         // that part open.
         EXPECT_TRUE(text.starts_with("No sheet named 'NoSheet' in '")) << text;
         EXPECT_TRUE(text.ends_with("'. Its sheets are: Sheet1")) << text;
       }},
      {"get_table_rows", R"({"filename": "sales.csv", "aggregate": {"op": "sum", "column": "amount"}})",
       Outcome::Result,
       [](const Json& s, const std::string& text) {
         // An aggregate answers under "results", where plain rows come under "rows", and has a
         // heading of its own.
         EXPECT_TRUE(s.contains("results"));
         EXPECT_TRUE(text.starts_with("Aggregate result for 'sales.csv' (sheet 'Sheet1'):\n[")) << text;
       }},
      {"get_table_rows", R"({"filename": "sales.csv", "filters": [{"column": "nope", "op": "eq", "value": 1}]})",
       Outcome::ToolError,
       [](const Json& s, const std::string& text) {
         EXPECT_EQ(s["status"], "error");
         // Here the text and the structured error are the same sentence. The ambiguous file name
         // further down differs: its text carries a prefix that the structured error lacks.
         EXPECT_EQ(text, s["error"]);
       }},
      {"get_table_rows", R"({"filename": "missing.csv"})", Outcome::Result,
       [this](const Json& s, const std::string& text) {
         // A name that matches nothing is an answer and not a failure, so the case expects a
         // Result without "isError".
         EXPECT_EQ(s["status"], "not_found");
         EXPECT_EQ(text, "No ingested file matches 'missing.csv'.");
         EXPECT_EQ(last_log("response"), "Returned: status=not_found");
         // The log writes an argument that was not given as None and a given one as Some("...").
         EXPECT_EQ(last_log("arguments"), "filename='missing.csv', sheet=None");
       }},
      {"get_table_rows", R"({"filename": "alpha.md"})", Outcome::Result,
       [](const Json& s, const std::string& text) {
         // The file is in the index but holds no table, which is told apart from not_found; the
         // text is then just the hint.
         EXPECT_EQ(s["status"], "not_tabular");
         EXPECT_EQ(text, s["hint"]);
       }},
      {"get_table_rows", R"({"filename": "book.xlsx"})", Outcome::Result,
       [](const Json& s, const std::string& text) {
         EXPECT_EQ(s["status"], "sheet_required");
         // The choice is left to the agent: no sheet is picked for it, and the text names the ones
         // it can ask for.
         EXPECT_EQ(text, "'book.xlsx' has multiple sheets \u2014 specify one via 'sheet': Data, Summary");
       }},
      {"get_table_rows", R"({"filename": "book.xlsx", "sheet": "data"})", Outcome::Result,
       [this](const Json& s, const std::string&) {
         EXPECT_EQ(s["status"], "ok");
         // "data" finds the sheet named Data, while the log keeps the spelling the agent used.
         EXPECT_EQ(last_log("arguments"), "filename='book.xlsx', sheet=Some(\"data\")");
       }},
      // An ambiguous name is a storage error, answered as a failed call.
      {"get_table_rows", R"({"filename": "report.csv"})", Outcome::ToolError,
       [](const Json& s, const std::string& text) {
         EXPECT_EQ(s["status"], "error");
         // The structured error shows <path> for each of the two files and has no prefix; the text
         // puts "Failed to query table: " in front.
         EXPECT_EQ(s["error"], "Multiple files match 'report.csv': <path>, <path>");
         EXPECT_TRUE(text.starts_with("Failed to query table: Multiple files match")) << text;
       }},
      {"get_table_rows", R"({"filename": ""})", Outcome::RpcError, nullptr, "Missing 'filename' parameter"},
      {"get_table_rows", R"({"sheet": "x"})", Outcome::RpcError, nullptr, "Missing 'filename' parameter"},

      {"get_index_status", R"({})", Outcome::Result,
       [this](const Json& s, const std::string& text) {
                  // The expected heading is built from the structured status, so the case holds
                  // whatever state the index is in and checks that the two forms agree.
                  EXPECT_TRUE(text.starts_with(fmt::format("Vault Index Status ({})\nWatch roots: ", s["status"].get<std::string>())))
             << text;
         EXPECT_NE(text.find(fmt::format("\nIndexed files: {}\n", s["indexed_files"].get<int>())), std::string::npos) << text;
         EXPECT_TRUE(last_log("response").starts_with("Returned: status=")) << last_log("response");
       }},
      {"get_vault_schema", R"({"ignored": true})", Outcome::RpcError, nullptr,
       "'ignored' is not an argument of get_vault_schema; it takes none"},
      {"get_vault_schema", R"({})", Outcome::Result,
       [this](const Json& s, const std::string& text) {
         // The number of tables is read from the reply, so the case goes on working when the
         // schema grows. The floor of 5 catches an almost empty list.
         const auto count = s["tables"].size();
         EXPECT_GT(count, 5u);
         EXPECT_TRUE(text.starts_with(fmt::format("Vault schema ({} tables): ", count))) << text;
         // The comma after the name shows that it stands in the list of tables and is followed by
         // another one.
         EXPECT_NE(text.find("embeddings, "), std::string::npos);
         EXPECT_EQ(last_log("response"), fmt::format("Returned: {} tables", count));
       }},
      {"find_duplicate_files", R"({})", Outcome::Result,
       [this](const Json& s, const std::string& text) {
         EXPECT_EQ(s["summary"]["indexed_files"], 9);
         // Both numbers follow from SetUp: nine files were added, and they are all still on disk.
         EXPECT_TRUE(text.starts_with("9 indexed file(s), 0 missing on disk. ")) << text;
         EXPECT_EQ(last_log("response"), "Success: " + text);
         // The default budget appears in the log although the call gave none. The cases below take
         // both ends of the range, 0 and 16384, unchanged, and refuse 20000 and the string "512".
         EXPECT_EQ(last_log("arguments"), "hash_budget_mb=1024");
         EXPECT_EQ(last_log("message"), "Agent 'test-agent' asked for the duplicate-file report");
       }},
      {"find_duplicate_files", R"({"hash_budget_mb": 0})", Outcome::Result,
       [this](const Json&, const std::string&) { EXPECT_EQ(last_log("arguments"), "hash_budget_mb=0"); }},
      {"find_duplicate_files", R"({"hash_budget_mb": 16384})", Outcome::Result,
       [this](const Json&, const std::string&) { EXPECT_EQ(last_log("arguments"), "hash_budget_mb=16384"); }},
      {"find_duplicate_files", R"({"hash_budget_mb": 20000})", Outcome::RpcError, nullptr,
       "'hash_budget_mb' must be a whole number from 0 to 16384 (got 20000)"},
      {"find_duplicate_files", R"({"hash_budget_mb": "512"})", Outcome::RpcError, nullptr,
       "'hash_budget_mb' must be a whole number from 0 to 16384 (got \"512\")"},
      {"find_duplicate_files", R"({})", Outcome::Result,
       [this](const Json&, const std::string&) { EXPECT_EQ(last_log("arguments"), "hash_budget_mb=1024"); }},
  });
}

TEST_F(ReadTools, FetchSummarizeAndListDocuments) {
  // The expected texts and log lines use this full path, while the calls pass just "alpha.md" and
  // leave it to the tool to find the file.
  const std::string alpha = path("notes/alpha.md");
  const std::string alpha1 = chunk_id("notes/alpha.md", 1);
  run({
      {"fetch_document", R"({"filename": "alpha.md"})", Outcome::Result,
       [&](const Json& s, const std::string& text) {
         EXPECT_EQ(s["total_chunks"], 3);
         EXPECT_EQ(s["chunks"].size(), 3u);
         EXPECT_EQ(s["provenance"], "source");
         EXPECT_EQ(s["likely_generated"], false);
         // The key is absent, not null, when the call did not ask for a chunk's surroundings.
         EXPECT_FALSE(s.contains("around_chunk"));
         // The heading counts chunks from 1 while the id ends in the index from 0, so chunk 1 has
         // the id ending in #0. The creation time is the stored row's, not the date of the file on
         // disk.
         EXPECT_TRUE(text.starts_with("Document 'alpha.md' \u2014 showing chunks 1\u20133 of 3\n\n[Chunk 1 of 3] ID: "
                                      "notes/alpha.md#0\nSource: " + alpha + "\nCreated: 2026-01-02 03:04:05\nContent:\n"
                                      "\"alpha project kickoff meeting\"\n\n[Chunk 2 of 3]"))
             << text;
         EXPECT_EQ(last_log("response"), "Returned: 3 of 3 chunks (offset 0, limit 10)");
       }},
      {"fetch_document", R"({"filename": "alpha.md", "limit": 0, "offset": 1})", Outcome::Result,
       [](const Json& s, const std::string&) {
         // Offset 1 skips the first chunk, and limit 0 is raised to 1, so the second chunk comes
         // back alone.
         ASSERT_EQ(s["chunks"].size(), 1u);
         EXPECT_EQ(s["chunks"][0]["content"], "alpha budget review");
         EXPECT_EQ(s["limit"], 1);
       }},
      {"fetch_document", R"({"filename": "alpha.md", "limit": 100})", Outcome::Result,
       [](const Json& s, const std::string&) { EXPECT_EQ(s["limit"], 100); }},
      {"fetch_document", R"({"filename": "alpha.md", "limit": 1000})", Outcome::RpcError, nullptr,
       "'limit' must be a whole number from 0 to 100 (got 1000)"},
      {"fetch_document", R"({"filename": "alpha.md", "limit": -3})", Outcome::RpcError, nullptr,
       "'limit' must be a whole number from 0 to 100 (got -3)"},
      {"fetch_document", (R"({"around_chunk": " )" + alpha1 + R"( "})").c_str(), Outcome::Result,
       [&](const Json& s, const std::string& text) {
         // No filename was given, so the file is found through the chunk. The id was sent with a
         // blank on either side, and the reply shows it trimmed.
         EXPECT_EQ(s["filename"], alpha);
         EXPECT_EQ(s["target_index"], 1);
         EXPECT_EQ(s["around_chunk"], alpha1);
         // Just one chunk lies before index 1, so the window starts at 0 and not at a negative
         // position.
         EXPECT_EQ(s["offset"], 0);
         EXPECT_EQ(s["limit"], 4);  // after 2 + index 1 - start 0 + 1
         // The window has room for 4 chunks, but the file ends after 3.
         EXPECT_EQ(s["chunks"].size(), 3u);
         EXPECT_NE(text.find(" (around chunk 2 = " + alpha1 + ", marked below)"), std::string::npos) << text;
         // The structured index is 1 and the text says chunk 2. The mark is checked together with
         // the id, so it must stand on the right chunk.
         EXPECT_NE(text.find("[Chunk 2 of 3] <== requested chunk ID: " + alpha1), std::string::npos) << text;
         // The log shows what was looked up and not what was sent: the full path, the computed
         // offset and limit, and the trimmed id.
         EXPECT_EQ(last_log("arguments"),
                   "filename='" + alpha + "', limit=4, offset=0, around_chunk=Some(\"" + alpha1 + "\")");
       }},
      {"fetch_document", (R"({"filename": "alpha.md", "around_chunk": ")" + alpha1 + R"(", "before": 0, "after": 0})").c_str(),
       Outcome::Result,
       [&](const Json& s, const std::string&) {
         ASSERT_EQ(s["chunks"].size(), 1u);
         EXPECT_EQ(s["chunks"][0]["chunk_id"], alpha1);
         // With nothing before or after, the window starts at index 1, and 0 + 1 - 1 + 1 gives a
         // limit of 1.
         EXPECT_EQ(s["limit"], 1);
         EXPECT_EQ(s["offset"], 1);
       }},
      {"fetch_document", R"({"filename": "summary.md"})", Outcome::Result,
       [](const Json& s, const std::string& text) {
         // Provenance and the guess are separate values: this file is derived but does not look
         // generated, and the résumé in the next case is the other way round. Each has its own
         // NOTE in the text.
         EXPECT_EQ(s["provenance"], "derived");
         EXPECT_EQ(s["likely_generated"], false);
         EXPECT_NE(text.find("\nNOTE: this file is flagged DERIVED"), std::string::npos) << text;
       }},
      {"fetch_document", R"({"filename": "jane_resume.md"})", Outcome::Result,
       [](const Json& s, const std::string& text) {
         EXPECT_EQ(s["provenance"], "source");
         // Nothing marked this file, so its provenance stays "source" and the guess just adds a
         // warning to the text.
         EXPECT_EQ(s["likely_generated"], true);
         EXPECT_NE(text.find("\nNOTE: this file LOOKS GENERATED"), std::string::npos) << text;
       }},
      {"fetch_document", R"({"filename": "nothing.md"})", Outcome::Result,
       [](const Json& s, const std::string& text) {
         // Compared as a whole, so a file that was not found must not carry a provenance or any
         // other extra key.
         EXPECT_EQ(s, Json::parse(R"({"filename": "nothing.md", "total_chunks": 0, "offset": 0, "limit": 10, "chunks": []})"));
         EXPECT_EQ(text, "No document chunks found matching filename 'nothing.md'.");
       }},
      {"fetch_document", R"({"filename": "", "around_chunk": "   "})", Outcome::RpcError, nullptr,
       "Missing 'filename' parameter"},
      {"fetch_document", R"({"filename": 3})", Outcome::RpcError, nullptr, "'filename' must be a string (got 3)"},
      {"fetch_document", R"({"around_chunk": "no-such-chunk"})", Outcome::RpcError, nullptr,
       "Unknown 'around_chunk': no indexed chunk has that chunk_id (pass 'filename' too, or use a chunk_id from a "
       "search result)"},

      {"summarize_document", R"({"filename": "long.md"})", Outcome::Result,
       [](const Json& s, const std::string& text) {
         EXPECT_EQ(s["total_chunks"], 4);
         ASSERT_EQ(s["outline"].size(), 4u);
         // Sixty characters of two bytes each are the 120 bytes that remain of the 122; the cut
         // falls between two characters.
         std::string e60;
         for (int n = 0; n < 60; ++n) e60 += "\u00e9";
         // Exactly 120 bytes, so nothing is cut and no "..." is added.
         EXPECT_EQ(s["outline"][0]["summary"], std::string(120, 'a'));
         EXPECT_EQ(s["outline"][1]["summary"], std::string(120, 'b') + "...");
         EXPECT_EQ(s["outline"][2]["summary"], e60 + "...");
         // Blanks at both ends are removed, while the double space and the tab inside are kept.
         EXPECT_EQ(s["outline"][3]["summary"], "padded  words\there");
         EXPECT_EQ(s["outline"][3]["point_number"], 4);
         // Each of the three long chunks is one word, and the last one has three: padded, words,
         // there.
         EXPECT_EQ(s["total_words"], 6);
         EXPECT_TRUE(text.starts_with("Document Name: long.md\nTotal Chunks: 4\nShowing outline points 1\u20134 of 4\n"
                                      "Total Approximate Words (this page): 6\nSummary Outline:\n  - Key Point #1: \""))
             << text;
         EXPECT_TRUE(text.ends_with("\n  - Key Point #4: \"padded  words\there\"")) << text;
       }},
      {"summarize_document", R"({"filename": "alpha.md", "offset": 1, "limit": 0})", Outcome::Result,
       [this](const Json& s, const std::string&) {
         ASSERT_EQ(s["outline"].size(), 1u);
         // Points are numbered through the whole document, so the first one on a page with offset
         // 1 is number 2.
         EXPECT_EQ(s["outline"][0]["point_number"], 2);
         // The log gives the limit that was used, 1, and not the 0 that was sent.
         EXPECT_EQ(last_log("response"), "Returned: 1 outline points of 3 chunks (offset 1, limit 1)");
       }},
      {"summarize_document", R"({"filename": "alpha.md", "limit": 50})", Outcome::Result,
       [](const Json& s, const std::string&) { EXPECT_EQ(s["limit"], 50); }},
      {"summarize_document", R"({"filename": "alpha.md", "limit": 1000})", Outcome::RpcError, nullptr,
       "'limit' must be a whole number from 0 to 50 (got 1000)"},
      {"summarize_document", R"({"filename": "nothing.md"})", Outcome::Result,
       [](const Json& s, const std::string& text) {
         EXPECT_EQ(s["total_chunks"], 0);
         // An unknown file and a file without chunks get the same sentence, as a normal result.
         EXPECT_EQ(text, "Document 'nothing.md' not found or has no chunks in database.");
       }},
      {"summarize_document", R"({})", Outcome::RpcError, nullptr, "Missing 'filename' parameter"},

      {"list_ingested_files", R"({})", Outcome::Result,
       [](const Json& s, const std::string& text) {
         EXPECT_EQ(s["count"], 9);
         EXPECT_EQ(s["total"], 9);
         EXPECT_EQ(s["limit"], 100);  // a page of its own size, not every file of the vault
         // The nine files fit into the default page of 100, so there is no cursor, and the text
         // has no "Showing" line, which is checked last.
         EXPECT_EQ(s["next_cursor"], nullptr);
         EXPECT_EQ(s["truncated"], false);
         EXPECT_TRUE(text.starts_with("Indexed vault files (9 shown of 9):\n\n[1] ")) << text;
         EXPECT_NE(text.find(" | DERIVED (generated \u2014 not evidence)"), std::string::npos);
         EXPECT_NE(text.find(" | LIKELY GENERATED (looks like a r\u00e9sum\u00e9/cover letter"), std::string::npos);
         EXPECT_EQ(text.find("Showing "), std::string::npos);
       }},
      {"list_ingested_files", R"({"offset": 2, "limit": 2})", Outcome::Result,
       [this](const Json& s, const std::string& text) {
         EXPECT_EQ(s["count"], 2);
         // The next page starts at offset 2 plus the 2 files shown.
         EXPECT_EQ(s["next_offset"], 4);
         // The cursor names the page's last file (the e2e listing test follows it).
         EXPECT_TRUE(s["next_cursor"].get<std::string>().starts_with("files-")) << s.dump();
         // The numbers in brackets start again at 1 on each page, while the last line counts
         // through the whole list: files 3 and 4 of 9.
         EXPECT_NE(text.find("\n\n[1] "), std::string::npos);
         EXPECT_NE(text.find("\n\n[2] "), std::string::npos);
         EXPECT_TRUE(text.ends_with("\n\nShowing 3-4 of 9. Pass offset=4 for the next page.")) << text;
         EXPECT_EQ(last_log("arguments"), "query='', offset=2, limit=2");
         EXPECT_EQ(last_log("response"), "Returned: 2 of 9 indexed files");
       }},
      {"list_ingested_files", R"({"cursor": "page-4", "limit": 2})", Outcome::Result,
       [](const Json& s, const std::string&) {
         // A cursor of the form page-N is still taken and read as offset N. The cursor returned
         // with the page is of the files- form.
         EXPECT_EQ(s["offset"], 4);
         EXPECT_TRUE(s["next_cursor"].get<std::string>().starts_with("files-")) << s.dump();
       }},
      {"list_ingested_files", R"({"cursor": "bogus"})", Outcome::RpcError, nullptr,
       "'cursor' is not a cursor this tool issued (got 'bogus'); pass the next_cursor of the previous reply, or "
       "leave it out for the first page"},
      {"list_ingested_files", R"({"cursor": "files-3x.2f"})", Outcome::RpcError, nullptr,
       "'cursor' is not a cursor this tool issued (got 'files-3x.2f'); pass the next_cursor of the previous reply, or "
       "leave it out for the first page"},
      {"list_ingested_files", R"({"offset": 8, "limit": 2})", Outcome::Result,
       [](const Json& s, const std::string& text) {
         EXPECT_EQ(s["count"], 1);
         // One file is left at offset 8 of 9, so this is the last page although it is not full.
         // The "Showing" line goes with a next page and is left out here, even though the page is
         // not the whole list.
         EXPECT_EQ(s["next_offset"], nullptr);
         EXPECT_EQ(text.find("Showing "), std::string::npos);
       }},
      {"list_ingested_files", R"({"query": "   "})", Outcome::Result,
       [this](const Json& s, const std::string& text) {
         // A query of blanks counts as none: it lists the whole vault, the heading has no
         // "matching" part, and the log shows the query as empty.
         EXPECT_EQ(s["count"], 9);
         EXPECT_TRUE(text.starts_with("Indexed vault files (")) << text;
         EXPECT_EQ(last_log("arguments"), "query='', offset=0, limit=100");
       }},
      {"list_ingested_files", R"({"query": "NOTES alpha"})", Outcome::Result,
       [&](const Json& s, const std::string& text) {
         // Both words must occur, in any case: notes/beta.md has the first but not the second.
         // Stops here on failure, as the next line reads the first file.
         ASSERT_EQ(s["count"], 1);
         EXPECT_EQ(s["files"][0]["path"], alpha);
         EXPECT_EQ(s["files"][0]["chunks_count"], 3);
         EXPECT_TRUE(text.starts_with("Indexed vault files matching 'NOTES alpha' (1 shown of 1):")) << text;
       }},
      {"list_ingested_files", R"({"query": "nomatch"})", Outcome::Result,
       [](const Json& s, const std::string& text) {
         EXPECT_EQ(s["count"], 0);
         // The text names the query, so an empty answer cannot be taken for an empty vault.
         EXPECT_EQ(text, "No indexed files match 'nomatch'.");
       }},
  });
}

// A name that matches several files, a chunk of another file and an
// unreadable database are failures, not empty documents: the agent gets a
// tool error instead of a result that looks like a missing file.
TEST_F(ReadTools, FetchAndSummarizeReportStorageFailuresAsToolErrors) {
  // A chunk that exists in the index but belongs to another file, so the call below fails on the
  // mismatch and not on an unknown id.
  const std::string beta0 = chunk_id("notes/beta.md", 0);
  run({
      {"fetch_document", R"({"filename": "notes/"})", Outcome::ToolError,
       [](const Json& s, const std::string& text) {
         // "notes/" is part of two paths, alpha.md and beta.md, and so names no single file.
         EXPECT_TRUE(text.starts_with("Failed to fetch document: Multiple files match 'notes/'"))
             << text;
         // For this tool the structured error carries the prefix as well, unlike get_table_rows,
         // where the two differ.
         EXPECT_EQ(s["error"], text);
       }},
      {"fetch_document", (R"({"filename": "alpha.md", "around_chunk": ")" + beta0 + R"("})").c_str(), Outcome::ToolError,
       [&](const Json&, const std::string& text) {
         // With both a filename and a chunk given they have to agree; the tool does not quietly
         // switch to the file the chunk belongs to.
         EXPECT_NE(text.find("chunk '" + beta0 + "' is not part of 'alpha.md'"), std::string::npos) << text;
       }},
      {"summarize_document", R"({"filename": "notes/"})", Outcome::ToolError,
       [](const Json&, const std::string& text) {
         EXPECT_TRUE(text.starts_with("Failed to summarize document: Multiple files match"))
             << text;
       }},
  });
}

// Past the last chunk the reply still says how many chunks the file has.
TEST_F(ReadTools, PagingPastTheEndKeepsTheFilesChunkCount) {
  run({
      {"fetch_document", R"({"filename": "alpha.md", "offset": 10})", Outcome::Result,
       [this](const Json& s, const std::string& text) {
         // The whole payload is compared: the total stays 3 with an empty list, which tells this
         // page from a file that was not found, where the total is 0.
         EXPECT_EQ(s, Json::parse(R"({"filename": "alpha.md", "total_chunks": 3, "offset": 10, "limit": 10, "chunks": []})"));
         EXPECT_EQ(text, "Document 'alpha.md' has 3 chunks; offset 10 is past the last one.");
         EXPECT_EQ(last_log("response"), "Returned: 0 of 3 chunks (offset 10, limit 10)");
       }},
      {"summarize_document", R"({"filename": "alpha.md", "offset": 3})", Outcome::Result,
       [](const Json& s, const std::string& text) {
         EXPECT_EQ(s["total_chunks"], 3);
         EXPECT_EQ(s["outline"], Json::array());
         // Chunks have the indexes 0 to 2, so offset 3 is the first one past the end.
         EXPECT_EQ(text, "Document 'alpha.md' has 3 chunks; offset 3 is past the last one.");
       }},
  });
}

// Every storage failure reaches the agent as a failure: a tool error, or for
// the table tool a result whose status is "error".
// Standard output goes to the system journal under a service manager: what
// the agent searched for is not printed there, only the tool and the
// query's length.
TEST_F(ReadTools, SearchTextStaysOffTheConsole) {
  // Takes the handler out of the installed table and calls it directly, so whatever is printed
  // comes from the handler and the search below it.
  auto table = mcp_server::current_tool_table();
  auto handler = table->handlers.find("search_memory");
  ASSERT_NE(handler, table->handlers.end());
  std::string steps;
  // The trace callback holds a reference to the local string, so it has to be removed before this
  // test ends; otherwise a later search would write into a dead object.
  db::set_search_trace([&steps](std::string_view line) { steps.append(line).push_back('\n'); });
  // Capturing starts right before the call and ends right after it, so the test's own messages
  // cannot get into the text that is checked.
  test_support::CaptureStdout out;
  const Json reply = handler->second(state_, "test-agent", "127.0.0.1", Json{{"query", "pelican canary"}}, 7);
  const std::string console = out.finish();
  db::set_search_trace(nullptr);
  // Shows that the search did run; without that, finding no words on the console would prove
  // nothing.
  EXPECT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(console.find("pelican"), std::string::npos) << console;
  EXPECT_EQ(console.find("canary"), std::string::npos) << console;
  // The tool's own line is the dispatcher's, one per call; the handler adds none.
  EXPECT_EQ(console.find("search_memory"), std::string::npos) << console;
  // Nor do the search's steps, which go to the trace without the words.
  EXPECT_EQ(console.find("hybrid_search"), std::string::npos) << console;
  // "pelican canary" is 7 + 1 + 6 = 14 characters and two tokens. The line proves that the trace
  // was active, so the next check on it is not passed by an empty string.
  EXPECT_NE(steps.find("hybrid_search query of 14 characters, 2 token(s)"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("pelican"), std::string::npos) << steps;
}

// Keeps the vault and its files from the base fixture and takes away just the database, so a
// failure can be put down to the storage.
class BrokenDatabase : public ReadTools {
 protected:
  void SetUp() override {
    // Must come first: adding the files needs a working database, and the path is changed after
    // that.
    ReadTools::SetUp();
    state_.db_path = vault_.dir().str("not-a-database");
    // The content must not be empty, because SQLite would open an empty file as a new database and
    // the calls would fail for another reason or not at all.
    test_support::write_file(state_.db_path, std::string(4096, 'x'));
  }
};

TEST_F(BrokenDatabase, StorageFailuresAreReportedAsFailures) {
  // Makes the check shared by most cases below: the text must start with the tool's own words, and
  // the log must start with "Error: ". The returned lambda keeps the pointer it was given, which
  // is fine as long as the callers pass string literals.
  const auto prefix = [this](const char* expected) {
    return [this, expected](const Json&, const std::string& text) {
      EXPECT_TRUE(text.starts_with(expected)) << text;
      EXPECT_TRUE(last_log("response").starts_with("Error: ")) << last_log("response");
    };
  };
  // The arguments are ones that work on the intact vault, so what fails here is the database and
  // not the call.
  run({
      {"search_memory", R"({"query": "alpha"})", Outcome::ToolError, prefix("Database search error: ")},
      {"get_index_status", R"({})", Outcome::ToolError, prefix("Failed to get index status: ")},
      {"get_vault_schema", R"({})", Outcome::ToolError, prefix("Failed to get vault schema: ")},
      {"find_duplicate_files", R"({})", Outcome::ToolError, prefix("Failed to build the duplicate report: ")},
      {"list_ingested_files", R"({})", Outcome::ToolError, prefix("Failed to list ingested files: ")},
      {"fetch_document", R"({"filename": "alpha.md"})", Outcome::ToolError, prefix("Failed to fetch document: ")},
      {"summarize_document", R"({"filename": "alpha.md"})", Outcome::ToolError, prefix("Failed to summarize document: ")},
      {"get_table_rows", R"({"filename": "sales.csv"})", Outcome::ToolError,
       [](const Json& s, const std::string& text) {
         // The table tool's structured reply always has a status to go by, so its case checks that
         // as well as the text.
         EXPECT_EQ(s["status"], "error");
         EXPECT_TRUE(text.starts_with("Failed to query table: ")) << text;
       }},
  });
}

}  // namespace
