// The user's review: the review list, confirming with edits, status changes,
// editing, deleting and tombstones.
#include "db/facts/review.hpp"

#include <gtest/gtest.h>

#include "facts_fixture.hpp"

namespace {

using common::Json;
using facts_test::FactsDb;

// Applies the changes a user makes to stored facts and checks both the returned object and the row
// behind it. Facts are proposed through the fixture, changed by id, and then read back with SQL,
// since the row also holds the audit names and times. Steps within a test build on each other, so
// versions, statuses and disputes carry over from one call to the next. Triggers make a write
// vanish or fail, to show that a change which cannot be completed is reported and leaves the old
// data in place.
class Review : public FactsDb {
 protected:
  // The column is spliced in as an SQL expression, so a caller can join columns or compare them
  // and get the result as text.
  std::string col(const std::string& id, const std::string& column) {
    return one("SELECT " + column + " FROM facts WHERE id = '" + id + "'");
  }
};

TEST_F(Review, ListOrdersByStatusThenLowerCasedKeys) {
  const std::string confirmed = add_confirmed("Works at Acme", "career");
  const std::string rejected = add("Zzz", "aaa");
  ASSERT_TRUE(db::facts::set_status(db(), rejected, "rejected", "t").ok());
  add("beta", "education");
  add("Alpha", "education");
  add("Later", "work");
  add("Earlier", "Career");  // stored as career
  auto list = db::facts::list_facts_for_review(db());
  ASSERT_TRUE(list.ok());
  std::vector<std::string> statements;
  for (const Json& f : *list) statements.push_back(f["statement"]);
  // Inferred facts come first, then confirmed, then rejected: "Zzz" is last although its domain
  // "aaa" would sort first. Within the inferred ones the order is career, education, work, and
  // inside education "Alpha" precedes "beta".
  EXPECT_EQ(statements, (std::vector<std::string>{"Earlier", "Alpha", "beta", "Later", "Works at Acme", "Zzz"}));
}

TEST_F(Review, ConfirmingWithEditsChangesTheVersionOnlyForContent) {
  Json p = proposal("Led the budget review");
  p["fields"] = {{"year", 2021}, {"team", "Ops"}};
  const std::string id = add_proposal(p);
  struct Case {
    Json edits;
    bool changed;
    int version;
  };
  // The cases run in turn on one fact, so the version accumulates. Surrounding spaces, reordered
  // field keys and new tags are not content and leave it at 1. The new statement and fields raise
  // it to 2, and the last case keeps 2, because edits that are not an object count as no edits.
  const std::vector<Case> cases = {
      {Json::object(), false, 1},
      {{{"statement", "  Led the budget review "}}, false, 1},
      {{{"fields", {{"team", "Ops"}, {"year", 2021}}}}, false, 1},
      {{{"tags", {"Money"}}}, false, 1},
      {{{"statement", "Led the budget"}, {"fields", {{"year", 2022}}}}, true, 2},
      {"not an object", false, 2},
  };
  for (const Case& c : cases) {
    // The id is passed with spaces around it and must be trimmed before the lookup.
    auto r = db::facts::confirm_fact(db(), " " + id + " ", c.edits, "user (desktop app)");
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ((*r)["status"], "confirmed");
    EXPECT_EQ((*r)["content_changed"], c.changed) << c.edits;
    EXPECT_EQ((*r)["fact"]["version"], c.version) << c.edits;
    EXPECT_EQ((*r)["fact"]["status"], "user_confirmed");
    EXPECT_EQ((*r)["fact"]["updated_at"], col(id, "updated_at"));
  }
  // The stored key order stays when the fields only moved.
  EXPECT_EQ(col(id, "fields"), R"({"year":2022})");
  // The tags came from the fourth case, stored in lower case. Later confirmations that do not
  // mention tags must leave them alone.
  EXPECT_EQ(col(id, "tags"), R"(["money"])");
  // The closing 1 is SQLite's result for the comparison: the confirmation and the row's change
  // carry the same time.
  EXPECT_EQ(col(id, "confirmed_by || ' ' || (confirmed_at = updated_at)"), "user (desktop app) 1");
}

TEST_F(Review, ConfirmRefusalsWriteNothing) {
  const std::string a = add("Works at Acme");
  Json p = proposal("Works at Initech");
  p["conflicts_with"] = a;
  const std::string b = add_proposal(p);
  // Taken after the second proposal, so that a change the dispute makes to this row is not
  // mistaken for one made by the refused confirmation.
  const std::string before = col(a, "updated_at");
  auto disputed = db::facts::confirm_fact(db(), a, Json::object(), "t");
  ASSERT_FALSE(disputed.ok());
  EXPECT_EQ(disputed.error().text(),
            "This fact is part of an unresolved dispute. Choose which version to keep (Disputes tab), or mark it as "
            "not a conflict.");
  // Edits are validated before the write: a blank statement is trimmed to nothing and refused.
  auto invalid = db::facts::confirm_fact(db(), add("Lives in Oslo"), {{"statement", " "}}, "t");
  EXPECT_EQ(invalid.error().text(), "'statement' is required");
  EXPECT_EQ(db::facts::confirm_fact(db(), "  fact-none ", Json::object(), "t").error().text(),
            "no fact with id 'fact-none'");
  EXPECT_EQ(col(a, "status || updated_at"), "inferred" + before);

  // Rejecting the other side leaves this fact as the only live member of its group, so it can be
  // confirmed. Returning the other side to inferred then revives the dispute around a fact that is
  // already confirmed.
  ASSERT_TRUE(db::facts::set_status(db(), b, "rejected", "t").ok());
  ASSERT_TRUE(db::facts::confirm_fact(db(), a, Json::object(), "t").ok());
  ASSERT_TRUE(db::facts::set_status(db(), b, "inferred", "t").ok());
  // Confirmed and disputed again: confirming once more passes.
  EXPECT_TRUE(fact(a).disputed);
  EXPECT_TRUE(db::facts::confirm_fact(db(), a, Json::object(), "t").ok());
  // A rejected fact is never disputed and confirms directly.
  ASSERT_TRUE(db::facts::set_status(db(), b, "rejected", "t").ok());
  EXPECT_TRUE(db::facts::confirm_fact(db(), b, Json::object(), "t").ok());
}

TEST_F(Review, ConfirmAndEditOfAFactGoneBeforeTheWriteReportTheMissingFact) {
  const std::string id = add("Works at Acme");
  // The write finds no row, as when the fact is deleted between the load and
  // the update.
  sql("CREATE TRIGGER vanish BEFORE UPDATE ON facts BEGIN SELECT RAISE(IGNORE); END");
  // RAISE(IGNORE) skips the row without an error, so the UPDATE succeeds and changes nothing.
  // Checking only for a failed statement would report a confirmation that was never stored.
  auto confirmed = db::facts::confirm_fact(db(), id, Json::object(), "t");
  ASSERT_FALSE(confirmed.ok());
  EXPECT_EQ(confirmed.error().text(), "no fact with id '" + id + "'");
  auto edited = db::facts::edit_fact(db(), id, {{"statement", "Works at Initech"}});
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error().text(), "no fact with id '" + id + "'");
}

