// The relationship, query, health and suggestion tools over a real database.
#include "mcp_tools/relationship_tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/graph_triple_batch.hpp"
#include "db/graph_triples.hpp"
#include "graph_tools_fixture.hpp"

namespace {

using common::Json;
using graph_tools_test::GraphTools;
using graph_tools_test::is_tool_error;
using graph_tools_test::structured;
using graph_tools_test::text_of;

// Seeds relationships straight through the db functions instead of the tools, so seeding leaves no
// agent log or change event. The batch test relies on that: it calls link first and still expects
// exactly one log and one change afterwards.
class RelationshipTools : public GraphTools {
 protected:
  // A failed ASSERT here returns from link alone, so the test that called it runs on with the row
  // missing and fails again later. Leaving out the confidence passes nullopt and leaves the value
  // to storage.
  void link(const std::string& s, const std::string& p, const std::string& o, std::optional<double> c = std::nullopt) {
    auto r = db::add_relationship(db(), s, p, o, c);
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }
  // Three people, two employers, one school.
  void add_fixture_graph() {
    // The order of these four calls matters: the query and delete tests compare the triple ids
    // they get back in insertion order. The 0.856 also serves a display check, since the query
    // text must show it as 86%.
    link("person-ada", "WORKS_FOR", "org-acme", 0.856);
    link("person-bo", "WORKS_FOR", "org-zenith", 1.0);
    link("person-ada", "ATTENDED", "school-north", 0.5);
    link("person-cy", "KNOWS", "person-ada", 0.125);
  }
};

// Sends arguments that must be turned away before any storage work and compares each complete
// reply. Refusals of this kind carry an error member with code -32602, whereas a failure in
// storage comes back as a tool error.
TEST_F(RelationshipTools, RefusedArgumentsAreJsonRpcErrorsAndNothingIsLogged) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* message;
  };
  // Each message is pasted unchanged into the expected JSON text, so quotes inside it must already
  // be escaped for JSON. That is why the batch case writes \\\" in C++: it becomes \" in the
  // reply.
  const Case cases[] = {
      {"add_relationship", R"({"subject": "a", "predicate": "KNOWS", "object": ""})",
       "Missing 'subject', 'predicate', or 'object'"},
      {"add_relationship", R"({"subject": "a", "predicate": 3, "object": "b"})",
       "'predicate' must be a string of at most 200 characters (got 3)"},
      {"add_relationship", "null", "Missing 'subject', 'predicate', or 'object'"},
      {"batch_add_relationships", R"({"relationships": []})", "Missing or empty 'relationships' array"},
      {"batch_add_relationships", R"({"relationships": "a KNOWS b"})",
       "'relationships' must be an array of objects (got \\\"a KNOWS b\\\")"},
      {"delete_relationship", R"({"subject": "a", "predicate": "KNOWS"})",
       "Must provide either 'triple_id' OR all of 'subject', 'predicate', 'object'"},
      {"delete_relationship", R"({"triple_id": 12, "subject": "a", "object": "b"})", "'triple_id' must be a string (got 12)"},
      {"suggest_entities", R"({"filename": ""})", "Missing 'filename' parameter"},
      {"suggest_entities", R"({"types": ["Person"]})", "Missing 'filename' parameter"},
  };
  for (const auto& c : cases) {
    // The arguments go in as JSON text, which lets one case send a bare null instead of an object.
    // The id 11 must come back in the reply.
    Json reply = call(c.tool, c.arguments, 11);
    // Comparing the dumped text rather than single fields also fails on an extra member or a
    // changed member order.
    EXPECT_EQ(common::dump_compact(reply),
              fmt::format(R"({{"jsonrpc":"2.0","error":{{"code":-32602,"message":"{}"}},"id":11}})", c.message))
        << c.tool << " " << c.arguments;
  }
  // The events are not cleared inside the loop, so a log line or change left by any one of the
  // cases would show here.
  EXPECT_TRUE(logs().empty() && changes().empty());
}

