// What agents send, through the real connector on loopback: every tool's
// arguments checked at the door against its declared inputSchema (cases
// generated from the catalogue for each declared argument, and the guesses
// agents were seen to make that once reached a handler as something else),
// the caps on names and texts, names that cannot become file names or
// lines, and results that say what happened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "../mcp_server/agent_server_fixture.hpp"
#include "db/graph_entities.hpp"
#include "db/graph_triples.hpp"
#include "mcp_server/tool_arguments.hpp"
#include "mcp_tools/tool_catalogue.hpp"
#include "mcp_tools/tool_groups.hpp"

namespace {

using common::Json;

// Fixture for the tests that go through the connector. The base class supplies the server, the
// database, the recorded events and the vault directory; this class adds the tool table and one
// agent holding all three grants, so a refusal seen here comes from the arguments and not from a
// lack of access.
class AgentRequests : public agent_server_test::AgentServer {
 protected:
  void SetUp() override {
    AgentServer::SetUp();
    mcp_tools::install_tool_table();
    // The name must equal the User-Agent that call() sends, since that header is how the connector
    // tells agents apart here. The profile test grants a second agent with fewer rights.
    grant("door-agent", true, true, true);
  }
  // Sends one tools/call as door-agent and returns the whole JSON-RPC reply, so a caller must
  // itself look for `result` or `error`. With an empty `protocol` no MCP-Protocol-Version header
  // is sent at all, which is a case of its own in the protocol test below.
  Json call(const std::string& tool, const Json& arguments, const std::string& protocol = "") {
    // Held until the function returns, so whatever is printed while the request is being served
    // stays out of the test output.
    test_support::CaptureStdout quiet;
    const Json params = {{"name", tool}, {"arguments", arguments}};
    connector_test::HeaderList headers = {{"User-Agent", "door-agent"}};
    if (!protocol.empty()) headers.push_back({"MCP-Protocol-Version", protocol});
    return post(request("tools/call", params), headers).json();
  }
  // The message of a -32602 refusal, or what came instead.
  std::string refusal(const std::string& tool, const Json& arguments) {
    // An unrefused call yields a text starting with "not refused: " rather than a failed
    // assertion. It can match no expected message, so the caller's comparison fails and prints the
    // start of the reply, cut at 300 bytes.
    const Json reply = call(tool, arguments);
    // `contains` has to come first: the reply is const, and operator[] on a const object must not
    // be used with a key that is not there.
    if (reply.contains("error") && reply["error"]["code"] == -32602) return reply["error"]["message"];
    return "not refused: " + reply.dump().substr(0, 300);
  }
};

// One call that must be refused. Used both for generated cases and for tables written by hand;
// some tests compare `message` as a prefix, others as the entire refusal, so a shortened message
// only works in the former.
struct Case {
  std::string tool;
  Json arguments;
  std::string message;  // the refusal begins with this
};

// A value of another JSON type than the schema's.
Json other_type(const std::string& type) {
  // The values lie close to what an agent might send: "true" for a boolean would get through if
  // text were converted, and a bare number for a string would if numbers were turned into text.
  if (type == "string") return 12345;
  if (type == "boolean") return "true";
  if (type == "integer" || type == "number") return "ten";
  if (type == "array") return "not-an-array";
  // Reached for "object" and for any type name not listed above; text is the wrong type for an
  // object.
  return "not-an-object";
}

// Wrong type, wrong enum value, one character too many and a number out of
// range for each argument (and each member of an argument's objects) the
// schema declares; `wrap` puts the bad value where the argument goes.
void cases_for(const std::string& tool, const std::string& where, const Json& schema,
               const std::function<Json(Json)>& wrap, std::vector<Case>& out) {
  // Empty when the schema declares no type. The wrong-type case is then left out, because there is
  // no type to contradict, while the enum, length and range cases are still produced.
  const std::string type = schema.value("type", "");
  if (!type.empty())
    out.push_back({tool, wrap(other_type(type)), "'" + where + "' must be "});
  if (schema.contains("enum"))
    out.push_back({tool, wrap("bogus_value"), "'" + where + "' must be one of: "});
  if (schema.contains("maxLength")) {
    // One past the cap is the smallest length that must be refused. With a maxLength of 200 the
    // value is 201 times 'x' and the expected text says "is 201 characters long; at most 200
    // characters are accepted".
    const std::size_t max = schema["maxLength"];
    out.push_back({tool, wrap(std::string(max + 1, 'x')),
                   "'" + where + "' is " + std::to_string(max + 1) + " characters long; at most " +
                       std::to_string(max) + " characters are accepted"});
  }
  // A minimum of 0 gives -1.0. The door takes a float with a zero fraction as a whole number, so
  // for an integer argument it is the range that refuses this value, not its spelling.
  if (schema.contains("minimum"))
    out.push_back({tool, wrap(schema["minimum"].get<double>() - 1), "'" + where + "' must be "});
  // For a number from 0 to 1 this gives 1.5. The expected prefix stops at "must be ", which fits
  // the wording for whole numbers and for other numbers alike.
  if (schema.contains("maximum"))
    out.push_back({tool, wrap(schema["maximum"].get<double>() + 0.5), "'" + where + "' must be "});
  // Objects without declared properties get neither the unknown-member case nor the recursion, as
  // there is no member list to check against.
  if (type == "object" && schema.contains("properties")) {
    // A member the object does not declare, at whatever depth it sits.
    out.push_back({tool, wrap(Json{{"no_such_member", 1}}),
                   "'" + where + ".no_such_member' is not a member of '" + where + "'; its members are: "});
    // Each level adds its own layer round the bad value. For `op` inside `filters`, the innermost
    // lambda makes {"op": v}, the array level [{"op": v}] and the test's own lambda {"filters":
    // [{"op": v}]}, while `where` grows to "filters[0].op". Capturing `wrap` by reference is
    // enough because it is called only during the recursion; `out` keeps finished Json values, not
    // the lambdas.
    for (const auto& [name, sub] : schema["properties"].items())
      cases_for(tool, where + "." + name, sub, [&wrap, name = name](Json v) { return wrap(Json{{name, v}}); }, out);
  }
  // The wrapped array holds a single element, hence the fixed "[0]" in the path. `items` is
  // followed only when it is an object, since JSON Schema also allows a plain boolean there.
  if (type == "array" && schema.contains("items") && schema["items"].is_object())
    cases_for(tool, where + "[0]", schema["items"], [&wrap](Json v) { return wrap(Json::array({v})); }, out);
}

// Walks the catalogue instead of a fixed list, so a newly declared tool or argument is covered
// without touching this test. Its refusals must follow the common wording, or the prefixes built
// in cases_for will not match.
TEST_F(AgentRequests, RefusesEveryMalformedArgumentOfEveryToolBeforeItsHandlerRuns) {
  std::vector<Case> cases;
  // Every generated case carries one argument alone, leaving out whatever else the tool requires.
  // The refusal must therefore speak of the bad argument and not of an absent one.
  for (const auto& tool : mcp_tools::parse_tools_list()) {
    const std::string name = tool["name"];
    for (const auto& [arg, schema] : tool["inputSchema"]["properties"].items())
      cases_for(name, arg, schema, [arg = arg](Json v) { return Json{{arg, v}}; }, cases);
    // The expected text stops after "; " because what follows differs: a list of the tool's
    // arguments, or "it takes none" for a tool without any.
    cases.push_back({name, {{"no_such_argument", 1}}, "'no_such_argument' is not an argument of " + name + "; "});
  }
  // A floor against passing for nothing: with an empty or badly shortened catalogue the loop below
  // would have little or nothing to check.
  ASSERT_GT(cases.size(), 300u);
  for (const auto& c : cases) {
    const std::string message = refusal(c.tool, c.arguments);
    // rfind with start position 0 can match only at index 0, so this is a "starts with" test; any
    // other outcome returns npos.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.tool << " " << c.arguments.dump().substr(0, 200) << "\n"
                                                << message;
  }
  // Nothing the refused calls carried reached storage.
  EXPECT_TRUE(events_->named("mcp-agent-log").empty());
}

// Pins the wording to the last character, because agents correct their next call from it. A new
// argument of search_memory or a new filter operator changes the lists quoted here.
TEST_F(AgentRequests, RefusalNamesTheArgumentWhatWasGivenAndWhatIsAccepted) {
  // The additional braces round a filter make an array of one object, which is why the path reads
  // filters[0]. The last case passes an array in place of the arguments object itself, so its
  // refusal names no single argument.
  const Case cases[] = {
      {"search_memory", {{"query", "note"}, {"response_format", "bogus_value"}},
       "'response_format' must be one of: json, text (got \"bogus_value\")"},
      {"search_memory", {{"query", "note"}, {"search_mode", "keyword"}},
       "'search_mode' is not an argument of search_memory; its arguments are: query, limit, offset, document_type, "
       "source_file, date_from, date_to, include_derived, provenance, mode, response_format"},
      {"get_index_status", {{"verbose", true}}, "'verbose' is not an argument of get_index_status; it takes none"},
      {"add_relationship", {{"subject", "a"}, {"predicate", "p"}, {"object", "b"}, {"confidence", 7.5}},
       "'confidence' must be a number from 0 to 1 (got 7.5)"},
      {"list_tasks", {{"limit", -1}}, "'limit' must be a whole number from 0 to 100 (got -1)"},
      {"list_tasks", {{"limit", 500}}, "'limit' must be a whole number from 0 to 100 (got 500)"},
      {"get_table_rows", {{"filename", "t.csv"}, {"filters", {{{"column", "a"}, {"op", "like"}, {"value", 1}}}}},
       "'filters[0].op' must be one of: eq, neq, gt, gte, lt, lte, contains (got \"like\")"},
      {"delete_entity", {{"entity_id", "e"}, {"dry_run", "yes"}}, "'dry_run' must be true or false (got \"yes\")"},
      {"search_memory", Json::array({"note"}),
       "The arguments of search_memory must be one JSON object of named arguments (got [\"note\"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.tool, c.arguments), c.message) << c.arguments.dump();
}

// Misspelt members must be refused rather than ignored: a dropped `vlaue` or `confidance` would
// let the call run with a meaning the agent did not intend.
TEST_F(AgentRequests, UndeclaredMembersInsideObjectsAreRefusedWithTheirPath) {
  // In the relationships case the first element is well formed and the second is not, so the path
  // has to carry the real index, [1]. The facts case goes two arrays deep. Where a message ends at
  // "its members are: ", the list itself is left open.
  const Case cases[] = {
      {"get_table_rows", {{"filename", "t.csv"}, {"filters", {{{"column", "a"}, {"op", "eq"}, {"vlaue", 1}}}}},
       "'filters[0].vlaue' is not a member of 'filters[0]'; its members are: column, op, value"},
      {"get_table_rows", {{"filename", "t.csv"}, {"sort", {{"column", "age"}, {"dir", "desc"}}}},
       "'sort.dir' is not a member of 'sort'; its members are: column, direction"},
      {"get_table_rows", {{"filename", "t.csv"}, {"aggregate", {{"op", "count"}, {"group", "name"}}}},
       "'aggregate.group' is not a member of 'aggregate'; its members are: op, column, group_by"},
      {"batch_add_relationships",
       {{"relationships", Json::array({Json{{"subject", "a"}, {"predicate", "KNOWS"}, {"object", "b"}},
                                       Json{{"subject", "a"}, {"predicate", "KNOWS"}, {"object", "c"},
                                            {"confidance", 0.1}}})}},
       "'relationships[1].confidance' is not a member of 'relationships[1]'; its members are: "},
      {"batch_upsert_entities",
       {{"entities", Json::array({Json{{"entity_id", "p"}, {"entity_type", "Person"}, {"display_name", "P"},
                                       {"properties", {{"a", 1}}}}})}},
       "'entities[0].properties' is not a member of 'entities[0]'; its members are: "},
      {"propose_facts",
       {{"facts", Json::array({Json{{"statement", "s"}, {"sources", Json::array({Json{{"fiel", "a.md"}}})}}})}},
       "'facts[0].sources[0].fiel' is not a member of 'facts[0].sources[0]'; its members are: "},
  };
  for (const auto& c : cases) {
    const std::string message = refusal(c.tool, c.arguments);
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.tool << "\n" << message;
  }
  // "p" is the entity of the refused batch above. Its other fields are filled in, so finding it
  // here would mean the batch ran in spite of the undeclared member.
  EXPECT_FALSE(db::get_entity(db(), "p")->has_value());
  EXPECT_TRUE(events_->named("vault-data-changed").empty());
}

TEST_F(AgentRequests, HandlersGetTheCheckedValuesInTheirCanonicalForm) {
  // One rule set: what the door lets through in another spelling, or a
  // whole number written 10.0, the handler takes as its own.
  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, Json>>{
           {"list_tasks", {{"limit", 5.0}, {"status", "ACTIVE"}}},
           {"search_memory", {{"query", "note"}, {"limit", 10.0}, {"mode", "Keyword"}}},
           {"list_ingested_files", {{"limit", 2.0}}},
       }) {
    const Json reply = call(tool, arguments);
    ASSERT_TRUE(reply.contains("result")) << tool << " " << reply.dump();
    // An absent isError counts as success, so the default of false is what lets an ordinary result
    // through.
    EXPECT_FALSE(reply["result"].value("isError", false)) << tool << " " << reply.dump().substr(0, 400);
  }
  // get_facts gets past its own format and count checks (this agent holds
  // no fact domain, which is what it is then told).
  for (const Json& arguments : {Json{{"format", "Compact"}}, Json{{"limit", 10.0}, {"offset", 0.0}}}) {
    // Being told about fact domains is the proof wanted here: a handler that still objected to
    // "Compact" or 10.0 would answer with a different text.
    const std::string text = call("get_facts", arguments)["result"]["content"][0]["text"];
    EXPECT_NE(text.find("lacks access to any fact domain"), std::string::npos) << text;
  }
  EXPECT_EQ(call("list_ingested_files", {{"limit", 2.0}})["result"]["structuredContent"]["limit"], 2);
  // A fraction is still no whole number.
  EXPECT_EQ(refusal("list_tasks", {{"limit", 2.5}}), "'limit' must be a whole number from 0 to 100 (got 2.5)");
}

// Every choice of every tool in another letter case with blanks around it,
// and every whole number written with a fraction part of zero, is handed on
// exactly as its declared form is: the handlers read values, they do not
// decide them, so one rule set (the schema's) says what a call means.
TEST(ArgumentDoorForms, EveryChoiceAndWholeNumberOfEveryToolIsHandedOnInItsDeclaredForm) {
  // Works on the door directly, without server, agent or handlers, so a failure here lies in the
  // schema rules alone. The test after it repeats the comparison through the handlers.
  const Json tools = mcp_tools::parse_tools_list();
  auto door = mcp_server::ArgumentDoor::build(tools);
  // Must stop the test on failure, since door.value() is used for every comparison below.
  ASSERT_TRUE(door);
  std::size_t compared = 0;
  for (const auto& tool : tools) {
    const std::string name = tool["name"];
    for (const auto& [arg, schema] : tool["inputSchema"]["properties"].items()) {
      std::vector<std::pair<Json, Json>> pairs;  // {declared form, another form of it}
      // An argument without an enum yields an empty array and so no pairs. Choices are read as
      // strings; an enum holding another type would make get throw.
      for (const auto& choice : schema.value("enum", Json::array())) {
        std::string shouted = choice.get<std::string>();
        // The parameter is unsigned char because std::toupper is undefined for negative values,
        // which a plain char may hold.
        std::transform(shouted.begin(), shouted.end(), shouted.begin(), [](unsigned char c) {
          return static_cast<char>(std::toupper(c));
        });
        // Changes case and adds blanks at once: "keyword" becomes " KEYWORD ", which must come out
        // of the door as "keyword".
        pairs.push_back({choice, " " + shouted + " "});
      }
      if (schema.value("type", "") == "integer") {
        // Picks a number the schema itself should accept: the default, else the minimum, else 0. A
        // default of 10 gives the pair 10 and 10.0.
        const std::int64_t n = schema.value("default", schema.value("minimum", std::int64_t{0}));
        pairs.push_back({n, static_cast<double>(n)});
      }
      for (const auto& [declared, other] : pairs) {
        // Only this one argument is passed, yet admission must succeed: search_memory's `mode` is
        // admitted without its `query`. Absent required arguments are not the door's concern; the
        // handler answers for them.
        auto as_declared = door.value()->admit(name, Json{{arg, declared}});
        auto as_other = door.value()->admit(name, Json{{arg, other}});
        ASSERT_TRUE(as_declared) << name << "." << arg << ": " << as_declared.error();
        ASSERT_TRUE(as_other) << name << "." << arg << " " << other.dump() << ": " << as_other.error();
        // Compared as text on purpose. Json's == treats 5 and 5.0 as equal, while dump() writes
        // them differently, so only the text shows whether the handler is handed a real integer.
        EXPECT_EQ(as_other.value().dump(), as_declared.value().dump()) << name << "." << arg;
        ++compared;
      }
    }
  }
  // Guards against a catalogue in which hardly any enum or integer is found, where the loops would
  // pass without comparing much.
  EXPECT_GT(compared, 80u);
}

// The same through the handlers: the reply to another form of a value is
// the reply to its declared form, for the tools that read choices and pages.
TEST_F(AgentRequests, AnotherFormOfAValueGetsTheReplyOfItsDeclaredForm) {
  // Each row holds the tool, the declared form and another form of the same call. The row with
  // null for `limit` and `offset` is set against an empty object, so null must act exactly like
  // leaving the argument out.
  const std::vector<std::tuple<std::string, Json, Json>> cases = {
      {"list_tasks", {{"status", "Active"}, {"limit", 5}}, {{"status", " ACTIVE"}, {"limit", 5.0}}},
      {"list_tasks", {{"status", "all"}}, {{"status", "All"}}},
      {"search_memory", {{"query", "note"}, {"mode", "keyword"}, {"limit", 10}},
       {{"query", "note"}, {"mode", "Keyword"}, {"limit", 10.0}}},
      {"search_memory", {{"query", "note"}, {"response_format", "text"}}, {{"query", "note"}, {"response_format", "TEXT"}}},
      {"list_ingested_files", {{"limit", 2}}, {{"limit", 2.0}}},
      {"list_ingested_files", Json::object(), {{"limit", nullptr}, {"offset", nullptr}}},
      {"get_job_postings", {{"status", "saved"}, {"limit", 3}}, {{"status", "Saved "}, {"limit", 3.0}}},
      {"search_entities", {{"name", "a"}, {"limit", 3}}, {{"name", "a"}, {"limit", 3.0}}},
      {"browse_knowledge_graph", {{"limit", 2}, {"offset", 0}}, {{"limit", 2.0}, {"offset", 0.0}}},
      {"get_timeline_events", {{"limit", 1}}, {{"limit", 1.0}}},
      {"read_messages", {{"limit", 1}}, {{"limit", 1.0}}},
      {"find_duplicate_files", {{"hash_budget_mb", 0}}, {{"hash_budget_mb", 0.0}}},
  };
  for (const auto& [tool, declared, other] : cases) {
    const Json want = call(tool, declared);
    const Json got = call(tool, other);
    // The declared form has to succeed first; otherwise two identical failures would count as
    // agreement.
    ASSERT_TRUE(want.contains("result")) << tool << " " << want.dump().substr(0, 300);
    EXPECT_FALSE(want["result"].value("isError", false)) << tool << " " << want.dump().substr(0, 300);
    // The entire result is compared, across two separate calls. A tool whose reply holds something
    // that changes from call to call, such as the current time, cannot be listed here.
    EXPECT_EQ(got["result"], want["result"]) << tool << " " << other.dump();
  }
}

// The same bad call takes two shapes. With protocol 2025-11-25 it comes back as a result with
// isError set and the refusal as its text; with the earlier versions, or with no version header,
// it is a JSON-RPC error with code -32602.
TEST_F(AgentRequests, From20251125RefusalsAreToolResultsTheModelCanRead) {
  const Json bad = {{"query", "note"}, {"limit", "ten"}};
  for (const std::string protocol : {"2025-11-25"}) {
    const Json reply = call("search_memory", bad, protocol);
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_EQ(reply["result"]["isError"], true);
    EXPECT_EQ(reply["result"]["content"][0]["text"], "'limit' must be a whole number from 0 to 50 (got \"ten\")");
    // A refusal the handler words itself travels the same way.
    const Json missing = call("search_memory", Json::object(), protocol);
    EXPECT_EQ(missing["result"]["isError"], true) << missing.dump();
  }
  // The empty string makes call() leave the header out, so a client that states no version gets
  // the older shape.
  for (const std::string protocol : {"", "2025-03-26", "2025-06-18"}) {
    const Json reply = call("search_memory", bad, protocol);
    EXPECT_EQ(reply["error"]["code"], -32602) << protocol << " " << reply.dump();
  }
}

// Three triples are stored: one with the profile as subject, one with it as object and one between
// two other people. Hiding has to work from both ends, and chat-agent may see only the third.
TEST_F(AgentRequests, TheProfilesRelationshipsAreShownOnlyToAgentsOfTheProfileTier) {
  ASSERT_TRUE(db::add_relationship(db(), "profile-default", "LIVES_IN", "city-lisbon", 1.0).ok());
  ASSERT_TRUE(db::add_relationship(db(), "person-ann", "WORKS_WITH", "profile-default", 1.0).ok());
  ASSERT_TRUE(db::add_relationship(db(), "person-ann", "KNOWS", "person-bob", 1.0).ok());
  grant("chat-agent", false, true, false);
  // call() is tied to door-agent, so this takes the agent as a parameter. It also expects success:
  // for chat-agent the hidden triples must simply be absent, not turn the call into an error.
  const auto ask = [&](const std::string& agent, const std::string& tool, const Json& arguments) {
    test_support::CaptureStdout quiet;
    const Json params = {{"name", tool}, {"arguments", arguments}};
    const Json reply = post(request("tools/call", params), {{"User-Agent", agent}}).json();
    EXPECT_FALSE(reply["result"].value("isError", false)) << tool << " " << reply.dump();
    return reply["result"]["structuredContent"];
  };
  // Reduces a page to "subject>object" strings in the order received, so a whole page can be
  // compared with a short list.
  const auto triple_ids = [](const Json& page) {
    std::vector<std::string> ids;
    for (const auto& triple : page["triples"])
      ids.push_back(triple.value("subject_id", "") + ">" + triple.value("object_id", ""));
    return ids;
  };
  // Asked for by name, browsed, or counted: none of the profile's triples.
  EXPECT_EQ(triple_ids(ask("chat-agent", "query_knowledge_graph", {{"subject", "profile-default"}})),
            std::vector<std::string>{});
  EXPECT_EQ(triple_ids(ask("chat-agent", "query_knowledge_graph", {{"object_contains", "profile"}})),
            std::vector<std::string>{});
  const Json browsed = ask("chat-agent", "browse_knowledge_graph", Json::object());
  EXPECT_EQ(triple_ids(browsed), std::vector<std::string>{"person-ann>person-bob"});
  // The total must be counted after hiding. A 3 here would tell the agent that two more
  // relationships exist.
  EXPECT_EQ(browsed["total"], 1);
  const Json health = ask("chat-agent", "get_graph_health", Json::object());
  EXPECT_EQ(health["total_relationships"], 1);
  // Searches the entire reply, because a predicate name used only by the profile would give it
  // away in any breakdown, even with the total correct.
  EXPECT_EQ(health.dump().find("LIVES_IN"), std::string::npos) << health.dump();
  // The profile tier sees them all.
  EXPECT_EQ(ask("door-agent", "browse_knowledge_graph", Json::object())["total"], 3);
  EXPECT_EQ(triple_ids(ask("door-agent", "query_knowledge_graph", {{"subject", "profile-default"}})),
            std::vector<std::string>{"profile-default>city-lisbon"});
}

TEST_F(AgentRequests, WrongTypedOptionalArgumentsAreRefusedInsteadOfDropped) {
  // Messages are given without their "(got ...)" ending and compared as prefixes. The last two
  // rows expect the same text for "ten" and for -3: wrong type and wrong range share one wording
  // that states the full rule.
  const Case cases[] = {
      {"query_knowledge_graph", {{"subject", 12345}}, "'subject' must be a string"},
      {"get_job_postings", {{"id", 12345}}, "'id' must be a string"},
      {"search_memory", {{"query", "note"}, {"source_file", 42}}, "'source_file' must be a string"},
      {"get_table_rows", {{"filename", "t.csv"}, {"columns", "a,b"}}, "'columns' must be an array of strings"},
      {"get_table_rows", {{"filename", "t.csv"}, {"sort", "a"}}, "'sort' must be an object"},
      {"get_table_rows", {{"filename", "t.csv"}, {"sheet", 2}}, "'sheet' must be a string"},
      {"get_table_rows", {{"filename", "t.csv"}, {"aggregate", "sum"}}, "'aggregate' must be an object"},
      {"post_message", {{"body", "hi"}, {"reply_to", 12345}}, "'reply_to' must be a string"},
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
  // Several of these calls would write if let through, add_relationship and post_message among
  // them; no change to the vault may have been announced.
  EXPECT_TRUE(events_->named("vault-data-changed").empty());
}

TEST_F(AgentRequests, DryRunGivenAsTextDeletesNothing) {
  // The entity must really exist, or the check at the end could not tell a refused delete from one
  // that found nothing.
  ASSERT_TRUE(db::upsert_entity(db(), "person-ann", "Person", "Ann", Json::object()).ok());
  // Values that read as "yes, only a dry run" but are not JSON booleans. Treating one as not given
  // could turn a rehearsal into a real delete, so each must be refused.
  for (const Json& dry_run : {Json("true"), Json("yes"), Json(1)}) {
    const Json reply = call("delete_entity", {{"entity_id", "person-ann"}, {"dry_run", dry_run}});
    EXPECT_EQ(reply["error"]["code"], -32602) << reply.dump();
  }
  auto kept = db::get_entity(db(), "person-ann");
  // Two separate questions: ok() says the lookup itself worked, has_value() that the entity was
  // found. The first must hold before the second can be asked.
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept->has_value());
}

TEST_F(AgentRequests, ChoicesInAnotherCaseReachTheHandlerInTheirOwnSpelling) {
  // The schema spells this choice "Active"; the blanks and the lower case have to be gone by the
  // time the handler compares it.
  const Json reply = call("list_tasks", {{"status", " active "}, {"limit", 5}});
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  // Stricter than the checks elsewhere that read isError with a default: here a successful result
  // must not carry the key at all.
  EXPECT_FALSE(reply["result"].contains("isError")) << reply.dump();
  // Null stands for "not given", as every handler reads it.
  const Json cleared = call("list_tasks", {{"status", nullptr}});
  EXPECT_TRUE(cleared.contains("result")) << cleared.dump();
}

// Lengths one past the cap fix the exact limit, and the very long ones show that the refusal
// quotes the true length. The case led by a NUL also fixes an order: 201 characters are reported
// as too long, not as holding a control character.
TEST_F(AgentRequests, NamesAndTextsPastTheirCapsAreRefused) {
  auto text = [](std::size_t n) { return std::string(n, 'n'); };
  const Case cases[] = {
      {"upsert_entity", {{"entity_id", text(201)}, {"entity_type", "Person"}, {"display_name", "Ann"}},
       "'entity_id' is 201 characters long; at most 200 characters are accepted"},
      {"upsert_entity", {{"entity_id", "p"}, {"entity_type", text(101)}, {"display_name", "Ann"}},
       "'entity_type' is 101 characters long; at most 100 characters are accepted"},
      {"upsert_entity", {{"entity_id", "p"}, {"entity_type", "Person"}, {"display_name", text(300000)}},
       "'display_name' is 300000 characters long; at most 500 characters are accepted"},
      {"batch_upsert_entities",
       {{"entities", Json::array({Json{{"entity_id", "p"}, {"entity_type", "Person"}, {"display_name", text(501)}}})}},
       "'entities[0].display_name' is 501 characters long; at most 500 characters are accepted"},
      {"add_relationship", {{"subject", text(201)}, {"predicate", "KNOWS"}, {"object", "b"}},
       "'subject' is 201 characters long; at most 200 characters are accepted"},
      {"add_relationship", {{"subject", "a"}, {"predicate", "KNOWS"}, {"object", text(5000)}},
       "'object' is 5000 characters long; at most 200 characters are accepted"},
      {"create_task", {{"title", "t"}, {"category", text(101)}},
       "'category' is 101 characters long; at most 100 characters are accepted"},
      {"update_task", {{"task_id", "x"}, {"title", "t"}, {"location", text(501)}},
       "'location' is 501 characters long; at most 500 characters are accepted"},
      {"append_daily_log", {{"text", text(300000)}},
       "'text' is 300000 characters long; at most 20000 characters are accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.tool, c.arguments), c.message) << c.tool;
  // A NUL does not hide the length.
  EXPECT_EQ(refusal("upsert_entity", {{"entity_id", std::string(1, '\0') + text(200)}, {"entity_type", "Person"},
                                      {"display_name", "Ann"}}),
            "'entity_id' is 201 characters long; at most 200 characters are accepted");
  EXPECT_TRUE(events_->named("vault-data-changed").empty());
}

TEST_F(AgentRequests, ControlCharactersInNamesAndTitlesAreRefused) {
  // Built by appending the character, since a literal "a\0b" converted to std::string would end at
  // the NUL and leave just "a".
  const std::string nul = std::string("a") + '\0' + "b";
  // The message names the first offending character by code point in four hex digits, so a newline
  // is U+000A. The file name with \x01 is written as two literals because the "b" after it would
  // otherwise be read as a further hex digit of the escape.
  const Case cases[] = {
      {"create_task", {{"title", nul}}, "'title' holds the control character U+0000"},
      {"create_task", {{"title", "t"}, {"location", "a\nb"}}, "'location' holds the control character U+000A"},
      {"upsert_entity", {{"entity_id", "p"}, {"entity_type", "Person"}, {"display_name", nul}},
       "'display_name' holds the control character U+0000"},
      {"add_relationship", {{"subject", nul}, {"predicate", "KNOWS"}, {"object", "b"}},
       "'subject' holds the control character U+0000"},
      {"create_document", {{"filename", "a\x01" "b.md"}, {"content", "x"}}, "'filename' holds the control character U+0001"},
      {"ingest_structured_data", {{"filename", std::string("a") + '\0' + "b.json"}, {"data", Json::object()}},
       "'filename' holds the control character U+0000"},
  };
  for (const auto& c : cases) {
    const std::string message = refusal(c.tool, c.arguments);
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.tool << "\n" << message;
  }
  std::vector<std::string> written;
  // Collects the vault's ordinary files, passing over databases and names that begin with a dot,
  // which are there whether or not a call wrote anything.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(vault_.dir().path()))
    if (entry.is_regular_file() && entry.path().extension() != ".db" && entry.path().filename().string()[0] != '.')
      written.push_back(entry.path().filename().string());
  // "a" is the name that would appear if "a\0b.json" reached the file system as a C string and
  // were cut at the NUL.
  EXPECT_TRUE(std::find(written.begin(), written.end(), "a") == written.end());
  EXPECT_TRUE(events_->named("vault-data-changed").empty());
}

TEST_F(AgentRequests, StructuredDataGoesOnlyToAJsonFileOfTheVault) {
  const Case cases[] = {
      {"ingest_structured_data", {{"filename", "notes.md"}, {"data", {{"a", 1}}}},
       "'filename' must name a JSON file ending in .json (got 'notes.md')"},
      {"ingest_structured_data", {{"filename", "file:///etc/passwd"}, {"data", {{"a", 1}}}},
       "'filename' must be a path inside the vault, not a URL (got 'file:///etc/passwd')"},
      {"ingest_structured_data", {{"filename", "https://example.org/x.json"}, {"data", {{"a", 1}}}},
       "'filename' must be a path inside the vault, not a URL (got 'https://example.org/x.json')"},
  };
  // These names have the right type and length; it is their meaning as a path that is refused, yet
  // the reply is the same -32602 kind.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.tool, c.arguments), c.message);
  EXPECT_FALSE(std::filesystem::exists(vault_.dir().path() / "file:"));
  EXPECT_FALSE(std::filesystem::exists(vault_.dir().path() / "notes.md"));
}

TEST_F(AgentRequests, DeletingWhatDoesNotExistIsAFailedCall) {
  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, Json>>{
           {"delete_entity", {{"entity_id", "person-nobody"}}},
           {"delete_relationship", {{"triple_id", "no-such-triple"}}}}) {
    const Json reply = call(tool, arguments);
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    // The call is well formed, so the failure arrives as a tool result and not as a JSON-RPC
    // error. Since the default is false, isError must be present and true.
    EXPECT_EQ(reply["result"].value("isError", false), true) << tool << " " << reply.dump();
    EXPECT_EQ(reply["result"]["structuredContent"]["status"], "error");
  }
}

TEST_F(AgentRequests, StorageRefusalsReachAgentsAndTheActivityLogWithoutTheInternalPrefix) {
  // The arguments pass the door, so this failure comes from further in. The agent should still
  // read which task was meant, without the storage layer's own prefix.
  const Json reply = call("update_task", {{"task_id", "no-such-task"}, {"title", "x"}});
  const std::string text = reply["result"]["content"][0]["text"];
  EXPECT_EQ(text.find("Query execution failed"), std::string::npos) << text;
  EXPECT_NE(text.find("no-such-task"), std::string::npos) << text;
  const Json missing = call("set_document_provenance", {{"filename", "missing.md"}, {"provenance", "source"}});
  EXPECT_EQ(missing["result"]["structuredContent"]["error"], "No indexed file matching 'missing.md' in the vault");
  for (const auto& entry : events_->named("mcp-agent-log"))
    EXPECT_EQ(entry.dump().find("Query execution failed"), std::string::npos) << entry.dump();
  // Both failed calls are logged, unlike calls refused at the door, which leave no entry in the
  // first test. The count also shows that the loop above had entries to look at.
  EXPECT_EQ(events_->named("mcp-agent-log").size(), 2u);
}

}  // namespace
