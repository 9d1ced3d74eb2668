// The entity tools over a real database: argument refusals, replies, texts,
// agent log lines and change events.
#include "mcp_tools/entity_tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tuple>

#include "common/time_format.hpp"
#include "db/graph_entities.hpp"
#include "db/agent_scopes.hpp"
#include "db/graph_triples.hpp"
#include "graph_tools_fixture.hpp"

namespace {

using common::Json;
using graph_tools_test::GraphTools;
using graph_tools_test::is_tool_error;
using graph_tools_test::structured;
using graph_tools_test::text_of;

// Expected both from the single upsert, after its "Failed to upsert entity: " prefix, and from the
// batch, where it stands alone as an entry's error.
constexpr const char* kReservedRefusal =
    "Refusing to write reserved entity id 'profile-default': only the dedicated profile sync path may update the "
    "user profile entity";

// Seeds entities and relationships straight through the db functions. That produces no agent log
// lines or change events, so only_log() and changes() see just what the tool calls caused.
class EntityTools : public GraphTools {
 protected:
  void add_entity(const std::string& id, const std::string& type, const std::string& name,
                  const std::optional<Json>& metadata = std::nullopt) {
    // An ASSERT in a helper leaves the helper only. A failed seed marks the test as failed, but
    // its body goes on.
    auto r = db::upsert_entity(db(), id, type, name, metadata);
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }
  // The ids need no entity behind them: the delete test links to several ids that it never adds.
  void link(const std::string& s, const std::string& p, const std::string& o) {
    auto r = db::add_relationship(db(), s, p, o, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }
};

TEST_F(EntityTools, RefusedArgumentsAreJsonRpcErrorsAndNothingIsLogged) {
  struct Case {
    const char* tool;
    // Raw JSON text, so that a row can also send something that is no object, such as ["name"].
    const char* arguments;
    const char* message;
  };
  const Case cases[] = {
      {"search_entities", "{}", "Missing 'name' parameter"},
      {"search_entities", R"({"name": ""})", "Missing 'name' parameter"},
      {"search_entities", R"({"name": 5})", "'name' must be a string of at most 4000 characters (got 5)"},
      {"search_entities", R"(["name"])",
       "The arguments of search_entities must be one JSON object of named arguments (got [\"name\"])"},
      {"get_entity", R"({"entity_id": ""})", "Missing 'entity_id' parameter"},
      {"get_entity", R"({"entity_id": null})", "Missing 'entity_id' parameter"},
      {"upsert_entity", R"({"entity_id": "p", "entity_type": "Person"})",
       "Missing 'entity_id', 'entity_type', or 'display_name'"},
      {"upsert_entity", R"({"entity_id": "p", "entity_type": "", "display_name": "P"})",
       "Missing 'entity_id', 'entity_type', or 'display_name'"},
      {"batch_upsert_entities", R"({"entities": []})", "Missing or empty 'entities' array"},
      {"batch_upsert_entities", R"({"entities": {"entity_id": "p"}})",
       "'entities' must be an array of objects (got {\"entity_id\":\"p\"})"},
      {"batch_upsert_entities", "{}", "Missing or empty 'entities' array"},
      {"delete_entity", R"({"dry_run": true})", "Missing 'entity_id' parameter"},
      {"merge_entities", R"({"source_entity_id": "a"})", "Missing 'source_entity_id' or 'target_entity_id' parameter"},
      {"merge_entities", R"({"source_entity_id": "a", "target_entity_id": ""})",
       "Missing 'source_entity_id' or 'target_entity_id' parameter"},
  };
  for (const auto& c : cases) {
    Json reply = call(c.tool, c.arguments, "req-9");
    // Built key by key in the order of the wire, because the comparison is between texts and a
    // different key order would fail. The id must come back as the text it was sent as.
    Json expected = Json::object();
    expected["jsonrpc"] = "2.0";
    expected["error"] = {{"code", -32602}, {"message", c.message}};
    expected["id"] = "req-9";
    EXPECT_EQ(common::dump_compact(reply), common::dump_compact(expected)) << c.tool << " " << c.arguments;
  }
  // Checked once after the loop, so it covers every row of the table.
  EXPECT_TRUE(logs().empty() && changes().empty());
}

TEST_F(EntityTools, SearchAppliesPageSizeRulesAndPagesWithFooter) {
  // 45 matches make two full pages of 20 and a last one of 5. The two-digit numbers keep the order
  // by name equal to the order by number; without the zero, 10 would sort before 2.
  for (int n = 1; n <= 45; ++n)
    add_entity(fmt::format("person-{:02}", n), "Person", fmt::format("Walker {:02}", n));

  struct Case {
    const char* arguments;
    // The page size the tool must have worked with, not the one asked for: 0 is raised to 1, a
    // missing limit becomes 20, and 10.0 counts as the whole number 10.
    std::uint64_t limit;
    std::uint64_t offset;
    std::uint64_t returned;
    const char* footer;  // the end of the text
  };
  const Case cases[] = {
      {R"({"name": "walker"})", 20, 0, 20, "\n\nShowing 1-20 of 45. Pass offset=20 for the next page."},
      {R"({"name": "walker", "limit": 0})", 1, 0, 1, "\n\nShowing 1-1 of 45. Pass offset=1 for the next page."},
      {R"({"name": "walker", "limit": 100})", 100, 0, 45, ""},
      {R"({"name": "walker", "limit": 10.0})", 10, 0, 10, "\n\nShowing 1-10 of 45. Pass offset=10 for the next page."},
      {R"({"name": "walker", "offset": 20})", 20, 20, 20, "\n\nShowing 21-40 of 45. Pass offset=40 for the next page."},
      {R"({"name": "walker", "offset": 40})", 20, 40, 5, ""},
  };
  for (const auto& c : cases) {
    // only_log() below is about this call alone, so earlier lines are cleared first.
    events_->clear();
    Json reply = call("search_entities", c.arguments);
    ASSERT_FALSE(is_tool_error(reply)) << c.arguments;
    const Json& value = structured(reply);
    EXPECT_EQ(value["count"], c.returned) << c.arguments;
    EXPECT_EQ(value["entities"].size(), c.returned) << c.arguments;
    EXPECT_EQ(value["total"], 45) << c.arguments;
    EXPECT_EQ(value["limit"], c.limit) << c.arguments;
    EXPECT_EQ(value["offset"], c.offset) << c.arguments;
    // Offset 20 with 20 returned reaches 40, which is short of 45, so more follows; offset 40 with
    // 5 returned reaches 45 and the page is the last.
    EXPECT_EQ(value["truncated"], c.offset + c.returned < 45) << c.arguments;
    const std::string text = text_of(reply);
    // Ids start at 1 and offsets at 0, so offset 20 has to open with person-21.
    EXPECT_TRUE(text.starts_with(fmt::format("Entities matching 'walker' ({} shown of 45):\n\nEntity ID: person-{:02}",
                                             c.returned, c.offset + 1)))
        << text;
    // Every text ends with the empty string, so a row without a footer needs the opposite check:
    // that no "Showing" line appears at all.
    if (*c.footer)
      EXPECT_TRUE(text.ends_with(c.footer)) << c.arguments << "\n" << text;
    else
      EXPECT_EQ(text.find("\n\nShowing"), std::string::npos) << c.arguments << "\n" << text;
    Json log = only_log();
    EXPECT_EQ(log["tool"], "search_entities");
    // The log too gives the page size that was applied: a limit of 0 is logged as limit=1.
    EXPECT_EQ(log["arguments"], fmt::format("name='walker', limit={}, offset={}", c.limit, c.offset));
    EXPECT_EQ(log["message"], "Agent searched entities for 'walker'");
    EXPECT_EQ(log["response"], fmt::format("Returned: {} of 45 entities", c.returned));
  }
  // A page size past the declared cap, or no whole number, is refused at the
  // door, which names the range: the agent reads it in tools/list too.
  events_->clear();
  // One value above the range, one below it, one that is not whole and one given as text. All four
  // get the same sentence up to "(got ", and only the value after it differs.
  for (const char* arguments : {R"({"name": "walker", "limit": 500})", R"({"name": "walker", "limit": -3})",
                                R"({"name": "walker", "limit": 2.5})", R"({"name": "walker", "limit": "10"})"}) {
    const Json reply = call("search_entities", arguments);
    EXPECT_EQ(reply["error"]["message"].get<std::string>().rfind("'limit' must be a whole number from 0 to 100 (got ", 0),
              0u)
        << reply.dump();
  }
  // An offset has no upper bound, so the message names only the lower one. An offset past the end
  // is answered with an empty page.
  EXPECT_EQ(call("search_entities", R"({"name": "walker", "offset": -1})")["error"]["message"],
            "'offset' must be a whole number of 0 or more (got -1)");
  EXPECT_TRUE(logs().empty());
  EXPECT_TRUE(changes().empty());
}

TEST_F(EntityTools, SearchBlocksAndEmptyPage) {
  // Added in the opposite order of their names: the reply lists org-b first because it is sorted
  // by display name. The search text differs in case from both names and still finds them.
  add_entity("org-a", "Organization", "Acme Works", Json{{"city", "Oslo"}});
  add_entity("org-b", "Organization", "Acme Labs");
  Json reply = call("search_entities", R"({"name": "ACME"})");
  EXPECT_EQ(text_of(reply),
            "Entities matching 'ACME' (2 shown of 2):\n\n"
            "Entity ID: org-b\nType: Organization\nDisplay Name: Acme Labs\nMetadata:\n{}"
            "\n\n---\n\n"
            "Entity ID: org-a\nType: Organization\nDisplay Name: Acme Works\nMetadata:\n{\n  \"city\": \"Oslo\"\n}");
  // An entity stored without metadata has no such key here, while the text above shows it as {}.
  // Both matches fit on one page, so next_offset is null.
  EXPECT_EQ(common::dump_compact(structured(reply)),
            R"({"count":2,"entities":[{"entity_id":"org-b","entity_type":"Organization","display_name":"Acme Labs"},)"
            R"({"entity_id":"org-a","entity_type":"Organization","display_name":"Acme Works","metadata":{"city":"Oslo"}}],)"
            R"("total":2,"returned":2,"offset":0,"limit":20,"truncated":false,"next_offset":null})");

  // Past the end: no footer, but the paging keys still carry the total.
  reply = call("search_entities", R"({"name": "acme", "offset": 5})");
  EXPECT_EQ(text_of(reply), "No entities found matching name 'acme'.");
  EXPECT_EQ(common::dump_compact(structured(reply)),
            R"({"count":0,"entities":[],"total":2,"returned":0,"offset":5,"limit":20,"truncated":false,"next_offset":null})");
}

TEST_F(EntityTools, GetEntityFoundAndNotFound) {
  add_entity("person-ada", "Person", "Ada Byron", Json{{"role", "analyst"}});
  Json reply = call("get_entity", R"({"entity_id": "person-ada"})", 4);
  // The whole reply is compared, envelope included, to fix the order of the keys, the added
  // "found" and an id that stays the number it was sent as.
  EXPECT_EQ(common::dump_compact(reply),
            R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"Entity ID: person-ada\nType: Person\n)"
            R"(Display Name: Ada Byron\nMetadata:\n{\n  \"role\": \"analyst\"\n}"}],"structuredContent":)"
            R"({"entity_id":"person-ada","entity_type":"Person","display_name":"Ada Byron","metadata":{"role":"analyst"},)"
            R"("found":true}},"id":4})");
  EXPECT_EQ(only_log()["response"], "Returned: entity 'person-ada'");

  events_->clear();
  reply = call("get_entity", R"({"entity_id": "person-nobody"})");
  // An unknown id is an ordinary answer with found set to false. delete_entity, by contrast,
  // treats one as a failed call.
  EXPECT_FALSE(is_tool_error(reply));
  EXPECT_EQ(common::dump_compact(structured(reply)), R"({"entity_id":"person-nobody","found":false})");
  EXPECT_EQ(text_of(reply), "No entity found with id 'person-nobody'.");
  Json log = only_log();
  EXPECT_EQ(log["arguments"], "entity_id='person-nobody'");
  EXPECT_EQ(log["message"], "Agent fetched entity 'person-nobody'");
  EXPECT_EQ(log["response"], "Returned: 0 entities");
}

