// Moving facts between domains and kinds, and settling disputes.
#include "db/facts/disputes.hpp"

#include <gtest/gtest.h>

#include "facts_fixture.hpp"

namespace {

using common::Json;
using facts_test::FactsDb;
using Opt = std::optional<std::string>;

// Builds the links these tests need on top of the FactsDb fixture: parents with children, and
// groups of facts that contradict each other. The tests then move, resolve or dismiss through
// db::facts and read the rows back to see which links survived.
class Disputes : public FactsDb {
 protected:
  std::string child_of(const std::string& parent, const std::string& statement, const std::string& domain) {
    // A child in another domain than its parent only arises from moves.
    const std::string id = add_proposal(proposal(statement, domain));
    // Written straight into the table because propose_fact refuses a parent from another domain.
    // It also leaves updated_at alone.
    sql("UPDATE facts SET parent_id = '" + parent + "' WHERE id = '" + id + "'");
    return id;
  }
  std::string disputing(const std::string& other, const std::string& statement) {
    // The new fact takes the domain of the one it contradicts, since a conflict across domains is
    // refused.
    Json p = proposal(statement, fact(other).domain);
    p["conflicts_with"] = other;
    return add_proposal(p);
  }
};

TEST_F(Disputes, RecategorisingToTheSameSlugsWritesNothing) {
  const std::string id = add("Works at Acme", "career", "role");
  const std::string before = one("SELECT updated_at FROM facts");
  // Three ways to ask for no change: nothing given, blank values, and the stored slug in other
  // case and spacing. Blank counts as not given, not as a bad slug.
  for (const auto& [domain, kind] : std::vector<std::pair<Opt, Opt>>{
           {std::nullopt, std::nullopt}, {Opt(" "), Opt("")}, {Opt(" Career "), std::nullopt}}) {
    auto r = db::facts::recategorize_fact(db(), id, domain, kind);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["status"], "unchanged");
    EXPECT_EQ((*r)["changed"], false);
  }
  EXPECT_EQ(one("SELECT updated_at FROM facts"), before);
  EXPECT_EQ(db::facts::recategorize_fact(db(), "fact-none", Opt("x"), std::nullopt).error().text(),
            "no fact with id 'fact-none'");
  // Both values are bad, but the domain is checked first and is the one reported.
  EXPECT_EQ(db::facts::recategorize_fact(db(), id, Opt("Bad!"), Opt("Bad!")).error().text(),
            "'domain' must be letters, digits, '_' or '-' (max 40 chars), got 'Bad!'");
}