TEST_F(Review, StatusChangesAndEdits) {
  const std::string id = add_confirmed("Works at Acme");
  auto rejected = db::facts::set_status(db(), id, "rejected", "user (desktop app)");
  ASSERT_TRUE(rejected.ok());
  EXPECT_EQ((*rejected)["status"], "rejected");
  const std::string first = col(id, "reviewed_at");
  ASSERT_TRUE(db::facts::set_status(db(), id, "rejected", "user (desktop app)").ok());
  // The repeated rejection is accepted. The comparison allows equality because both calls can fall
  // within the same millisecond.
  EXPECT_GE(col(id, "reviewed_at"), first);
  auto restored = db::facts::set_status(db(), id, "inferred", "u");
  EXPECT_EQ((*restored)["fact"]["status"], "inferred");
  EXPECT_EQ((*restored)["fact"]["version"], 1);
  // The reviewer "u" is followed by the confirmer "tester": a status change records who made it
  // and does not clear the earlier confirmation.
  EXPECT_EQ(col(id, "reviewed_by || confirmed_by"), "utester");
  EXPECT_FALSE(db::facts::set_status(db(), id, "confirmed", "u").ok());  // the table's CHECK
  EXPECT_EQ(db::facts::set_status(db(), "fact-none", "rejected", "u").error().text(), "no fact with id 'fact-none'");

  const std::string before = col(id, "updated_at");
  // An empty edit succeeds and reports "edited", but without a content change.
  auto same = db::facts::edit_fact(db(), id, Json::object());
  EXPECT_EQ((*same)["status"], "edited");
  EXPECT_EQ((*same)["content_changed"], false);
  EXPECT_GE(col(id, "updated_at"), before);
  auto changed = db::facts::edit_fact(db(), id, {{"statement", "Works at Initech"}, {"tags", {"Job"}}});
  // The new statement takes the version from 1 to 2 and leaves the status at inferred, so editing
  // does not confirm.
  EXPECT_EQ((*changed)["content_changed"], true);
  EXPECT_EQ((*changed)["fact"]["version"], 2);
  EXPECT_EQ((*changed)["fact"]["status"], "inferred");
  EXPECT_EQ(db::facts::edit_fact(db(), id, {{"fields", 3}}).error().text(),
            "'fields' must be an object of structured values (dates, numbers, titles)");
}