// The three rows cover how the stamp meets existing keys. Without metadata an object is made for
// it; a given source is kept; a given updated_at is replaced where it stands; missing keys are
// added after the caller's own.
TEST_F(EntityTools, UpsertStampsObjectMetadataAndPassesOtherMetadataOn) {
  struct Case {
    const char* id;
    const char* name;      // far apart, so no entity is flagged as a duplicate
    const char* metadata;  // null: absent
    const char* stored;    // the stored metadata, with the stamp written as <now>
  };
  const Case cases[] = {
      {"person-a", "Pat Doe", nullptr, R"({"source":"mcp_agent","updated_at":"<now>"})"},
      {"person-b", "Quinn Marsh", R"({"source": "resume.md", "updated_at": "old", "k": 1})",
       R"({"source":"resume.md","updated_at":"<now>","k":1})"},
      {"person-c", "Yvette Lund", R"({"k": [1, 2]})", R"({"k":[1,2],"source":"mcp_agent","updated_at":"<now>"})"},
  };
  for (const auto& c : cases) {
    events_->clear();
    // The blanks around the type are there on purpose: they are trimmed from what is stored, but
    // the log line and the change summary below quote the type as it was given.
    Json args = {{"entity_id", c.id}, {"entity_type", "  person  "}, {"display_name", c.name}};
    // A null pointer leaves the key out altogether, which is not the same as sending a JSON null.
    if (c.metadata) args["metadata"] = Json::parse(c.metadata);
    Json reply = call("upsert_entity", args);
    ASSERT_FALSE(is_tool_error(reply)) << text_of(reply);
    Json stored = structured(reply);
    EXPECT_EQ(stored["entity_id"], c.id);
    EXPECT_EQ(stored["entity_type"], "person");
    Json metadata = stored["metadata"];
    // The time differs from run to run, so it is checked to be a valid RFC 3339 time and then
    // replaced by the fixed <now> of the table. If the stamp were missing, the comparison after
    // this block would fail.
    if (metadata.is_object() && metadata.contains("updated_at")) {
      EXPECT_TRUE(common::parse_rfc3339(metadata["updated_at"].get<std::string>()).has_value());
      metadata["updated_at"] = "<now>";
    }
    EXPECT_EQ(common::dump_compact(metadata), c.stored) << c.id;
    // Uses stored and not metadata: metadata is a copy whose time has been overwritten, while
    // stored still has the time that the reply's text shows.
    EXPECT_EQ(text_of(reply), "Entity upserted successfully.\n\n" + mcp_tools::format_entity_text(stored));

    Json log = only_log();
    EXPECT_EQ(log["arguments"],
              fmt::format("entity_id='{}', entity_type='  person  ', display_name='{}'", c.id, c.name));
    EXPECT_EQ(log["message"], fmt::format("Agent upserted entity '{}'", c.id));
    EXPECT_EQ(log["response"], fmt::format("Success: upserted entity '{}'", c.id));
    auto changed = changes();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(common::dump_compact(changed[0]["areas"]), R"(["entities","graph"])");
    EXPECT_EQ(changed[0]["tool"], "upsert_entity");
    EXPECT_EQ(changed[0]["summary"], fmt::format("Agent upserted   person   '{}'", c.name));
  }
}