// Adds one and the same triple with different confidences, then tries values that must be refused,
// then a predicate that storage rejects. The three parts separate what is stored, what is stopped
// at the arguments and what fails later.
TEST_F(RelationshipTools, AddRelationshipPassesOnlyNumericConfidence) {
  struct Case {
    const char* confidence;  // JSON text; null: absent
    double stored;
  };
  // All four cases write the same triple id, so each one also shows that a later add replaces the
  // stored confidence. The 0 after 0.5 proves that zero is kept as a value and not taken for an
  // absent one, which would give 1.0.
  const Case cases[] = {
      {nullptr, 1.0}, {"0.5", 0.5}, {"0", 0.0}, {"1", 1.0},
  };
  for (const auto& c : cases) {
    // Without this, only_log and changes would also see the calls of earlier passes.
    events_->clear();
    // The predicate is given as "works for" on purpose: the result and the row carry WORKS_FOR,
    // while the log's arguments keep the wording of the call.
    Json args = {{"subject", "person-ada"}, {"predicate", "works for"}, {"object", "org-acme"}};
    if (c.confidence) args["confidence"] = Json::parse(c.confidence);
    Json reply = call("add_relationship", args);
    ASSERT_FALSE(is_tool_error(reply)) << text_of(reply);
    // The expected score runs through the same dumper as the reply, so 0.0 and 1.0 are written
    // alike on both sides.
    EXPECT_EQ(common::dump_compact(structured(reply)),
              fmt::format(R"({{"triple_id":"person-ada_WORKS_FOR_org-acme","subject_id":"person-ada",)"
                          R"("predicate":"WORKS_FOR","object_id":"org-acme","confidence_score":{}}})",
                          common::dump_compact(Json(c.stored))))
        << (c.confidence ? c.confidence : "absent");
    // Reads the row itself, because the reply alone would not prove that the new confidence
    // reached the table. The helper returns text, hence the conversion.
    EXPECT_DOUBLE_EQ(
        std::stod(one("SELECT confidence_score FROM knowledge_graph WHERE triple_id = 'person-ada_WORKS_FOR_org-acme'")),
        c.stored);
    EXPECT_EQ(text_of(reply), "Relationship added successfully.\nperson-ada \u2192 WORKS_FOR \u2192 org-acme");
    // The logged arguments name the three parts of the triple only, so a confidence given in the
    // call does not show there.
    Json log = only_log();
    EXPECT_EQ(log["arguments"], "subject='person-ada', predicate='works for', object='org-acme'");
    EXPECT_EQ(log["message"], "Agent added graph relationship person-ada \u2192 org-acme");
    EXPECT_EQ(log["response"], "Success: person-ada \u2192 WORKS_FOR \u2192 org-acme");
    auto changed = changes();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(common::dump_compact(changed[0]["areas"]), R"(["graph"])");
    EXPECT_EQ(changed[0]["summary"], "Agent linked person-ada \u2192 org-acme");
  }
  // A confidence of another form or outside 0 to 1 never becomes one the
  // agent did not give: the door refuses it and nothing is stored.
  events_->clear();
  // The values are kept as JSON text so that the same string serves as input and as the end of the
  // message: the quoted case must be reported as (got "0.5"), with its quotes.
  for (const char* confidence : {R"("0.5")", "7", "-2", "true"}) {
    Json args = {{"subject", "person-ada"}, {"predicate", "mentors"}, {"object", "org-acme"}};
    args["confidence"] = Json::parse(confidence);
    EXPECT_EQ(call("add_relationship", args)["error"]["message"],
              std::string("'confidence' must be a number from 0 to 1 (got ") + confidence + ")");
  }
  EXPECT_TRUE(logs().empty());
  // Looks for the upper-case form, since that is how a given "mentors" would have been stored.
  EXPECT_EQ(one("SELECT COUNT(*) FROM knowledge_graph WHERE predicate = 'MENTORS'"), "0");

  events_->clear();
  // This predicate is a string of acceptable length, so it passes the argument check and is
  // refused further in. The reply is therefore a tool error, and unlike the refusals above it
  // leaves a log line.
  Json reply = call("add_relationship", R"({"subject": "a", "predicate": "no-such/predicate!", "object": "b"})");
  EXPECT_TRUE(is_tool_error(reply));
  EXPECT_TRUE(text_of(reply).starts_with("Failed to add relationship: ")) << text_of(reply);
  // The log gives the same reason as the reply under another prefix. Cutting the reply's prefix
  // off by its length leaves the bare reason to compare.
  EXPECT_EQ(only_log()["response"], "Error: " + text_of(reply).substr(std::string("Failed to add relationship: ").size()));
  EXPECT_TRUE(changes().empty());
}

