// The stored tool catalogue: its order and shape, the schema conventions
// agents rely on, the `tools/list` reply, and the table the dispatcher gets.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_server/tool_table.hpp"
#include "mcp_tools/tool_catalogue.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "schema_check.hpp"
#include "test_support.hpp"

namespace {

using common::Json;

// Compared as a whole vector with the stored names, so a tool that is added, renamed or merely
// moved must change here at the same position. The count of 55 is pinned separately, in the first
// test and again in the installed-table test.
const std::vector<std::string> kOrder = {
    "search_memory", "fetch_profile_summary", "append_daily_log", "create_document", "create_data_file",
    "update_document", "append_document", "query_knowledge_graph", "summarize_document", "list_ingested_files",
    "fetch_document", "get_table_rows", "get_timeline_events", "browse_knowledge_graph", "search_entities",
    "get_entity", "update_profile", "upsert_entity", "add_relationship", "get_index_status", "get_sync_status",
    "get_graph_health", "get_vault_schema", "reindex_file", "set_document_provenance", "get_facts",
    "propose_fact", "verify_document_claims", "propose_facts", "save_job_posting", "get_job_postings",
    "link_document_to_posting", "delete_document", "ingest_structured_data", "batch_upsert_entities",
    "batch_add_relationships", "suggest_entities", "create_task", "update_task", "delete_task",
    "link_outcome_to_task", "get_task_context", "list_tasks", "search_tasks", "update_task_status",
    "delete_entity", "delete_relationship", "merge_entities", "claim_task", "release_task", "post_message",
    "read_messages", "whats_new", "ack_message", "find_duplicate_files"};

// Compared byte for byte with the stored descriptions; the adjacent literals join into one string,
// so the space before each break belongs to the text.
const char* const kPathDescription =
    "Canonical absolute path: forward slashes, lower-case drive letter. Identical to the same file in every "
    "other tool.";

// Linear search by name. The result refers into `tools`, so the caller must keep that array alive
// while it uses the entry; passing a temporary would leave the reference dangling.
const Json& tool_named(const Json& tools, const std::string& name) {
  for (const auto& tool : tools)
    if (tool["name"] == name) return tool;
  // Static so that the reference stays valid after the return. An unknown name gives a null value
  // here, not a failure at this point.
  static const Json none;
  return none;
}

TEST(ToolTable, HoldsTheFiftyFiveToolsInOrderWithTheirFourKeys) {
  const Json tools = mcp_tools::parse_tools_list();
  // ASSERT rather than EXPECT: with a wrong count the comparisons below would only add noise.
  ASSERT_EQ(tools.size(), 55u);
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    names.push_back(tool.value("name", ""));
    std::vector<std::string> keys;
    for (const auto& [key, value] : tool.items()) keys.push_back(key);
    // Checks the order of the keys as well as their presence. "name" comes before "description",
    // which is not alphabetical, so this also relies on the Json type keeping members in document
    // order.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema", "outputSchema"}))
        << tool.value("name", "?");
    EXPECT_TRUE(tool["description"].is_string() && !tool["description"].get<std::string>().empty());
  }
  EXPECT_EQ(names, kOrder);
}

TEST(ToolTable, IsStoredWithTwoSpaceIndentation) {
  const std::string_view text = mcp_tools::tools_list_text();
  // Round trip: parsing the text and writing it again must give the same bytes. Four-space
  // indentation or a missing final newline in the stored text fails, even though the JSON would
  // mean the same.
  EXPECT_EQ(std::string(text), mcp_tools::parse_tools_list().dump(2) + "\n");
}