// These calls pass the check for missing arguments and fail later, so they come back as a result
// marked isError and not as a JSON-RPC error. A type of three blanks gets this far, whereas an
// empty one is refused as missing.
TEST_F(EntityTools, UpsertFailuresAreToolErrorsWithoutChangeEvents) {
  struct Case {
    const char* arguments;
    std::string error;
  };
  const Case cases[] = {
      {R"({"entity_id": "profile-default", "entity_type": "User_Profile", "display_name": "Me"})",
       std::string("Failed to upsert entity: ") + kReservedRefusal},
      {R"({"entity_id": "x", "entity_type": "   ", "display_name": "X"})",
       "Failed to upsert entity: entity_type cannot be empty"},
  };
  for (const auto& c : cases) {
    events_->clear();
    Json reply = call("upsert_entity", c.arguments, 2);
    Json expected = Json::parse(R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":""}],"isError":true,
                                    "structuredContent":{"status":"error","error":""}},"id":2})");
    // The same sentence has to appear twice, in the text and in the structured error; the template
    // leaves both places empty.
    expected["result"]["content"][0]["text"] = c.error;
    expected["result"]["structuredContent"]["error"] = c.error;
    EXPECT_EQ(common::dump_compact(reply), common::dump_compact(expected));
    // The log line puts "Error: " in place of the reply's longer prefix, as in "Error: entity_type
    // cannot be empty".
    EXPECT_EQ(only_log()["response"], "Error: " + c.error.substr(std::string("Failed to upsert entity: ").size()));
    EXPECT_TRUE(changes().empty());
  }
  // The profile entity is there without being seeded by this test, and it still has its name after
  // the refused upsert.
  EXPECT_EQ(one("SELECT display_name FROM entities WHERE entity_id = 'profile-default'"), "My Profile");
}

