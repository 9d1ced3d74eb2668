// Every graph tool against a database file that cannot be opened: a tool
// error with the tool's failure text, one agent log with "Error: ...", and
// no change event.
#include <gtest/gtest.h>

#include "graph_tools_fixture.hpp"

namespace {

using common::Json;
using graph_tools_test::GraphTools;
using graph_tools_test::is_tool_error;
using graph_tools_test::structured;
using graph_tools_test::text_of;

// Sends thirteen graph tools one call each, with arguments good enough to get as far as the
// storage, and checks how the failure there is told. The fixture lets the base SetUp build a
// working database first and then points the state at an unreadable file. The test walks a table
// of tool, arguments and expected prefix, clearing the recorded events before each call so that
// the counts belong to that call. Each error text is split into prefix and storage error, which
// are then compared with the structured reply and the agent log.
class BrokenGraphDatabase : public GraphTools {
 protected:
  void SetUp() override {
    GraphTools::SetUp();
    // The file must have content, because SQLite takes an empty file for a new database. A page of
    // 'x' has no valid header, which gives the "file is not a database" text looked for below.
    test_support::write_file(vault.dir().path() / "broken.db", std::string(4096, 'x'));
    state_.db_path = vault.dir().str("broken.db");
  }
};

TEST_F(BrokenGraphDatabase, EveryToolAnswersStorageFailureAsToolError) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* prefix;
  };
  const Case cases[] = {
      {"search_entities", R"({"name": "a"})", "Entity search failed: "},
      {"get_entity", R"({"entity_id": "a"})", "Entity lookup failed: "},
      {"upsert_entity", R"({"entity_id": "a", "entity_type": "Person", "display_name": "A"})",
       "Failed to upsert entity: "},
      {"batch_upsert_entities", R"({"entities": [{"entity_id": "a"}]})", "Failed to batch upsert entities: "},
      {"delete_entity", R"({"entity_id": "a"})", "Failed to delete entity 'a': "},
      {"merge_entities", R"({"source_entity_id": "a", "target_entity_id": "b"})", "Failed to merge entities: "},
      {"add_relationship", R"({"subject": "a", "predicate": "P", "object": "b"})", "Failed to add relationship: "},
      {"batch_add_relationships", R"({"relationships": [{}]})", "Failed to batch add relationships: "},
      {"delete_relationship", R"({"triple_id": "t"})", "Failed to delete relationship: "},
      {"query_knowledge_graph", "{}", "Knowledge graph query failed: "},
      {"browse_knowledge_graph", "{}", "Failed to browse knowledge graph: "},
      {"get_graph_health", "{}", "Failed to get graph health: "},
      {"suggest_entities", R"({"filename": "a.md"})", "Failed to suggest entities: "},
  };
  for (const auto& c : cases) {
    events_->clear();
    Json reply = call(c.tool, c.arguments, "x");
    ASSERT_TRUE(is_tool_error(reply)) << c.tool << ": " << common::dump_compact(reply);
    const std::string text = text_of(reply);
    // Has to stop the test on failure: the next line cuts the prefix off by its length alone, and
    // substr throws if the text is shorter than that.
    ASSERT_TRUE(text.starts_with(c.prefix)) << text;
    const std::string storage_error = text.substr(std::string(c.prefix).size());
    EXPECT_NE(storage_error.find("file is not a database"), std::string::npos) << text;
    EXPECT_EQ(common::dump_compact(structured(reply)), common::dump_compact(Json{{"status", "error"}, {"error", text}}));
    EXPECT_EQ(reply["id"], "x");
    Json log = only_log();
    EXPECT_EQ(log["tool"], c.tool);
    // The log leaves the tool's prefix out: "Failed to merge entities: E" in the reply is "Error:
    // E" here.
    EXPECT_EQ(log["response"], "Error: " + storage_error) << c.tool;
    EXPECT_TRUE(changes().empty()) << c.tool;
  }
}

}  // namespace
