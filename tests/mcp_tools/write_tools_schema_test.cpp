// Every reply of the vault-writing tools against the output schema its tool
// declares in the catalogue, after the dispatcher's path step: successes
// must validate, tool errors carry the error shape, refused arguments are
// JSON-RPC errors without a result.
#include "mcp_server/replies.hpp"
#include "mcp_tools/tool_catalogue.hpp"
#include "schema_check.hpp"
#include "write_tools_fixture.hpp"

namespace {

using namespace write_tools_test;

// Plays a fixed list of tool calls against one vault and holds each reply to one of three shapes:
// a result that fits the tool's schema, a result flagged as an error, or a JSON-RPC error. Entries
// run from top to bottom, so files written by earlier ones decide what later ones meet. The schema
// is applied to the reply as the path step leaves it.
enum class Outcome { Success, ToolError, RpcError };

// The name and the handler must belong to the same tool: the handler produces the reply, while the
// name alone picks the path step and the schema.
struct Call {
  std::string tool;
  Handler handler;
  Json arguments;
  Outcome outcome;
};

TEST_F(WriteTools, RepliesMatchTheDeclaredOutputSchemas) {
  // Put on disk without a tool, so that reindex_file gets a file no earlier entry has written.
  test_support::write_file(vault() / "on-disk.md", "already here");
  // Going through std::vector keeps both rows arrays of strings, with no braced list left for the
  // Json type to interpret. The second row is one cell short, so the successful create_data_file
  // entries cover uneven rows too.
  const Json grid = Json(std::vector<std::vector<std::string>>{{"a", "b"}, {"1"}});
  // The order matters: notes/a.md is created, replaced with overwrite set, then refused without it
  // because the file exists. Its deletion comes after the update, append and provenance entries
  // that need it. Ingesting s.json twice succeeds, whereas a second t.csv is refused.
  const std::vector<Call> calls = {
      {"create_document",
       mcp_tools::tool_create_document,
       {{"filename", "notes/a.md"}, {"content", "one"}},
       Outcome::Success},
      {"create_document",
       mcp_tools::tool_create_document,
       {{"filename", "notes/a.md"}, {"content", "two"}, {"overwrite", true}, {"provenance", "derived"}},
       Outcome::Success},
      {"create_document",
       mcp_tools::tool_create_document,
       {{"filename", "notes/a.md"}, {"content", "x"}},
       Outcome::RpcError},
      {"create_document", mcp_tools::tool_create_document, {{"filename", "x.md"}}, Outcome::RpcError},
      {"update_document",
       mcp_tools::tool_update_document,
       {{"filename", "notes/a.md"}, {"content", "three"}},
       Outcome::Success},
      {"append_document",
       mcp_tools::tool_append_document,
       {{"filename", "notes/a.md"}, {"content", "four"}},
       Outcome::Success},
      {"append_document",
       mcp_tools::tool_append_document,
       {{"filename", "none.md"}, {"content", "x"}},
       Outcome::RpcError},
      {"create_data_file",
       mcp_tools::tool_create_data_file,
       {{"filename", "t.csv"}, {"format", "csv"}, {"data", grid}},
       Outcome::Success},
      {"create_data_file",
       mcp_tools::tool_create_data_file,
       {{"filename", "t.json"}, {"format", "json"}, {"data", grid}},
       Outcome::Success},
      {"create_data_file",
       mcp_tools::tool_create_data_file,
       {{"filename", "t.xlsx"}, {"format", "XLSX"}, {"data", grid}},
       Outcome::Success},
      {"create_data_file",
       mcp_tools::tool_create_data_file,
       {{"filename", "t.csv"}, {"format", "csv"}, {"data", grid}},
       Outcome::RpcError},
      {"ingest_structured_data",
       mcp_tools::tool_ingest_structured_data,
       {{"filename", "s.json"}, {"data", {{"k", "v"}}}},
       Outcome::Success},
      {"ingest_structured_data",
       mcp_tools::tool_ingest_structured_data,
       {{"filename", "s.json"}, {"data", 1}},
       Outcome::Success},
      {"ingest_structured_data",
       mcp_tools::tool_ingest_structured_data,
       {{"filename", "/s.json"}, {"data", 1}},
       Outcome::RpcError},
      {"reindex_file", mcp_tools::tool_reindex_file, {{"filename", "on-disk.md"}}, Outcome::Success},
      {"reindex_file", mcp_tools::tool_reindex_file, {{"filename", "absent.md"}}, Outcome::ToolError},
      {"set_document_provenance",
       mcp_tools::tool_set_document_provenance,
       {{"filename", "notes/a.md"}, {"provenance", "source"}},
       Outcome::Success},
      {"set_document_provenance",
       mcp_tools::tool_set_document_provenance,
       {{"filename", "absent.md"}, {"provenance", "source"}},
       Outcome::ToolError},
      {"delete_document", mcp_tools::tool_delete_document, {{"filename", "notes/a.md"}}, Outcome::Success},
      {"delete_document",
       mcp_tools::tool_delete_document,
       {{"filename", "s.json"}, {"remove_from_disk", true}},
       Outcome::Success},
      {"delete_document", mcp_tools::tool_delete_document, {{"filename", "absent.md"}}, Outcome::ToolError},
  };

  std::map<std::string, Json> schemas;
  for (const auto& tool : mcp_tools::parse_tools_list()) schemas[tool["name"]] = tool["outputSchema"];

  for (const auto& c : calls) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    // operator[] on the map would add a null schema for an unknown name, so the name is checked
    // before the lookup further down.
    ASSERT_TRUE(schemas.count(c.tool));
    Json reply = mcp_server::canonicalize_tool_reply_paths(c.tool, call(c.handler, c.arguments));
    EXPECT_EQ(reply["id"], 7);
    switch (c.outcome) {
      case Outcome::RpcError:
        EXPECT_FALSE(reply.contains("result")) << reply.dump();
        EXPECT_TRUE(reply["error"]["code"].is_number_integer());
        // With no error object, operator[] yields null here and the check fails instead of
        // throwing.
        break;
      case Outcome::ToolError:
        ASSERT_TRUE(reply.contains("result")) << reply.dump();
        EXPECT_EQ(reply["result"]["isError"], true);
        // The comparison is exact: an additional field in a tool error fails it.
        EXPECT_EQ(keys(structured(reply)), (std::vector<std::string>{"status", "error"}));
        EXPECT_EQ(structured(reply)["status"], "error");
        break;
      case Outcome::Success: {
        ASSERT_TRUE(reply.contains("result")) << reply.dump();
        // A success leaves the key out altogether; even isError: false would fail.
        EXPECT_FALSE(reply["result"].contains("isError")) << reply.dump();
        auto problems = schema_check::validate(schemas[c.tool], structured(reply));
        EXPECT_TRUE(problems.empty()) << schema_check::describe(problems) << "\n" << structured(reply).dump();
        break;
      }
    }
  }
}

}  // namespace