// One call brings together the three outcomes an item can have here: already present, created and
// rejected. A bad item neither stops the others nor turns the whole call into a tool error.
TEST_F(RelationshipTools, BatchAddReturnsStorageResult) {
  // Makes the first item of the batch a duplicate. The batch spells the predicate "knows", so the
  // match has to be made on the canonical form.
  link("person-ada", "KNOWS", "person-bo");
  Json reply = call("batch_add_relationships", R"({"relationships": [
      {"subject": "person-ada", "predicate": "knows", "object": "person-bo"},
      {"subject": "person-ada", "predicate": "MENTORS", "object": "person-cy", "confidence": 0.4},
      {"subject": " ", "predicate": "KNOWS", "object": "person-cy"}
    ]})");
  ASSERT_FALSE(is_tool_error(reply));
  // The skipped duplicate counts neither as created nor as an error, but it is still listed under
  // relationships with its canonical predicate. The rejected item appears only under errors,
  // repeated as it was given.
  EXPECT_EQ(common::dump_compact(structured(reply)),
            R"({"created":1,"errors":[{"relationship":{"subject":" ","predicate":"KNOWS","object":"person-cy"},)"
            R"("error":"Missing or empty subject"}],"relationships":[)"
            R"({"subject":"person-ada","predicate":"KNOWS","object":"person-bo","status":"skipped_duplicate"},)"
            R"({"subject":"person-ada","predicate":"MENTORS","object":"person-cy","status":"created"}]})");
  EXPECT_EQ(text_of(reply), common::dump_compact(structured(reply)));
  Json log = only_log();
  // Log and change summary count the items asked for, which is 3, while the response line counts
  // the outcomes.
  EXPECT_EQ(log["arguments"], "relationships_count=3");
  EXPECT_EQ(log["message"], "Agent batch added 3 relationships");
  EXPECT_EQ(log["response"], "Success: 1 created, 1 errors");
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0]["summary"], "Agent batch added 3 relationships");
}

// Covers deletion by id and by the three parts, and the ways it can fail. The cases share one
// graph and are not independent of each other.
TEST_F(RelationshipTools, DeleteRelationshipByIdOrPartsAndNotFound) {
  add_fixture_graph();
  struct Case {
    const char* arguments;
    // Kept apart from announced so that a case states both expectations: a failed deletion is an
    // error for the agent and must not tell the desktop that data changed.
    bool tool_error;
    std::string text;
    const char* log_arguments;
    const char* response;
    bool announced;
  };
  // The order is part of the test. The second case removes person-bo's relationship, so the third,
  // asking for the same one, finds nothing. The logged arguments tell an absent argument (None)
  // from an empty one (Some("")) and show quotes and line breaks escaped.
  const Case cases[] = {
      {R"({"triple_id": "person-ada_WORKS_FOR_org-acme"})", false,
       "Deleted relationship triple 'person-ada_WORKS_FOR_org-acme'.",
       R"(triple_id=Some("person-ada_WORKS_FOR_org-acme") subject=None predicate=None object=None)", "Status: deleted",
       true},
      {R"({"subject": "person-bo", "predicate": "works for", "object": "org-zenith"})", false,
       "Deleted relationship: person-bo \u2192 WORKS_FOR \u2192 org-zenith",
       R"(triple_id=None subject=Some("person-bo") predicate=Some("works for") object=Some("org-zenith"))",
       "Status: deleted", true},
      // Nothing deleted where a deletion was asked for is a failed call.
      {R"({"subject": "person-bo", "predicate": "WORKS_FOR", "object": "org-zenith"})", true,
       "Relationship not found.",
       R"(triple_id=None subject=Some("person-bo") predicate=Some("WORKS_FOR") object=Some("org-zenith"))",
       "Status: not_found", false},
      // An empty id passes the argument check and is storage's to refuse.
      {R"({"triple_id": ""})", true, "Failed to delete relationship: triple_id cannot be empty",
       R"(triple_id=Some("") subject=None predicate=None object=None)", "Error: triple_id cannot be empty", false},
      {R"({"triple_id": "say \"hi\"\n"})", true, "Relationship not found.",
       R"(triple_id=Some("say \"hi\"\n") subject=None predicate=None object=None)", "Status: not_found", false},
  };
  for (const auto& c : cases) {
    events_->clear();
    Json reply = call("delete_relationship", c.arguments);
    EXPECT_EQ(is_tool_error(reply), c.tool_error) << c.arguments;
    EXPECT_EQ(text_of(reply), c.text) << c.arguments;
    // Every case logs, the failed ones too, and the message is the same for all of them. Only the
    // response line tells what came of the call.
    Json log = only_log();
    EXPECT_EQ(log["arguments"], c.log_arguments);
    EXPECT_EQ(log["message"], "Agent deleted a knowledge graph relationship");
    EXPECT_EQ(log["response"], c.response);
    auto changed = changes();
    EXPECT_EQ(changed.size(), c.announced ? 1u : 0u) << c.arguments;
    // The size check above is an EXPECT and does not stop the test, and changed may be empty here,
    // so the first element is read only where a change is expected.
    if (c.announced) {
      EXPECT_EQ(changed[0]["summary"], "Agent deleted a relationship triple");
    }
  }
  // Two of the four fixture rows must be left, which shows that the failing calls removed nothing
  // and the successful ones no more than their own row.
  EXPECT_EQ(rows("SELECT triple_id FROM knowledge_graph ORDER BY rowid"),
            (std::vector<std::string>{"person-ada_ATTENDED_school-north", "person-cy_KNOWS_person-ada"}));
}

