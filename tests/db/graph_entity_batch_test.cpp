// Batch entity upsert: per-item reports, shared canonical types, and what a
// failure part-way leaves behind.
#include "db/graph_entity_batch.hpp"

#include <gtest/gtest.h>

#include "db/graph_entities.hpp"
#include "graph_test_fixture.hpp"

namespace {

using graph_test::json;

// Most tests here compare the report as exact compact JSON text, which pins the order of its keys
// as well as their values.
class EntityBatch : public graph_test::GraphDb {
 protected:
  // Turns the text of a JSON array into the vector the batch call takes. ASSERT_TRUE needs a void
  // function, so a failed call is recorded with EXPECT_TRUE and a null Json goes back to the
  // caller. It suits batches that are meant to succeed as a whole.
  common::Json run(const char* items_json) {
    std::vector<common::Json> items;
    for (auto& item : json(items_json)) items.push_back(item);
    auto r = db::batch_upsert_entities(db(), items);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : common::Json();
  }
};

TEST_F(EntityBatch, EmptyBatch) {
  // An empty batch is a success, and its report still carries both counters and both arrays.
  EXPECT_EQ(common::dump_compact(run("[]")), R"({"created":0,"updated":0,"errors":[],"entities":[]})");
}

TEST_F(EntityBatch, InvalidItemsAreReportedAndSkipped) {
  // Four bad items come before a good one, and the batch goes on past them. While an item has no
  // usable id, its error echoes the item itself, object or string; the number 7 is not turned into
  // an id. Once the id is good, the error names it trimmed, so "  p-1  " shows as "p-1".
  auto result = run(R"([
    {"entity_id": 7, "entity_type": "Person", "display_name": "N"},
    "just text",
    {"entity_id": "  p-1  ", "entity_type": " ", "display_name": "N"},
    {"entity_id": "p-1", "entity_type": "Person", "display_name": "  "},
    {"entity_id": "  p-1 ", "entity_type": "Person", "display_name": "  Ann Lee "}
  ])");
  EXPECT_EQ(common::dump_compact(result),
            R"({"created":1,"updated":0,"errors":[)"
            R"({"entity":{"entity_id":7,"entity_type":"Person","display_name":"N"},"error":"Missing or empty entity_id"},)"
            R"({"entity":"just text","error":"Missing or empty entity_id"},)"
            R"({"entity_id":"p-1","error":"Missing or empty entity_type"},)"
            R"({"entity_id":"p-1","error":"Missing or empty display_name"}],)"
            R"("entities":[{"entity_id":"p-1","status":"created"}]})");
  // The display name is stored trimmed too: "  Ann Lee " becomes "Ann Lee".
  EXPECT_EQ(one("SELECT entity_type || '|' || display_name FROM entities WHERE entity_id = 'p-1'"), "Person|Ann Lee");
}

TEST_F(EntityBatch, NewTypesOfEarlierItemsServeLaterItems) {
  // "skill" joins the known types, even from an item that then fails on its
  // display name; "Skill" matches it by case, "skills" by similarity.
  auto result = run(R"([
    {"entity_id": "s-0", "entity_type": "skill", "display_name": ""},
    {"entity_id": "s-1", "entity_type": "Skill", "display_name": "Rust"},
    {"entity_id": "s-2", "entity_type": "skills", "display_name": "Go"}
  ])");
  // These are s-1 and s-2; s-0 failed on its empty display name.
  EXPECT_EQ(result["created"], 2);
  // The pattern would match s-0 as well, so getting two rows also shows that it was not stored.
  EXPECT_EQ(rows("SELECT entity_type FROM entities WHERE entity_id LIKE 's-%' ORDER BY entity_id"),
            (std::vector<std::string>{"skill", "skill"}));
}

TEST_F(EntityBatch, DuplicatesAreReportedOnCreationOnly) {
  ASSERT_TRUE(db::upsert_entity(db(), "org-hv", "Organization", "Harbor View", std::nullopt).ok());
  auto result = run(R"([
    {"entity_id": "org-hv2", "entity_type": "Organization", "display_name": "Harbour View", "metadata": {"k": 1}},
    {"entity_id": "org-hv2", "entity_type": "Organization", "display_name": "Harbour View", "metadata": {"j": 2}}
  ])");
  // "Harbour View" is close enough to "Harbor View" for a hint at creation. The second item finds
  // org-hv2 already there, so it counts as an update and carries no hint, though the names are as
  // alike as before.
  EXPECT_EQ(common::dump_compact(result["entities"]),
            R"([{"entity_id":"org-hv2","status":"created","possible_duplicate_of":"org-hv"},)"
            R"({"entity_id":"org-hv2","status":"updated"}])");
  EXPECT_EQ(result["updated"], 1);
  // The hint is also stored in the metadata at creation. The update merges its keys into that
  // object, so k and the hint survive and j is added at the end.
  EXPECT_EQ(one("SELECT metadata FROM entities WHERE entity_id = 'org-hv2'"),
            R"({"k":1,"possible_duplicate_of":"org-hv","j":2})");
}

TEST_F(EntityBatch, FailurePartWayKeepsEarlierItems) {
  // metadata null creates an entity holding the JSON text null, but for an
  // existing entity it is no object and ends the whole call.
  std::vector<common::Json> items;
  // run() expects success, so this batch is built by hand.
  for (auto& item : json(R"([
        {"entity_id": "a", "entity_type": "Thing", "display_name": "A", "metadata": null},
        {"entity_id": "b", "entity_type": "Thing", "display_name": "B"},
        {"entity_id": "a", "entity_type": "Thing", "display_name": "A2", "metadata": null},
        {"entity_id": "c", "entity_type": "Thing", "display_name": "C"}
      ])"))
    items.push_back(item);
  auto r = db::batch_upsert_entities(db(), items);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Query execution failed: metadata must be a JSON object");
  // The third item fails whole: a keeps the name A, not A2, and c is never written. b gave no
  // metadata and holds SQL NULL, which rows() prints as NULL, while a holds the text null.
  EXPECT_EQ(rows("SELECT entity_id, display_name, metadata FROM entities WHERE entity_type = 'Thing' ORDER BY entity_id"),
            (std::vector<std::string>{"a|A|null", "b|B|NULL"}));
  auto a = db::get_entity(db(), "a").value();
  EXPECT_TRUE((*a)["metadata"].is_null());
}

TEST_F(EntityBatch, ProfileIdIsWrittenLikeAnyOther) {
  auto result = run(R"([
    {"entity_id": "profile-default", "entity_type": "person", "display_name": "Ada", "metadata": {"role": "x"}}
  ])");
  EXPECT_EQ(common::dump_compact(result["entities"]), R"([{"entity_id":"profile-default","status":"updated"}])");
  // Row number 1 shows that the existing profile row was changed in place, with its type and name
  // replaced by those of the item.
  EXPECT_EQ(one("SELECT rowid || '|' || entity_type || '|' || display_name || '|' || metadata FROM entities "
                "WHERE entity_id = 'profile-default'"),
            R"(1|person|Ada|{"role":"x"})");
}

}  // namespace