// Without the guard the batch rewrote the profile entity (type, name and
// metadata) although the single upsert refuses it.
TEST_F(EntityTools, BatchUpsertRefusesTheProfileEntityLikeTheSingleUpsert) {
  // In SQL, joining anything to NULL gives NULL, so without COALESCE a profile lacking metadata
  // would hide its type and name from the comparison.
  const std::string before = one(
      "SELECT entity_type || '|' || display_name || '|' || COALESCE(metadata, 'NULL') FROM entities "
      "WHERE entity_id = 'profile-default'");
  // The third entry has blanks around the reserved id, so the guard has to look at the trimmed id.
  // The second is valid and must be stored even though it stands between refused ones.
  Json reply = call("batch_upsert_entities", R"({"entities": [
      {"entity_id": "profile-default", "entity_type": "Person", "display_name": "Mallory", "metadata": {"x": 1}},
      {"entity_id": "org-kv", "entity_type": "Organization", "display_name": "Kestrel Ventures"},
      {"entity_id": "  profile-default ", "entity_type": "Person", "display_name": "Mallory"},
      {"entity_type": "Person", "display_name": "No Id"}
    ]})");
  // Three of the four entries fail, yet the call as a whole succeeds; failures are reported entry
  // by entry.
  ASSERT_FALSE(is_tool_error(reply)) << text_of(reply);
  const std::string refusal = kReservedRefusal;
  // Refused entries are named by their trimmed id. The one without an id cannot be named, so it is
  // returned whole under "entity".
  EXPECT_EQ(common::dump_compact(structured(reply)),
            R"({"created":1,"updated":0,"errors":[)"
            R"({"entity_id":"profile-default","error":")" + refusal + R"("},)"
            R"({"entity_id":"profile-default","error":")" + refusal + R"("},)"
            R"({"entity":{"entity_type":"Person","display_name":"No Id"},"error":"Missing or empty entity_id"}],)"
            R"("entities":[{"entity_id":"org-kv","status":"created"}]})");
  EXPECT_EQ(text_of(reply), common::dump_compact(structured(reply)));
  EXPECT_EQ(one("SELECT entity_type || '|' || display_name || '|' || COALESCE(metadata, 'NULL') FROM entities "
                "WHERE entity_id = 'profile-default'"),
            before);
  EXPECT_EQ(one("SELECT display_name FROM entities WHERE entity_id = 'org-kv'"), "Kestrel Ventures");

  Json log = only_log();
  // Counts the entries sent, not those stored: 1 created and 3 errors make up the 4.
  EXPECT_EQ(log["arguments"], "entities_count=4");
  EXPECT_EQ(log["message"], "Agent batch upserted 4 entities");
  EXPECT_EQ(log["response"], "Success: 1 created, 0 updated, 3 errors");
  auto changed = changes();
  // One event for the whole batch, however many entries it has.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["summary"], "Agent batch upserted 4 entities");
}