TEST(ToolTable, SchemasFollowTheCatalogueConventions) {
  const Json tools = mcp_tools::parse_tools_list();
  // Collects the defaults that the two paging branches below do not take, in catalogue order.
  std::vector<std::string> defaults;
  for (const auto& tool : tools) {
    const std::string name = tool["name"];
    for (const char* which : {"inputSchema", "outputSchema"}) {
      const Json& schema = tool[which];
      EXPECT_EQ(schema["type"], "object") << name << " " << which;
      EXPECT_TRUE(schema.contains("properties") && schema["properties"].is_object()) << name << " " << which;
      const auto unknown = schema_check::unknown_keywords(schema);
      EXPECT_TRUE(unknown.empty()) << name << " " << which << "\n" << schema_check::describe(unknown);
      // Every required key is declared.
      for (const auto& key : schema.value("required", Json::array()))
        EXPECT_TRUE(schema["properties"].contains(key.get<std::string>())) << name << " " << key;
    }
    for (const auto& [arg, schema] : tool["inputSchema"]["properties"].items()) {
      // Every page size and start the door fills in and holds is declared,
      // so an agent reads in tools/list what a page holds and at most holds.
      const bool count = schema.value("type", "") == "integer";
      // Only the presence of a default and a maximum is required, not their values. The `continue`
      // keeps these out of `defaults`, so a changed page size needs no edit to the list below. An
      // argument called "limit" that is not an integer falls through to that list.
      if (count && (arg == "limit" || arg == "before" || arg == "after" || arg == "hash_budget_mb")) {
        EXPECT_TRUE(schema.contains("default") && schema.contains("maximum")) << name << "." << arg;
        continue;
      }
      // A missing default reads as null, which is not equal to 0, so an offset must declare its
      // start explicitly. No maximum is asked of it.
      if (count && arg == "offset") {
        EXPECT_EQ(schema.value("default", Json()), 0) << name;
        continue;
      }
      // Written as tool.argument=value with the value dumped as JSON, hence the quotes in
      // search_memory.mode="hybrid" and none in create_document.overwrite=false.
      if (schema.contains("default")) defaults.push_back(name + "." + arg + "=" + schema["default"].dump());
    }
  }
  // The complete list: giving any other argument a default means adding it here in catalogue
  // order.
  EXPECT_EQ(defaults, (std::vector<std::string>{"search_memory.mode=\"hybrid\"", "search_memory.response_format=\"json\"",
                                                "create_document.overwrite=false"}));
  // The key must be there and hold an empty array; leaving "required" out is not the same.
  EXPECT_EQ(tool_named(tools, "fetch_document")["inputSchema"]["required"], Json::array());
  for (const char* name :
       {"fetch_profile_summary", "get_index_status", "get_sync_status", "get_graph_health", "get_vault_schema"})
    EXPECT_EQ(tool_named(tools, name)["inputSchema"]["properties"], Json::object()) << name;
}

// Every object whose members the catalogue declares, at every depth of
// every input schema, closes them: a misspelt member is refused at the
// door instead of being dropped on the way to the handler.
void open_objects(const Json& schema, const std::string& where, std::vector<std::string>& out) {
  // Ends the walk at schemas that are not objects, such as a plain true or false.
  if (!schema.is_object()) return;
  if (schema.contains("properties")) {
    // An absent additionalProperties counts as true, as in JSON Schema, so silence is reported as
    // open. Only the literal false closes an object; a sub-schema there is reported too. Objects
    // without "properties" are left alone.
    if (schema.value("additionalProperties", Json(true)) != Json(false)) out.push_back(where);
    for (const auto& [name, sub] : schema["properties"].items()) open_objects(sub, where + "." + name, out);
  }
  // Array items get "[]" in the path: if the items of argument `rows` of a tool `t` declare
  // members without closing them, the entry is "t.rows[]". The walk descends through "properties"
  // and "items" only.
  if (schema.contains("items")) open_objects(schema["items"], where + "[]", out);
}