TEST_F(Review, DeletionDetachesChildrenAndLeavesATombstone) {
  const std::string parent = add("Works at Acme");
  Json child = proposal("Led the Acme billing team");
  child["parent_id"] = parent;
  const std::string c1 = add_proposal(child);
  child["statement"] = "Mentored at Acme";
  const std::string c2 = add_proposal(child);
  ASSERT_TRUE(db::facts::delete_fact(db(), " " + parent + " ").ok());
  EXPECT_FALSE(exists(parent));
  // The subquery relies on there being a single tombstone at this point. Both children survive
  // without a parent and carry the deletion's own time as their updated_at.
  EXPECT_EQ(one("SELECT COUNT(*) FROM facts WHERE parent_id IS NULL AND updated_at = (SELECT deleted_at FROM "
                "fact_tombstones)"),
            "2");
  EXPECT_EQ(one("SELECT fact_id FROM fact_tombstones"), parent);
  EXPECT_EQ(db::facts::delete_fact(db(), parent).error().text(), "no fact with id '" + parent + "'");
  (void)c1;
  (void)c2;

  ASSERT_TRUE(db::facts::record_fact_tombstone(db(), "fact-x", "2024-05-01T00:00:00.000Z").ok());
  // A tombstone only moves forward in time: the April record is accepted without an error but
  // leaves May in place, while June below replaces it.
  ASSERT_TRUE(db::facts::record_fact_tombstone(db(), "fact-x", "2024-04-01T00:00:00.000Z").ok());
  EXPECT_EQ(one("SELECT deleted_at FROM fact_tombstones WHERE fact_id = 'fact-x'"), "2024-05-01T00:00:00.000Z");
  ASSERT_TRUE(db::facts::record_fact_tombstone(db(), "fact-x", "2024-06-01T00:00:00.000Z").ok());
  EXPECT_EQ(one("SELECT deleted_at FROM fact_tombstones WHERE fact_id = 'fact-x'"), "2024-06-01T00:00:00.000Z");
}

TEST_F(Review, DeletionWhoseTombstoneFailsKeepsTheFact) {
  const std::string parent = add("Works at Acme");
  Json child = proposal("Led the Acme billing team");
  child["parent_id"] = parent;
  const std::string c1 = add_proposal(child);
  // ABORT fails the tombstone's insert, so the deletion breaks after it has begun.
  sql("CREATE TRIGGER no_tombstones BEFORE INSERT ON fact_tombstones BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto r = db::facts::delete_fact(db(), parent);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "disk full");
  // Deleting the row, detaching the child and recording the tombstone must stand or fall together.
  // Otherwise the fact would be gone with no tombstone to tell other devices.
  EXPECT_TRUE(exists(parent));
  EXPECT_EQ(fact(c1).parent_id, parent);
}

}  // namespace