TEST_F(EntityTools, BatchUpsertPassesStorageResultUnchanged) {
  add_entity("org-hv", "Organization", "Harbor View");
  // The first id exists already and is updated. The second has a name one letter away from the
  // first, so it is flagged as a possible duplicate but created all the same. The third has a type
  // made of blanks, which counts as empty.
  Json reply = call("batch_upsert_entities", R"({"entities": [
      {"entity_id": "org-hv", "entity_type": "organization", "display_name": "Harbor View", "metadata": {"k": 1}},
      {"entity_id": "org-hv2", "entity_type": "Organization", "display_name": "Harbour View"},
      {"entity_id": "p", "entity_type": " ", "display_name": "P"}
    ]})");
  EXPECT_EQ(common::dump_compact(structured(reply)),
            R"({"created":1,"updated":1,"errors":[{"entity_id":"p","error":"Missing or empty entity_type"}],)"
            R"("entities":[{"entity_id":"org-hv","status":"updated"},)"
            R"({"entity_id":"org-hv2","status":"created","possible_duplicate_of":"org-hv"}]})");
  // The batch adds no stamp of its own.
  EXPECT_EQ(one("SELECT metadata FROM entities WHERE entity_id = 'org-hv'"), R"({"k":1})");
  EXPECT_EQ(only_log()["response"], "Success: 1 created, 1 updated, 1 errors");
}