// The moved fact starts in career with a parent there, one child in career, one child already in
// health, and a fact disputing it. The move to health has to treat each link by the domain at its
// other end.
TEST_F(Disputes, MovingToAnotherDomainCutsCrossDomainLinks) {
  const std::string parent = add("Works at Acme", "career");
  const std::string moved = child_of(parent, "Runs marathons", "career");
  const std::string old_child = child_of(moved, "Ran Boston", "career");
  const std::string new_child = child_of(moved, "Eats pasta", "health");
  const std::string partner = disputing(moved, "Runs sprints");

  // Parent, children and dispute are bound to the domain, so a change of kind alone cuts none of
  // them.
  auto kind_only = db::facts::recategorize_fact(db(), moved, std::nullopt, Opt("habit"));
  ASSERT_TRUE(kind_only.ok());
  EXPECT_EQ((*kind_only)["detached_parent"], false);
  EXPECT_EQ((*kind_only)["detached_children"], 0);
  EXPECT_EQ((*kind_only)["left_dispute"], false);
  EXPECT_TRUE(fact(moved).disputed);

  auto r = db::facts::recategorize_fact(db(), moved, Opt("Health"), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ((*r)["status"], "recategorized");
  EXPECT_EQ((*r)["changed"], true);
  EXPECT_EQ((*r)["detached_parent"], true);
  // Of the two children only old_child stays behind in career. new_child was in health before, so
  // the move brings parent and child into one domain and the link is kept.
  EXPECT_EQ((*r)["detached_children"], 1);
  EXPECT_EQ((*r)["left_dispute"], true);
  EXPECT_EQ((*r)["fact"]["domain"], "health");
  // The kind set by the first call stays, because the second call gave none.
  EXPECT_EQ((*r)["fact"]["kind"], "habit");
  // A move is not an edit of the fact: the version doesn't rise and the review status is kept.
  EXPECT_EQ((*r)["fact"]["version"], 1);
  EXPECT_EQ((*r)["fact"]["status"], "inferred");
  EXPECT_FALSE(fact(old_child).parent_id);
  EXPECT_EQ(fact(new_child).parent_id, moved);
  // The partner is left without an opponent, so it no longer counts as disputed.
  EXPECT_FALSE(fact(partner).disputed);
}

TEST_F(Disputes, AMoveOntoAnIdenticalFactIsRefused) {
  const std::string id = add("Works at Acme", "career", "role");
  // Identity ignores case and runs of spaces, so this is the same statement as the first one.
  const std::string other = add("works  at ACME", "work", "job");
  auto r = db::facts::recategorize_fact(db(), id, Opt("work"), Opt("job"));
  EXPECT_EQ(r.error().text(), "An identical fact already exists under work/job (pending). Delete or reject one of them "
                              "instead of moving.");
  ASSERT_TRUE(db::facts::set_status(db(), other, "rejected", "t").ok());
  // A rejected twin blocks the move as well; the message names its status.
  EXPECT_TRUE(db::facts::recategorize_fact(db(), id, Opt("work"), Opt("job")).error().text().find("(rejected)") !=
              std::string::npos);
  // Kind is part of the identity: work/role is free although work/job is taken.
  EXPECT_TRUE(db::facts::recategorize_fact(db(), id, Opt("work"), Opt("role")).ok());
}

TEST_F(Disputes, AMoveWhoseFinalUpdateFailsLeavesTheChildrenAttached) {
  const std::string moved = add("Works at Acme", "career");
  const std::string child = child_of(moved, "Led billing", "career");
  // Fires only on updates that set the domain column. Clearing a child's parent_id would still go
  // through, so the child keeps its parent at the end only if the whole move is undone together.
  sql("CREATE TRIGGER no_moves BEFORE UPDATE OF domain ON facts BEGIN SELECT RAISE(ABORT, 'locked'); END");
  auto r = db::facts::recategorize_fact(db(), moved, Opt("health"), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "locked");
  EXPECT_EQ(fact(child).parent_id, moved);
}

TEST_F(Disputes, ResolvingKeepsOneAndRejectsTheOthers) {
  const std::string kept = add("Works at Acme");
  const std::string b = disputing(kept, "Works at Initech");
  const std::string c = disputing(kept, "Works at Hooli");
  const std::string d = disputing(kept, "Works at Globex");
  ASSERT_TRUE(db::facts::set_status(db(), d, "rejected", "t").ok());
  // Taken before the dispute is settled, to show later that d was not reviewed a second time.
  const std::string d_reviewed = one("SELECT reviewed_at FROM facts WHERE id = '" + d + "'");

  EXPECT_EQ(db::facts::resolve_dispute(db(), add("Alone"), Json::object(), "t").error().text(),
            "this fact is not part of a dispute");
  auto r = db::facts::resolve_dispute(db(), kept, {{"statement", "Works at Acme Corp"}}, "user (desktop app)");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ((*r)["status"], "resolved");
  // b and c are counted; d was rejected beforehand and is neither counted nor stamped again.
  EXPECT_EQ((*r)["rejected_others"], 2);
  EXPECT_EQ((*r)["fact"]["status"], "user_confirmed");
  // The edited statement passed along with the resolution raises the version from 1 to 2.
  EXPECT_EQ((*r)["fact"]["version"], 2);
  EXPECT_EQ((*r)["fact"]["disputed"], false);
  EXPECT_EQ(fact(b).status, "rejected");
  EXPECT_EQ(fact(c).status, "rejected");
  EXPECT_EQ(one("SELECT reviewed_at FROM facts WHERE id = '" + d + "'"), d_reviewed);

  // The rejected facts keep their place in the group. Bringing b back leaves two members that are
  // not rejected, so both read as disputed again.
  ASSERT_TRUE(db::facts::set_status(db(), b, "inferred", "t").ok());
  EXPECT_TRUE(fact(b).disputed);
  EXPECT_TRUE(fact(kept).disputed);

  // A rejected fact may be the one kept.
  auto again = db::facts::resolve_dispute(db(), c, Json::object(), "t");
  ASSERT_TRUE(again.ok());
  // The two are the earlier winner and b, which is inferred again. d is still rejected and not
  // counted.
  EXPECT_EQ((*again)["rejected_others"], 2);
  EXPECT_EQ(fact(kept).status, "rejected");
}

TEST_F(Disputes, DismissingClearsTheGroupOfEveryMember) {
  const std::string a = add("Works at Acme");
  const std::string b = disputing(a, "Works at Initech");
  const std::string c = disputing(a, "Works at Hooli");
  ASSERT_TRUE(db::facts::set_status(db(), c, "rejected", "t").ok());
  // Called on b, not on the fact the dispute began with: any of the members here leads to the same
  // group.
  auto n = db::facts::dismiss_dispute(db(), b);
  ASSERT_TRUE(n.ok());
  // Unlike the count of a resolution, this one includes the rejected member, whose group is
  // cleared too while its status stays.
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(one("SELECT COUNT(*) FROM facts WHERE dispute_group IS NOT NULL"), "0");
  EXPECT_EQ(fact(c).status, "rejected");
  EXPECT_EQ(db::facts::dismiss_dispute(db(), b).error().text(), "this fact is not part of a dispute");
}

}  // namespace