// Runs exact and substring filters in a different case from the stored ids. Each case checks the
// result, the reported limit and the log line together.
TEST_F(RelationshipTools, QueryFiltersWithoutRegardToCase) {
  add_fixture_graph();
  struct Case {
    const char* arguments;
    std::vector<std::string> triples;
    // The limit the reply reports: 50 when the call gives none, otherwise the given value.
    std::uint64_t limit;
    const char* log_arguments;
  };
  // Empty strings filter nothing, so the second case gets all four rows although six filters are
  // present. Filters combine by narrowing: PERSON-ADA is the subject of two rows, and SCHOOL in
  // the object leaves one of them.
  const Case cases[] = {
      {R"({"predicate_contains": "works"})",
       {"person-ada_WORKS_FOR_org-acme", "person-bo_WORKS_FOR_org-zenith"}, 50,
       "KnowledgeGraphQuery { subject: None, predicate: None, object: None, subject_contains: None, "
       R"(predicate_contains: Some("works"), object_contains: None })"},
      {R"({"subject": "", "predicate": "", "object": "", "subject_contains": "", "predicate_contains": "",
          "object_contains": "", "limit": 200})",
       {"person-ada_WORKS_FOR_org-acme", "person-bo_WORKS_FOR_org-zenith", "person-ada_ATTENDED_school-north",
        "person-cy_KNOWS_person-ada"},
       200,
       R"(KnowledgeGraphQuery { subject: Some(""), predicate: Some(""), object: Some(""), subject_contains: Some(""), )"
       R"(predicate_contains: Some(""), object_contains: Some("") })"},
      {R"({"subject": "PERSON-ADA", "object_contains": "SCHOOL"})",
       {"person-ada_ATTENDED_school-north"}, 50,
       R"(KnowledgeGraphQuery { subject: Some("PERSON-ADA"), predicate: None, object: None, subject_contains: None, )"
       R"(predicate_contains: None, object_contains: Some("SCHOOL") })"},
      {R"({"object": "person-nobody"})", {}, 50,
       "KnowledgeGraphQuery { subject: None, predicate: None, object: Some(\"person-nobody\"), subject_contains: None, "
       "predicate_contains: None, object_contains: None }"},
  };
  for (const auto& c : cases) {
    events_->clear();
    Json reply = call("query_knowledge_graph", c.arguments);
    ASSERT_FALSE(is_tool_error(reply)) << text_of(reply);
    const Json& value = structured(reply);
    std::vector<std::string> ids;
    // Collected in reply order, so the comparison below checks the ordering as well as the set of
    // rows.
    for (const auto& t : value["triples"]) ids.push_back(t["triple_id"].get<std::string>());
    EXPECT_EQ(ids, c.triples) << c.arguments;
    EXPECT_EQ(value["count"], c.triples.size());
    // Count and total agree because no case matches more rows than its limit allows.
    EXPECT_EQ(value["total"], c.triples.size());
    EXPECT_EQ(value["limit"], c.limit);
    Json log = only_log();
    EXPECT_EQ(log["arguments"], c.log_arguments);
    EXPECT_EQ(log["message"], "Agent queried Knowledge Graph with filters");
    EXPECT_EQ(log["response"], fmt::format("Returned: {} of {} relationship linkages", ids.size(), ids.size()));
    // Finding nothing is a successful call here, unlike in delete_relationship, and has a text of
    // its own.
    if (ids.empty()) {
      EXPECT_EQ(text_of(reply), "No matching relationship paths found in graph.");
    }
  }
  EXPECT_TRUE(changes().empty());

  // Checks the complete readable text once. 0.856 is shown rounded as 86% and 1.0 as 100%.
  Json reply = call("query_knowledge_graph", R"({"predicate_contains": "works"})");
  EXPECT_EQ(text_of(reply),
            "Knowledge Graph Matches:\n"
            "person-ada \u2500\u2500\u2500 WORKS_FOR \u2500\u2500\u2500\u25B6 org-acme (confidence: 86%)\n"
            "person-bo \u2500\u2500\u2500 WORKS_FOR \u2500\u2500\u2500\u25B6 org-zenith (confidence: 100%)");
}