TEST_F(EntityTools, DeleteEntityDryRunRealAndUnknown) {
  // The entity is the subject of two relationships and the object of one, so a cascade that
  // followed one side only would not reach 3.
  add_entity("person-li", "Person", "Li Wei");
  link("person-li", "KNOWS", "person-a");
  link("person-b", "KNOWS", "person-li");
  link("person-li", "WORKS_FOR", "org-x");

  struct Case {
    const char* arguments;
    const char* status;
    std::string text;
    const char* message;
    const char* response;
    bool announced;
  };
  // The rows run in order on the same data. The preview must remove nothing, or the deletion after
  // it would not find its 3 relationships; the third row then previews an entity that is gone.
  const Case cases[] = {
      {R"({"entity_id": "person-li", "dry_run": true})", "would_delete",
       "Dry run: deleting entity 'person-li' (type: Person, display name: 'Li Wei') would cascade-remove 3 "
       "relationship(s) and 0 embedding(s) (search chunks). Nothing was deleted.",
       "Agent previewed deleting entity 'person-li'", "Status: would_delete (would remove 3 relationships, 0 embeddings)",
       false},
      {R"({"entity_id": "person-li", "dry_run": false})", "deleted",
       "Deleted entity 'person-li' (type: Person, display name: 'Li Wei') and cascade-removed 3 relationship(s) and "
       "0 embedding(s).",
       "Agent deleted entity 'person-li'", "Status: deleted (removed 3 relationships, 0 embeddings)", true},
      {R"({"entity_id": "person-li", "dry_run": true})", "not_found", "Entity 'person-li' not found.",
       "Agent previewed deleting entity 'person-li'", "Status: not_found (would remove 0 relationships, 0 embeddings)",
       false},
  };
  for (const auto& c : cases) {
    events_->clear();
    Json reply = call("delete_entity", c.arguments);
    // Nothing deleted where a deletion was asked for is a failed call.
    const bool missing = std::string(c.status) == "not_found";
    EXPECT_EQ(is_tool_error(reply), missing) << text_of(reply);
    // Only the log line keeps the word not_found. The structured reply says "error" for it, while
    // the other statuses pass through unchanged.
    EXPECT_EQ(structured(reply)["status"], missing ? "error" : c.status);
    EXPECT_EQ(text_of(reply), c.text);
    Json log = only_log();
    EXPECT_EQ(log["message"], c.message);
    EXPECT_EQ(log["response"], c.response);
    auto changed = changes();
    // A preview changes nothing and so announces nothing; only the real deletion does.
    EXPECT_EQ(changed.size(), c.announced ? 1u : 0u) << c.arguments;
    if (c.announced) {
      EXPECT_EQ(changed[0]["summary"], "Agent deleted entity 'person-li'");
    }
  }
  // Still the line of the last loop turn, so this has to come before the next call, which adds
  // another.
  EXPECT_EQ(only_log()["arguments"], "entity_id='person-li', dry_run=true");
  // The same failure without dry_run: the message does not depend on whether a preview was asked
  // for.
  EXPECT_EQ(structured(call("delete_entity", R"({"entity_id": "person-li"})"))["error"],
            "Entity 'person-li' not found.");
  // Both columns are searched, because the links ran in both directions.
  EXPECT_EQ(one("SELECT COUNT(*) FROM knowledge_graph WHERE subject_id = 'person-li' OR object_id = 'person-li'"),
            "0");
}