TEST(ToolTable, EveryInputObjectThatDeclaresMembersClosesThem) {
  std::vector<std::string> open;
  // Counts the arguments that are, or whose items are, objects with declared members; each adds at
  // most one.
  std::size_t nested = 0;
  for (const auto& tool : mcp_tools::parse_tools_list()) {
    open_objects(tool["inputSchema"], tool["name"].get<std::string>(), open);
    for (const auto& [arg, schema] : tool["inputSchema"]["properties"].items())
      nested += schema.contains("properties") || (schema.contains("items") && schema["items"].contains("properties"));
  }
  EXPECT_EQ(open, std::vector<std::string>{});
  // A floor against an empty success: if the nested schemas vanished from the catalogue, the list
  // above would be empty without any nested object having been checked.
  EXPECT_GE(nested, 7u);
}

// Strict clients check structured content against the declared schema on
// error replies too, so every tool's error form must be a valid result.
TEST(ToolTable, EveryToolsErrorReplyMatchesItsOutputSchema) {
  // Built by the server's own error function, so the schemas are held to the form it really
  // produces. An output schema that requires a key found only in successful results fails here.
  const Json error_reply = mcp_server::mcp_tool_error(Json(1), "Something failed", "disk full");
  for (const auto& tool : mcp_tools::parse_tools_list()) {
    const auto problems = schema_check::validate(tool["outputSchema"], error_reply["result"]["structuredContent"]);
    EXPECT_TRUE(problems.empty()) << tool["name"] << "\n" << schema_check::describe(problems);
  }
}

TEST(ToolTable, EveryFilePathKeyCarriesTheCanonicalPathDescription) {
  // Held in a local because `tool_named` returns references into it.
  const Json tools = mcp_tools::parse_tools_list();
  // (tool, JSON pointer into its output schema)
  const std::vector<std::pair<std::string, std::string>> path_keys = {
      {"create_document", "/properties/path"},        {"create_document", "/properties/backup_path"},
      {"update_document", "/properties/path"},        {"update_document", "/properties/backup_path"},
      {"append_document", "/properties/path"},        {"append_document", "/properties/backup_path"},
      {"create_data_file", "/properties/path"},       {"ingest_structured_data", "/properties/path"},
      {"list_ingested_files", "/properties/files/items/properties/path"},
      {"search_memory", "/properties/results/items/properties/source"},
      {"fetch_document", "/properties/chunks/items/properties/source_file"},
      {"reindex_file", "/properties/file_path"},      {"set_document_provenance", "/properties/file_path"},
      {"delete_document", "/properties/file_path"},   {"verify_document_claims", "/properties/file"},
      {"link_document_to_posting", "/properties/file"}};
  for (const auto& [name, pointer] : path_keys) {
    const Json& schema = tool_named(tools, name)["outputSchema"];
    const Json::json_pointer at(pointer);
    // Must come before the lookup below, which needs the pointer to resolve. A pointer passes
    // through the schema, not a reply: an array's element is reached by "items", as in
    // /properties/files/items/properties/path.
    ASSERT_TRUE(schema.contains(at)) << name << pointer;
    EXPECT_EQ(schema[at]["description"], kPathDescription) << name << pointer;
  }
}

TEST(ToolTable, ListToolsReplyKeepsTheRequestIdAndTheWholeTable) {
  const Json tools = mcp_tools::parse_tools_list();
  for (const Json& id : {Json("req-7"), Json(42), Json(nullptr)}) {
    const Json reply = mcp_tools::tools_list_response(id);
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"jsonrpc", "result", "id"}));
    EXPECT_EQ(reply["id"], id);
    // Equality alone is too weak: 42 and 42.0 compare equal in this JSON library, so an id turned
    // into a float would slip through.
    EXPECT_EQ(reply["id"].type(), id.type());
    // Nothing but "tools" in the result, so no paging cursor either.
    EXPECT_EQ(reply["result"].size(), 1u);
    EXPECT_EQ(reply["result"]["tools"], tools);
  }
}