// Starts on an empty graph, then pages through 120 rows. Page size, row numbers and footer have to
// agree for full, partial and exhausted pages.
TEST_F(RelationshipTools, BrowsePagesWithFooter) {
  Json reply = call("browse_knowledge_graph", "{}");
  EXPECT_EQ(text_of(reply), "Knowledge graph is empty \u2014 no relationship triples found.");
  // With nothing further to fetch, next_offset is null rather than a number, so a client can stop
  // on it.
  EXPECT_EQ(common::dump_compact(structured(reply)),
            R"({"count":0,"triples":[],"total":0,"returned":0,"offset":0,"limit":50,"truncated":false,"next_offset":null})");
  EXPECT_EQ(only_log()["arguments"], "limit=50, offset=0");

  std::vector<Json> items;
  // 120 rows make two full pages of the default 50 and a last one of 20. The names are numbered
  // from 0 and padded to three digits, so row 101 is person-100.
  for (int n = 0; n < 120; ++n)
    items.push_back(Json{{"subject", fmt::format("person-{:03}", n)}, {"predicate", "KNOWS"}, {"object", "person-hub"}});
  ASSERT_TRUE(db::batch_add_relationships(db(), items).ok());

  struct Case {
    const char* arguments;
    // Counted from 1, as in the footer. The case with an empty page puts 0 here and never uses it.
    std::uint64_t first;  // row number of the first triple
    std::uint64_t returned;
    const char* footer;
  };
  // The footer's next offset is the offset plus the rows returned: 100 and 10 give rows 101-110
  // and offset=110. From offset 100 with the default limit only 20 rows remain, the listing ends
  // there and no footer may appear.
  const Case cases[] = {
      {"{}", 1, 50, "\n\nShowing 1-50 of 120. Pass offset=50 for the next page."},
      {R"({"offset": 100, "limit": 10})", 101, 10, "\n\nShowing 101-110 of 120. Pass offset=110 for the next page."},
      {R"({"offset": 100})", 101, 20, ""},
      {R"({"offset": 120})", 0, 0, ""},
  };
  for (const auto& c : cases) {
    events_->clear();
    reply = call("browse_knowledge_graph", c.arguments);
    const std::string text = text_of(reply);
    const Json& value = structured(reply);
    EXPECT_EQ(value["count"], c.returned);
    EXPECT_EQ(value["total"], 120);
    if (c.returned == 0) {
      EXPECT_EQ(text, "Knowledge graph is empty \u2014 no relationship triples found.");
    } else {
      // The subtraction turns the row number into the number in the name: the page starting at row
      // 101 must begin with person-100.
      EXPECT_TRUE(text.starts_with(fmt::format(
          "Knowledge graph triples ({} shown of 120):\n\nperson-{:03} \u2500\u2500\u2500 KNOWS \u2500\u2500\u2500\u25B6 "
          "person-hub (confidence: 100%)\n",
          c.returned, c.first - 1)))
          << text;
    }
    // An empty footer string stands for "no footer at all". Then the word must not occur anywhere
    // in the text, which is stricter than checking the ending.
    if (*c.footer)
      EXPECT_TRUE(text.ends_with(c.footer)) << text;
    else
      EXPECT_EQ(text.find("Showing"), std::string::npos) << text;
    EXPECT_EQ(only_log()["response"], fmt::format("Returned: {} of 120 relationship triples", c.returned));
  }
}