TEST_F(EntityTools, MergeAnswersMergedAndRefusesAnUnknownEntity) {
  add_entity("org-a", "Organization", "Acme");
  add_entity("org-a2", "Organization", "ACME Inc");
  link("person-1", "WORKS_FOR", "org-a2");
  link("person-2", "WORKS_FOR", "org-a2");

  // The source disappears and the target stays. Both relationships have the source as their
  // object, so 2 are migrated.
  Json reply = call("merge_entities", R"({"source_entity_id": "org-a2", "target_entity_id": "org-a"})");
  EXPECT_EQ(text_of(reply), "Merged entity 'org-a2' into 'org-a', migrating 2 relationship(s). Source entity deleted.");
  EXPECT_EQ(structured(reply)["status"], "merged");
  EXPECT_EQ(only_log()["arguments"], "source='org-a2' target='org-a'");
  EXPECT_EQ(only_log()["response"], "Status: merged");
  // Stops the test when there is no event, since the next line reads the first one.
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0]["summary"], "Agent merged 'org-a2' into 'org-a'");

  events_->clear();
  reply = call("merge_entities", R"({"source_entity_id": "org-gone", "target_entity_id": "org-a"})");
  EXPECT_TRUE(is_tool_error(reply));
  // An unknown source is an outcome of the merge: its message has no prefix, and the log says
  // "Status: error". Merging an entity with itself, further down, gets the "Failed to merge
  // entities: " prefix and its reason in the log.
  EXPECT_EQ(text_of(reply), "Source entity 'org-gone' not found");
  EXPECT_EQ(common::dump_compact(structured(reply)), R"({"status":"error","error":"Source entity 'org-gone' not found"})");
  EXPECT_EQ(only_log()["response"], "Status: error");
  EXPECT_TRUE(changes().empty());

  events_->clear();
  // Both ids name an existing entity, so it is their being equal that is refused and not a failed
  // lookup.
  reply = call("merge_entities", R"({"source_entity_id": "org-a", "target_entity_id": "org-a"})");
  EXPECT_TRUE(is_tool_error(reply));
  EXPECT_EQ(text_of(reply), "Failed to merge entities: source and target cannot be the same entity");
  EXPECT_EQ(only_log()["response"], "Error: source and target cannot be the same entity");
  EXPECT_TRUE(changes().empty());
}

TEST_F(EntityTools, ReAddingAMovedTripleAfterMergeMakesNoDuplicate) {
  add_entity("org-a", "Organization", "Acme");
  add_entity("org-a2", "Organization", "ACME Inc");
  link("person-1", "WORKS_FOR", "org-a2");   // moves as an object
  link("org-a2", "LOCATED_IN", "city-1");    // moves as a subject
  link("org-a", "LOCATED_IN", "city-1");     // the target already has this one
  ASSERT_FALSE(is_tool_error(call("merge_entities", R"({"source_entity_id": "org-a2", "target_entity_id": "org-a"})")));
  // A triple's id is made of its subject, predicate and object, so a moved triple needs a new one:
  // person-1_WORKS_FOR_org-a2 becomes person-1_WORKS_FOR_org-a. The moved LOCATED_IN falls
  // together with the one the target already had, which leaves 2 of the 3.
  EXPECT_EQ(rows("SELECT triple_id FROM knowledge_graph WHERE subject_id = 'org-a' OR object_id = 'org-a' "
                 "ORDER BY triple_id"),
            (std::vector<std::string>{"org-a_LOCATED_IN_city-1", "person-1_WORKS_FOR_org-a"}));

  // Both triples exist already under exactly these ids. Had the merge kept the old ids, each call
  // could add a second row for the same fact, and the count below would rise above 2.
  call("add_relationship", R"({"subject": "person-1", "predicate": "WORKS_FOR", "object": "org-a"})");
  call("add_relationship", R"({"subject": "org-a", "predicate": "LOCATED_IN", "object": "city-1"})");
  EXPECT_EQ(one("SELECT COUNT(*) FROM knowledge_graph WHERE subject_id = 'org-a' OR object_id = 'org-a'"), "2");
}

