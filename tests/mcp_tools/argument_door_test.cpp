// Every tool's arguments checked at the door against its declared
// inputSchema, through the real connector on loopback: cases generated from
// the catalogue for each declared argument, and the guesses agents were seen
// to make that once reached a handler as something else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../mcp_server/agent_server_fixture.hpp"
#include "db/graph_entities.hpp"
#include "mcp_tools/tool_catalogue.hpp"
#include "mcp_tools/tool_groups.hpp"

namespace {

using common::Json;

// Sends tool calls as HTTP posts under one granted agent name. call() returns the parsed reply and
// refusal() reduces it to one string, so a test can hold a table of arguments against the expected
// texts.
class ArgumentDoor : public agent_server_test::AgentServer {
 protected:
  void SetUp() override {
    AgentServer::SetUp();
    mcp_tools::install_tool_table();
    // The name has to equal the User-Agent that call() sends, or the grant would belong to another
    // agent than the one making the calls.
    grant("door-agent", true, true, true);
  }
  Json call(const std::string& tool, const Json& arguments) {
    test_support::CaptureStdout quiet;
    const Json params = {{"name", tool}, {"arguments", arguments}};
    return post(request("tools/call", params), {{"User-Agent", "door-agent"}}).json();
  }
  // The message of a -32602 refusal, or what came instead.
  std::string refusal(const std::string& tool, const Json& arguments) {
    const Json reply = call(tool, arguments);
    // operator[] on a const Json must not be given an absent key, so contains() is asked first.
    // Any other outcome comes back as "not refused: ...", which no expected message begins with,
    // so the failure prints what the server answered.
    if (reply.contains("error") && reply["error"]["code"] == -32602) return reply["error"]["message"];
    return "not refused: " + reply.dump().substr(0, 300);
  }
};

struct Case {
  std::string tool;
  Json arguments;
  std::string message;  // the refusal begins with this
};

// A value of another JSON type than the schema's.
Json other_type(const std::string& type) {
  // The number for a string and the text "true" for a boolean are near misses: a reader that
  // converts between types would let them through.
  if (type == "string") return 12345;
  if (type == "boolean") return "true";
  if (type == "integer" || type == "number") return "ten";
  if (type == "array") return "not-an-array";
  return "not-an-object";
}

// Wrong type, wrong enum value, one character too many and a number out of
// range for each argument (and each member of an argument's objects) the
// schema declares; `wrap` puts the bad value where the argument goes.
void cases_for(const std::string& tool, const std::string& where, const Json& schema,
               const std::function<Json(Json)>& wrap, std::vector<Case>& out) {
  // A schema without a type gives "", which skips the wrong-type case and both nested branches;
  // the enum, length and range cases still apply.
  const std::string type = schema.value("type", "");
  if (!type.empty())
    out.push_back({tool, wrap(other_type(type)), "'" + where + "' must be "});
  if (schema.contains("enum"))
    out.push_back({tool, wrap("bogus_value"), "'" + where + "' must be one of: "});
  if (schema.contains("maxLength")) {
    // A maxLength of 4000 sends 4001 letters and expects "is 4001 characters long; at most 4000
    // characters are accepted".
    const std::size_t max = schema["maxLength"];
    out.push_back({tool, wrap(std::string(max + 1, 'x')),
                   "'" + where + "' is " + std::to_string(max + 1) + " characters long; at most " +
                       std::to_string(max) + " characters are accepted"});
  }
  // A minimum of 0 sends -1. Only "must be " is expected here, because the rest of the sentence
  // varies with the type and the bounds.
  if (schema.contains("minimum"))
    out.push_back({tool, wrap(schema["minimum"].get<double>() - 1), "'" + where + "' must be "});
  // A maximum of 1 sends 1.5 and one of 100 sends 100.5. For a whole-number argument that breaks
  // two rules at once, and the short prefix accepts either wording.
  if (schema.contains("maximum"))
    out.push_back({tool, wrap(schema["maximum"].get<double>() + 0.5), "'" + where + "' must be "});
  // Each level extends the path and puts one more object around the value: member b of argument a
  // is called "a.b" and sent as {"a": {"b": v}}. Holding wrap by reference works because the
  // lambda is used up before this call returns; only finished Json goes into out.
  if (type == "object" && schema.contains("properties")) {
    for (const auto& [name, sub] : schema["properties"].items())
      cases_for(tool, where + "." + name, sub, [&wrap, name = name](Json v) { return wrap(Json{{name, v}}); }, out);
  }
  // The bad member sits in the first element, so the path reads "filters[0].op" and the value
  // {"filters": [{"op": v}]}. An object item has to declare its properties, as they are read
  // without a check.
  if (type == "array" && schema.contains("items") && schema["items"].value("type", "") == "object") {
    for (const auto& [name, sub] : schema["items"]["properties"].items())
      cases_for(tool, where + "[0]." + name, sub,
                [&wrap, name = name](Json v) { return wrap(Json::array({Json{{name, v}}})); }, out);
  }
}

// A generated case sends a single argument, so a tool that requires others finds them missing too.
// The malformed one still has to be what the refusal is about.
TEST_F(ArgumentDoor, RefusesEveryMalformedArgumentOfEveryToolBeforeItsHandlerRuns) {
  std::vector<Case> cases;
  for (const auto& tool : mcp_tools::parse_tools_list()) {
    const std::string name = tool["name"];
    for (const auto& [arg, schema] : tool["inputSchema"]["properties"].items())
      cases_for(name, arg, schema, [arg = arg](Json v) { return Json{{arg, v}}; }, cases);
    // The prefix stops at the semicolon because the ending differs: a list of the tool's
    // arguments, or "it takes none".
    cases.push_back({name, {{"no_such_argument", 1}}, "'no_such_argument' is not an argument of " + name + "; "});
  }
  // A floor on the count, so that a catalogue read as empty or nearly so fails here and does not
  // pass by checking nothing.
  ASSERT_GT(cases.size(), 300u);
  for (const auto& c : cases) {
    const std::string message = refusal(c.tool, c.arguments);
    // rfind with position 0 can match only at the start, which makes this a starts-with test.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.tool << " " << c.arguments.dump().substr(0, 200) << "\n"
                                                << message;
  }
  // Nothing the refused calls carried reached storage.
  EXPECT_TRUE(events_->named("mcp-agent-log").empty());
}

TEST_F(ArgumentDoor, RefusalNamesTheArgumentWhatWasGivenAndWhatIsAccepted) {
  const Case cases[] = {
      {"search_memory", {{"query", "note"}, {"response_format", "bogus_value"}},
       "'response_format' must be one of: json, text (got \"bogus_value\")"},
      {"search_memory", {{"query", "note"}, {"search_mode", "keyword"}},
       "'search_mode' is not an argument of search_memory; its arguments are: query, limit, offset, document_type, "
       "source_file, date_from, date_to, include_derived, provenance, mode, response_format"},
      {"get_index_status", {{"verbose", true}}, "'verbose' is not an argument of get_index_status; it takes none"},
      {"add_relationship", {{"subject", "a"}, {"predicate", "p"}, {"object", "b"}, {"confidence", 7.5}},
       "'confidence' must be a number from 0 to 1 (got 7.5)"},
      {"list_tasks", {{"limit", -1}}, "'limit' must be a whole number of 0 or more (got -1)"},
      {"get_table_rows", {{"filename", "t.csv"}, {"filters", {{{"column", "a"}, {"op", "like"}, {"value", 1}}}}},
       "'filters[0].op' must be one of: eq, neq, gt, gte, lt, lte, contains (got \"like\")"},
      {"delete_entity", {{"entity_id", "e"}, {"dry_run", "yes"}}, "'dry_run' must be true or false (got \"yes\")"},
      {"search_memory", Json::array({"note"}),
       "The arguments of search_memory must be one JSON object of named arguments (got [\"note\"])"},
  };
  // Equality, not a prefix: the "(got ...)" part counts too, and it shows the value as JSON, with
  // texts in quotes and numbers bare.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.tool, c.arguments), c.message) << c.arguments.dump();
}

TEST_F(ArgumentDoor, WrongTypedOptionalArgumentsAreRefusedInsteadOfDropped) {
  const Case cases[] = {
      {"query_knowledge_graph", {{"subject", 12345}}, "'subject' must be a text"},
      {"get_job_postings", {{"id", 12345}}, "'id' must be a text"},
      {"search_memory", {{"query", "note"}, {"source_file", 42}}, "'source_file' must be a text"},
      {"get_table_rows", {{"filename", "t.csv"}, {"columns", "a,b"}}, "'columns' must be an array of texts"},
      {"get_table_rows", {{"filename", "t.csv"}, {"sort", "a"}}, "'sort' must be an object"},
      {"get_table_rows", {{"filename", "t.csv"}, {"sheet", 2}}, "'sheet' must be a text"},
      {"get_table_rows", {{"filename", "t.csv"}, {"aggregate", "sum"}}, "'aggregate' must be an object"},
      {"post_message", {{"body", "hi"}, {"reply_to", 12345}}, "'reply_to' must be a text"},
      {"ingest_structured_data", {{"filename", "d.json"}, {"data", "not-an-object"}}, "'data' must be an object"},
      {"add_relationship", {{"subject", "a"}, {"predicate", "p"}, {"object", "b"}, {"confidence", "ten"}},
       "'confidence' must be a number from 0 to 1"},
      {"add_relationship", {{"subject", "a"}, {"predicate", "p"}, {"object", "b"}, {"confidence", -3}},
       "'confidence' must be a number from 0 to 1"},
  };
  for (const auto& c : cases) {
    const std::string message = refusal(c.tool, c.arguments);
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.tool << " " << c.arguments.dump() << "\n" << message;
  }
  // ingest_structured_data announces a successful write with this event, so an empty list also
  // speaks for the data that was refused above.
  EXPECT_TRUE(events_->named("vault-data-changed").empty());
}

TEST_F(ArgumentDoor, DryRunGivenAsTextDeletesNothing) {
  ASSERT_TRUE(db::upsert_entity(db(), "person-ann", "Person", "Ann", Json::object()).ok());
  // Three ways to mean yes without sending a boolean. Any of them read as false would carry out
  // the real deletion.
  for (const Json& dry_run : {Json("true"), Json("yes"), Json(1)}) {
    const Json reply = call("delete_entity", {{"entity_id", "person-ann"}, {"dry_run", dry_run}});
    EXPECT_EQ(reply["error"]["code"], -32602) << reply.dump();
  }
  auto kept = db::get_entity(db(), "person-ann");
  ASSERT_TRUE(kept.ok());
  // Two levels: ok() says that the query worked, has_value() that the row is still there.
  EXPECT_TRUE(kept->has_value());
}

TEST_F(ArgumentDoor, ChoicesInAnotherCaseReachTheHandlerInTheirOwnSpelling) {
  // The choice is sent with a blank on each side and must still be accepted.
  const Json reply = call("list_tasks", {{"status", " active "}, {"limit", 5}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_FALSE(reply["result"].contains("isError")) << reply.dump();
  // Null stands for "not given", as every handler reads it.
  const Json cleared = call("list_tasks", {{"status", nullptr}});
  EXPECT_TRUE(cleared.contains("result")) << cleared.dump();
}

}  // namespace