// Checks the report's text and log line against its own structured numbers, first for an empty
// graph and then for one with known flaws.
TEST_F(RelationshipTools, GraphHealthTextCarriesTheCounts) {
  // Takes the structured report as the reference and requires the same numbers in the text and in
  // the log response. Whether the numbers themselves are right is left to the caller. EXPECT is
  // used throughout because ASSERT needs a function returning void.
  auto expect_health = [&](const char* arguments) -> Json {
    events_->clear();
    Json reply = call("get_graph_health", arguments);
    EXPECT_FALSE(is_tool_error(reply));
    const Json& report = structured(reply);
    auto n = [&](const char* key) { return report[key].get<std::int64_t>(); };
    EXPECT_EQ(text_of(reply),
              fmt::format("Knowledge Graph Health\n"
                          "Total entities (including Data_Source file stubs): {}\n"
                          "Total entities excluding file stubs: {}\n"
                          "Total relationships: {}\n"
                          "Orphan entities (no relationships): {}\n"
                          "Possible duplicate entity clusters: {}\n"
                          "Predicate spelling variance clusters: {}\n"
                          "Entities with thin/empty metadata: {}\n"
                          "\n"
                          "Duplicate clusters can be reviewed and resolved with merge_entities. Orphans and "
                          "thin-metadata entities are candidates for add_relationship / upsert_entity follow-up, not "
                          "necessarily errors.",
                          n("total_entities"), n("total_entities_excluding_stubs"), n("total_relationships"),
                          n("orphan_entity_count"), n("possible_duplicate_cluster_count"),
                          n("predicate_variance_count"), n("thin_metadata_count")));
    Json log = only_log();
    EXPECT_EQ(log["arguments"], "");
    EXPECT_EQ(log["message"], "Agent requested knowledge-graph health report");
    EXPECT_EQ(log["response"],
              fmt::format("Returned: entities={} (excluding_stubs={}) orphans={} dup_clusters={} "
                          "predicate_variance={} thin_metadata={}",
                          n("total_entities"), n("total_entities_excluding_stubs"), n("orphan_entity_count"),
                          n("possible_duplicate_cluster_count"), n("predicate_variance_count"),
                          n("thin_metadata_count")));
    // Returned by value, since reply ends with this lambda and a reference into it would dangle.
    return report;
  };

  Json empty = expect_health("{}");
  EXPECT_EQ(empty["total_relationships"], 0);
  EXPECT_EQ(empty["possible_duplicate_cluster_count"], 0);

  // Every count different from the others, so a swapped line shows.
  add_fixture_graph();
  // The new id differs from person-ada by one letter, which gives the duplicate search a pair to
  // find.
  link("person-ada", "KNOWS", "person-adah");
  // Written around the predicate canonicalisation, which would fold the variant.
  exec("INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id, confidence_score) "
       "VALUES ('t-variant', 'person-bo', 'WORK_FOR', 'org-acme', 1.0)");
  Json full = expect_health("{}");
  // Four fixture rows, the link to person-adah and the row inserted directly make 6. The two
  // cluster counts are only bounded from below, so the test does not depend on how the other
  // similar ids are grouped.
  EXPECT_EQ(full["total_relationships"], 6);
  EXPECT_GE(full["possible_duplicate_cluster_count"].get<int>(), 1);
  EXPECT_GE(full["predicate_variance_count"].get<int>(), 1);
  // expect_health clears the events first, so this speaks for the second report alone.
  EXPECT_TRUE(changes().empty());
}