// The user's profile is the profile tier's, whichever tool asks for it.
TEST_F(EntityTools, ProfileEntityIsShownOnlyToAgentsHoldingTheProfileScope) {
  ASSERT_TRUE(db::update_user_profile(db(), std::string("Jane Roe"), Json{{"role", "Nurse"}}).ok());
  // A second match for the same search word, always visible, so a hidden profile shows as a
  // shorter list and not as an empty one.
  add_entity("person-jane", "Person", "Jane Smith");
  // Runs the search afresh on each call, so the result follows the scopes set just before it.
  const auto visible_ids = [this] {
    const Json reply = call("search_entities", R"({"name": "jane"})");
    std::vector<std::string> ids;
    for (const auto& entity : structured(reply)["entities"]) ids.push_back(entity["entity_id"]);
    return ids;
  };
  // The communication scope alone must open nothing more than no scope at all.
  for (const auto& [profile, communication, full] :
       std::vector<std::tuple<bool, bool, bool>>{{false, false, false}, {false, true, false}}) {
    // Sets all three scopes of the same agent each time, so nothing granted in an earlier turn
    // carries over.
    ASSERT_TRUE(db::update_agent_scope(db(), "agent-1", profile, communication, full).ok());
    const Json reply = call("get_entity", R"({"entity_id": "profile-default"})");
    EXPECT_TRUE(is_tool_error(reply));
    // Searches the complete reply and not only its text, so a value left in the structured part
    // would be found as well.
    EXPECT_EQ(reply.dump().find("Nurse"), std::string::npos) << reply.dump();
    EXPECT_NE(text_of(reply).find("'profile' scope"), std::string::npos) << text_of(reply);
    EXPECT_EQ(visible_ids(), std::vector<std::string>{"person-jane"});
    // The total has to leave the profile out too; a total of 2 beside one listed entity would give
    // away that it matches.
    EXPECT_EQ(structured(call("search_entities", R"({"name": "jane"})"))["total"], 1);
    // The health report lists orphans by name: the user's is not among them.
    const Json health_reply = call("get_graph_health", "{}");
    const Json& health = structured(health_reply);
    EXPECT_EQ(health.dump().find("Jane Roe"), std::string::npos) << health.dump();
    // The count must shrink together with the list, or the difference would reveal the entity left
    // out.
    EXPECT_EQ(health["orphan_entity_count"], health["orphan_entities"].size());
  }
  // Either scope is enough by itself: profile without full, or full without profile.
  for (const auto& [profile, communication, full] :
       std::vector<std::tuple<bool, bool, bool>>{{true, false, false}, {false, false, true}}) {
    ASSERT_TRUE(db::update_agent_scope(db(), "agent-1", profile, communication, full).ok());
    const Json reply = call("get_entity", R"({"entity_id": "profile-default"})");
    EXPECT_FALSE(is_tool_error(reply));
    EXPECT_EQ(structured(reply)["metadata"]["role"], "Nurse");
    // The profile entity comes first because the results are sorted by display name.
    EXPECT_EQ(visible_ids(), (std::vector<std::string>{"profile-default", "person-jane"}));
    // Nothing links to the profile entity here, so the report lists it as an orphan once the agent
    // may see it.
    EXPECT_NE(structured(call("get_graph_health", "{}")).dump().find("Jane Roe"), std::string::npos);
  }
}

// format_entity_text is called directly, with entities the tools would not store. A field that is
// absent or not a text reads "unknown". Absent metadata prints as {}, but an explicit null prints
// as null. A text prints in its JSON quotes, with accented letters left unescaped.
TEST_F(EntityTools, EntityTextFallbacks) {
  struct Case {
    const char* entity;
    const char* text;
  };
  const Case cases[] = {
      {R"({"entity_id": "e", "entity_type": "T", "display_name": "D"})",
       "Entity ID: e\nType: T\nDisplay Name: D\nMetadata:\n{}"},
      {R"({"entity_id": "e", "entity_type": "T", "display_name": 7, "metadata": null})",
       "Entity ID: e\nType: T\nDisplay Name: unknown\nMetadata:\nnull"},
      {R"({"metadata": {"a": {"b": [1]}}})",
       "Entity ID: unknown\nType: unknown\nDisplay Name: unknown\nMetadata:\n{\n  \"a\": {\n    \"b\": [\n      1\n    ]\n  }\n}"},
      {R"({"entity_id": "é", "entity_type": "T", "display_name": "Zoë", "metadata": "Zoë"})",
       "Entity ID: é\nType: T\nDisplay Name: Zoë\nMetadata:\n\"Zoë\""},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_tools::format_entity_text(Json::parse(c.entity)), c.text) << c.entity;
}

}  // namespace