TEST(ToolTable, InstalledTableHasAHandlerOfItsOwnForEveryTool) {
  // Installs into state shared by the whole process, which is why the test resets it at its end.
  mcp_tools::install_tool_table();
  auto table = mcp_server::current_tool_table();
  EXPECT_EQ(table->tools, mcp_tools::parse_tools_list());
  EXPECT_EQ(mcp_server::tools_list_reply(Json(1))["result"]["tools"].size(), 55u);
  std::set<std::string> names;
  for (const auto& tool : table->tools) {
    names.insert(tool["name"]);
    EXPECT_TRUE(table->handlers.count(tool["name"].get<std::string>())) << tool["name"];
  }
  // Together with the lookups above, equal sizes show that no handler is registered under a name
  // the catalogue lacks.
  EXPECT_EQ(table->handlers.size(), names.size());

  test_support::TempVault vault;
  auto state = mcp_server::McpState::create(vault.db_path(), vault.dir().str(), common::AppHandle());
  // The last tool to get its handler answers for itself, not as a stand-in.
  const Json reply = table->handlers.at("link_outcome_to_task")(state, "agent", "127.0.0.1", Json::object(), Json(9));
  EXPECT_EQ(reply["id"], 9);
  // The handler is called directly with an empty object, not through the argument door, so this
  // error and its list of all four parameters come from the handler's own check.
  EXPECT_EQ(reply["error"]["code"], -32602);
  EXPECT_EQ(reply["error"]["message"], "Missing required parameters: task_id, outcome_type, title, date");
  // The checks above are EXPECTs, so a failed one still reaches this reset and later tests do not
  // inherit the table.
  mcp_server::set_tool_table({});
}

// The checker itself, on the keywords the catalogue uses.
TEST(SchemaCheck, JudgesTheCatalogueKeywords) {
  const Json schema = Json::parse(R"({
    "type": "object",
    "properties": {
      "n": {"type": ["integer", "null"]},
      "mode": {"type": "string", "enum": ["a", "b"]},
      "rows": {"type": "array", "maxItems": 2,
               "items": {"type": "object", "properties": {"id": {"type": "string"}}, "required": ["id"]}},
      "x": {"type": "number"}
    },
    "required": ["mode"]
  })");
  // `problems` is an exact count, so a case also fails when one mistake is reported twice.
  struct Case {
    const char* value;
    std::size_t problems;
  };
  // Integers are judged by value: 2.0 passes for "n" and 1.5 does not. In the rows case, the
  // numeric id and the missing id count separately, giving 2. The top-level [] gives 1, so a wrong
  // type is not followed by a complaint about the missing "mode".
  const std::vector<Case> cases = {
      {R"({"mode": "a"})", 0},
      {R"({"mode": "a", "n": null, "x": 1, "rows": [{"id": "1"}]})", 0},
      {R"({"mode": "a", "n": 2.0, "x": 0.5})", 0},
      {R"({"n": 1})", 1},                                   // required
      {R"({"mode": "c"})", 1},                              // enum
      {R"({"mode": "a", "n": 1.5})", 1},                    // integer
      {R"({"mode": "a", "n": "1"})", 1},                    // type list
      {R"({"mode": "a", "rows": [{"id": 1}, {}]})", 2},     // items: type, required
      {R"({"mode": "a", "rows": [{"id": "1"}, {"id": "2"}, {"id": "3"}]})", 1},  // maxItems
      {R"([])", 1},                                         // top-level type
  };
  for (const auto& c : cases)
    EXPECT_EQ(schema_check::validate(schema, Json::parse(c.value)).size(), c.problems) << c.value;
  // These schemas have no "type", so each keyword must work alone: 0 breaks the minimum of 1 but
  // not the maximum of 2, giving one problem.
  EXPECT_EQ(schema_check::validate(Json::parse(R"({"minimum": 1, "maximum": 2})"), Json(0)).size(), 1u);
  EXPECT_EQ(schema_check::validate(Json::parse(R"({"maxLength": 2})"), Json("abc")).size(), 1u);
  // The value "a" does match the pattern, so the one problem concerns the keyword itself: the
  // checker reports "pattern" instead of silently passing over it.
  EXPECT_EQ(schema_check::validate(Json::parse(R"({"pattern": "a"})"), Json("a")).size(), 1u);
}

}  // namespace