// Seeds two text chunks of one file and checks how the type list and the confidence floor reduce
// the candidates.
TEST_F(RelationshipTools, SuggestEntitiesFiltersTypesAndReturnsStorageResult) {
  // The line breaks inside the raw string are part of the stored text, and the continuation lines
  // start at the margin because indentation would be stored too.
  exec(R"(INSERT INTO embeddings (chunk_id, content, source_file) VALUES
          ('c1', 'Contact: Maria Lopez
Senior engineer', '/v/Resume.md'),
          ('c2', 'He worked at Harbor Widgets Inc.
Skills: Python, JavaScript', '/v/Resume.md'))");
  struct Case {
    const char* arguments;
    std::vector<std::string> types;  // of every candidate, in order
    const char* response;
  };
  // The name "resume" finds /v/Resume.md without its case, folder or extension. An empty types
  // list admits no type at all, so it yields no candidates; leaving types out admits all of them,
  // as the second case shows.
  const Case cases[] = {
      {R"({"filename": "resume", "types": ["Person"]})", {"Person"},
       "Success: Found 1 entity candidates in 'resume'"},
      {R"({"filename": "resume", "min_confidence": 0.9})", {"Person", "Organization"},
       "Success: Found 2 entity candidates in 'resume'"},
      {R"({"filename": "resume", "types": [], "min_confidence": 0.9})", {}, "Success: No entity candidates found in 'resume'"},
  };
  for (const auto& c : cases) {
    events_->clear();
    Json reply = call("suggest_entities", c.arguments);
    ASSERT_FALSE(is_tool_error(reply)) << text_of(reply);
    const Json& value = structured(reply);
    std::vector<std::string> types;
    for (const auto& candidate : value["candidates"]) types.push_back(candidate["type"].get<std::string>());
    EXPECT_EQ(types, c.types) << c.arguments;
    // This tool's text is the structured result dumped as JSON, not a readable listing.
    EXPECT_EQ(text_of(reply), common::dump_compact(value));
    Json log = only_log();
    EXPECT_EQ(log["message"], fmt::format("Agent requested entity suggestions for '{}'", value["filename"].get<std::string>()));
    EXPECT_EQ(log["response"], c.response);
  }
  // A file that is not indexed is no file without names.
  Json missing = call("suggest_entities", R"({"filename": "missing.md"})");
  // Contrast with the last case above, where an indexed file without matching candidates was a
  // success.
  EXPECT_TRUE(is_tool_error(missing)) << text_of(missing);
  EXPECT_NE(text_of(missing).find("No indexed file matches 'missing.md'"), std::string::npos) << text_of(missing);
  EXPECT_TRUE(changes().empty());
}

// Calls the formatter directly on hand-made triples, without the database, so that values of the
// wrong kind can be tried too.
TEST_F(RelationshipTools, TripleLineRoundsConfidenceHalfToEven) {
  struct Case {
    const char* triple;
    const char* line;
  };
  // 0.125 and 0.375 are exact in binary, so 12.5 and 37.5 are true ties: they go to 12 and 38,
  // where rounding half up would give 13 and 38. A score given as a string prints as ?, and so do
  // ids that are not strings and a missing predicate.
  const Case cases[] = {
      {R"({"subject_id": "a", "predicate": "P", "object_id": "b", "confidence_score": 0.856})",
       "a \u2500\u2500\u2500 P \u2500\u2500\u2500\u25B6 b (confidence: 86%)"},
      {R"({"subject_id": "a", "predicate": "P", "object_id": "b", "confidence_score": 1})",
       "a \u2500\u2500\u2500 P \u2500\u2500\u2500\u25B6 b (confidence: 100%)"},
      {R"({"subject_id": "a", "predicate": "P", "object_id": "b", "confidence_score": 0.125})",
       "a \u2500\u2500\u2500 P \u2500\u2500\u2500\u25B6 b (confidence: 12%)"},
      {R"({"subject_id": "a", "predicate": "P", "object_id": "b", "confidence_score": 0.375})",
       "a \u2500\u2500\u2500 P \u2500\u2500\u2500\u25B6 b (confidence: 38%)"},
      {R"({"subject_id": "a", "predicate": "P", "object_id": "b", "confidence_score": "0.9"})",
       "a \u2500\u2500\u2500 P \u2500\u2500\u2500\u25B6 b (confidence: ?)"},
      {R"({"subject_id": 1, "object_id": null})", "? \u2500\u2500\u2500 ? \u2500\u2500\u2500\u25B6 ? (confidence: ?)"},
  };
  std::vector<Json> triples;
  std::string joined;
  for (const auto& c : cases) {
    triples.push_back(Json::parse(c.triple));
    EXPECT_EQ(mcp_tools::format_kg_triple_line(triples.back()), c.line) << c.triple;
    // Builds the expected list beside the single lines: separated by line breaks, with none after
    // the last and no heading.
    joined += (joined.empty() ? "" : "\n") + std::string(c.line);
  }
  EXPECT_EQ(mcp_tools::format_kg_triples_text(triples), joined);
}

}  // namespace
