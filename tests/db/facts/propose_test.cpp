// Fact proposals, one at a time and in batches.
#include "db/facts/propose.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "db/facts/denial.hpp"
#include "facts_fixture.hpp"

namespace {

using common::Json;
using facts_test::FactsDb;
using Grants = std::optional<std::vector<std::string>>;

// Compared in full, so a change to the wording of the reply has to be made here as well.
constexpr const char* kNewMessage =
    "Fact recorded as 'inferred' and queued for the user. It is not returned by get_facts until the user confirms "
    "it in the Rodazavur Adure desktop app (Facts page). Do not use it in documents until then.";

// Runs proposals as one fixed agent and hands back the raw result, so that a test can look at
// refusals too, which add_proposal would report as failures.
class Proposal : public FactsDb {
 protected:
  // No grants at all means that the domain isn't checked. A list that is present but empty is
  // different: it allows no domain.
  db::DbResult<Json> propose(const Json& p, const Grants& grants = std::nullopt) {
    return db::facts::propose_fact(db(), p, "agent-a", grants);
  }
  std::string count() { return one("SELECT COUNT(*) FROM facts"); }
};

TEST_F(Proposal, NewFactIsStoredInferredWithItsNormalisedValues) {
  Json p = proposal("  Led the budget review ", "Career Goals", "Milestone");
  p["fields"] = {{"year", 2021}, {"team", "Ops"}};
  p["tags"] = {"Budget", "budget"};
  // A blank parent_id and a conflicts_with that is no string are treated as not given, so neither
  // causes a refusal.
  p["parent_id"] = "   ";
  p["conflicts_with"] = 5;
  // The grant holds the slug while the proposal says "Career Goals"; it passes because the domain
  // is normalised before the grants are consulted.
  auto r = propose(p, Grants{{"career_goals"}});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ((*r)["status"], "proposed");
  EXPECT_EQ((*r)["message"], kNewMessage);
  const Json& f = (*r)["fact"];
  EXPECT_TRUE(f["id"].get<std::string>().starts_with("fact-"));
  // Five characters for "fact-" and 36 for the rest.
  EXPECT_EQ(f["id"].get<std::string>().size(), 41u);
  EXPECT_EQ(f["domain"], "career_goals");
  EXPECT_EQ(f["kind"], "milestone");
  EXPECT_EQ(f["statement"], "Led the budget review");
  EXPECT_EQ(f["tags"], Json::array({"budget"}));
  EXPECT_EQ(f["status"], "inferred");
  EXPECT_EQ(f["version"], 1);
  EXPECT_EQ(f["parent_id"], nullptr);
  const std::string id = f["id"];
  // SQLite gives 1 for a true comparison, so the last digit shows that both stamps of a new fact
  // are equal. The fields keep their order, year before team.
  EXPECT_EQ(one("SELECT fields || ' ' || sources || ' ' || proposed_by || ' ' || (proposed_at = updated_at) FROM "
                "facts WHERE id = '" + id + "'"),
            R"({"year":2021,"team":"Ops"} [{"file":"cv.pdf"}] agent-a 1)");
}

TEST_F(Proposal, RefusalsInTheirOrder) {
  // These two facts are the only ones stored before the refusals, which the count of 2 after the
  // loop relies on.
  const std::string rejected_parent = add("Old role", "career");
  ASSERT_TRUE(db::facts::set_status(db(), rejected_parent, "rejected", "tester").ok());
  const std::string health = add("Runs", "health", "habit");
  struct Case {
    Json proposal;
    Grants grants;
    std::string message;
  };
  // Carries two faults, a bad kind and a domain that isn't granted. The denial is expected, so the
  // grants are checked before the kind.
  Json bad_kind_denied = proposal("x", "career", "Bad Kind!");
  Json no_sources = proposal("Led a team");
  no_sources.erase("sources");
  Json empty_sources = proposal("Led a team");
  empty_sources["sources"] = Json::array();
  Json parent_missing = proposal("Led a team");
  // The spaces are trimmed before the lookup, and the message quotes the trimmed id.
  parent_missing["parent_id"] = " fact-none ";
  Json parent_elsewhere = proposal("Led a team");
  parent_elsewhere["parent_id"] = health;
  Json conflict_missing = proposal("Led a team");
  conflict_missing["conflicts_with"] = "fact-none";
  Json conflict_elsewhere = proposal("Led a team");
  conflict_elsewhere["conflicts_with"] = health;
  Json conflict_rejected = proposal("Led a team");
  conflict_rejected["conflicts_with"] = rejected_parent;
  // The first case has the wildcard and still fails, as a malformed domain is refused before any
  // grant matters. Missing and empty sources get the same text. A rejected fact can't be disputed,
  // though it may be a parent.
  const std::vector<Case> cases = {
      {proposal("x", "Bad Domain!"), Grants{{"*"}},
       "'domain' must be letters, digits, '_' or '-' (max 40 chars), got 'Bad Domain!'"},
      {bad_kind_denied, Grants{std::vector<std::string>{}}, db::facts::domain_denial("career")},
      {proposal("x"), Grants{{"health"}}, db::facts::domain_denial("career")},
      {no_sources, std::nullopt,
       "at least one source is required \u2014 cite the primary document (or a note like \"stated by user in "
       "chat\")"},
      {empty_sources, std::nullopt,
       "at least one source is required \u2014 cite the primary document (or a note like \"stated by user in "
       "chat\")"},
      {parent_missing, std::nullopt, "parent_id 'fact-none' is not an existing fact"},
      {parent_elsewhere, std::nullopt, "parent fact '" + health + "' is in a different domain than 'career'"},
      {conflict_missing, std::nullopt, "conflicts_with 'fact-none' is not an existing fact"},
      {conflict_elsewhere, std::nullopt,
       "conflicts_with fact '" + health + "' is in a different domain than 'career'"},
      {conflict_rejected, std::nullopt,
       "conflicts_with fact '" + rejected_parent + "' was rejected by the user, so there is nothing to dispute"},
  };
  for (const Case& c : cases) {
    auto r = propose(c.proposal, c.grants);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().display(), "Query execution failed: " + c.message);
  }
  // Not one of the refused proposals left a row behind.
  EXPECT_EQ(count(), "2");

  // A rejected parent of the same domain is accepted.
  Json child = proposal("Newer role");
  child["parent_id"] = rejected_parent;
  EXPECT_EQ(propose(child).value()["fact"]["parent_id"], rejected_parent);
}

TEST_F(Proposal, DuplicatesOfStoredAndRejectedFactsWriteNothing) {
  // Stored in lower case and proposed again with a capital and extra spaces. The stored fact is
  // returned under its own id, so the caller can use it.
  const std::string id = add("led the budget review");
  auto dup = propose(proposal("Led  the   budget review"));
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ((*dup)["status"], "duplicate");
  EXPECT_EQ((*dup)["message"], "An identical fact already exists; nothing was created.");
  EXPECT_EQ((*dup)["fact"]["id"], id);
  // The same words under another kind make a new fact.
  EXPECT_EQ(propose(proposal("Led the budget review", "career", "project")).value()["status"], "proposed");

  ASSERT_TRUE(db::facts::set_status(db(), id, "rejected", "tester").ok());
  Json again = proposal("Led the budget review");
  // Names a live fact to contradict. The search for duplicates comes first and ends the call, so
  // no dispute is opened and the count of grouped facts stays 0.
  again["conflicts_with"] = add("Something else");
  auto rej = propose(again);
  EXPECT_EQ((*rej)["status"], "duplicate");
  // A rejected twin also counts as a duplicate but gets its own text, so the agent can tell a
  // refusal by the user from a mere repeat.
  EXPECT_EQ((*rej)["message"], "The user already reviewed and rejected this fact; do not propose it again or use it.");
  EXPECT_EQ((*rej)["fact"]["status"], "rejected");
  EXPECT_EQ(one("SELECT COUNT(*) FROM facts WHERE dispute_group IS NOT NULL"), "0");
}

TEST_F(Proposal, SixteenThreadsProposingTheSameFactStoreItOnce) {
  // Sized before the threads start and never resized, so each thread writes its own slot without a
  // lock.
  std::vector<std::string> statuses(16);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while the threads run. The agents
  // differ too: who proposes a fact plays no part in whether it is a duplicate.
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      auto r = db::facts::propose_fact(db(), proposal("Speaks  Portuguese"), "agent-" + std::to_string(t),
                                       std::nullopt);
      statuses[t] = r.ok() ? (*r)["status"].get<std::string>() : r.error().display();
    });
  // All threads must be done before the slots are read.
  for (auto& th : threads) th.join();
  // The search for a duplicate and the insert have to be one step. Otherwise two threads could
  // both find nothing and both store the fact.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "proposed"), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "duplicate"), 15);
  EXPECT_EQ(count(), "1");
}

TEST_F(Proposal, ContradictionsShareOneDisputeGroup) {
  const std::string first = add("Works at Acme");
  Json p = proposal("Works at Initech");
  p["conflicts_with"] = first;
  auto r = propose(p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["message"].get<std::string>().substr(0, 62),
            "Fact recorded as 'inferred' and marked as DISPUTED with the fa");
  const Json& f = (*r)["fact"];
  EXPECT_EQ(f["disputed"], true);
  const std::string group = f["dispute_group"];
  EXPECT_TRUE(group.starts_with("dispute-"));
  // The first fact had no group, so the proposal made one and wrote it to both rows.
  EXPECT_EQ(fact(first).dispute_group, group);
  // The change to the old fact and the insert of the new one carry the same stamp.
  EXPECT_EQ(one("SELECT updated_at FROM facts WHERE id = '" + first + "'"),
            one("SELECT proposed_at FROM facts WHERE id = '" + f["id"].get<std::string>() + "'"));

  // A third joins the group; the fact it names is not touched again.
  const std::string before = one("SELECT updated_at FROM facts WHERE id = '" + first + "'");
  Json third = proposal("Works at Hooli");
  third["conflicts_with"] = first;
  EXPECT_EQ(propose(third).value()["fact"]["dispute_group"], group);
  EXPECT_EQ(one("SELECT updated_at FROM facts WHERE id = '" + first + "'"), before);
}

TEST_F(Proposal, BatchesReportEachItem) {
  EXPECT_EQ(db::facts::propose_facts(db(), {}, "agent-a", std::nullopt).error().text(),
            "'facts' must be a non-empty array");
  // One more than the limit. The size is checked before any item is stored, as the count of 0
  // shows.
  std::vector<Json> too_many(51, proposal("x"));
  EXPECT_EQ(db::facts::propose_facts(db(), too_many, "agent-a", std::nullopt).error().text(),
            "at most 50 facts per call; split the rest into another call");
  EXPECT_EQ(count(), "0");

  // Makes item 4, "speaks dutch", a duplicate.
  const std::string existing = add("Speaks Dutch");
  Json disputes_first = proposal("Works at Initech");
  disputes_first["conflicts_with_index"] = 0;
  Json self = proposal("Self");
  // This item is itself at position 2, and an index must point to an earlier one.
  self["conflicts_with_index"] = 2;
  Json fractional = proposal("Fraction ignored");
  // 1.5 and the -1 below are not positions, so they are ignored and the items are stored as
  // ordinary proposals.
  fractional["conflicts_with_index"] = 1.5;
  Json negative = proposal("Negative ignored");
  negative["conflicts_with_index"] = -1;
  Json points_at_error = proposal("Points at a failure");
  // Position 3 is the item with the empty statement. It was never stored, so there is no fact to
  // contradict and this item fails as well.
  points_at_error["conflicts_with_index"] = 3;
  const std::vector<Json> items = {proposal("Works at Acme"), disputes_first, self, proposal("", "career"),
                                   proposal("speaks dutch"),  fractional,     negative, points_at_error};
  auto batch = db::facts::propose_facts(db(), items, "agent-a", std::nullopt);
  ASSERT_TRUE(batch.ok());
  const Json& b = *batch;
  EXPECT_EQ(b["status"], "batch");
  // Items 0, 1, 5 and 6 are stored, 4 is a duplicate, and 2, 3 and 7 fail. One failure doesn't
  // stop the items after it. The dispute is between 0 and 1.
  EXPECT_EQ(b["proposed"], 4);
  EXPECT_EQ(b["duplicates"], 1);
  EXPECT_EQ(b["errors"], 3);
  EXPECT_EQ(b["in_dispute"], 2);
  const Json& results = b["results"];
  ASSERT_EQ(results.size(), 8u);
  // Item 0 had no opponent when it was stored; item 1 drew it into the dispute. Its flag must
  // therefore reflect the state after the later items.
  EXPECT_EQ(results[0]["disputed"], true);
  EXPECT_EQ(results[1]["disputed"], true);
  EXPECT_EQ(results[1]["message"], nullptr);
  // Compared as text to fix the keys and their order. The delimiter x is needed because the
  // message itself contains a bracket followed by a quote, which would end a plain raw string.
  EXPECT_EQ(results[2].dump(),
            R"x({"index":2,"status":"error","error":"conflicts_with_index must be the position of an earlier item )x"
            R"x(in this batch that was proposed (or already existed)","disputed":false})x");
  EXPECT_EQ(results[3]["error"], "'statement' is required");
  EXPECT_EQ(results[4]["status"], "duplicate");
  EXPECT_EQ(results[4]["fact_id"], existing);
  EXPECT_EQ(results[4]["message"], "An identical fact already exists; nothing was created.");
  EXPECT_EQ(results[5]["status"], "proposed");
  EXPECT_EQ(results[6]["status"], "proposed");
  EXPECT_EQ(results[7]["status"], "error");

  std::vector<Json> fifty;
  // Exactly the limit, which is allowed. The number in each statement keeps the items from being
  // duplicates of each other.
  for (int i = 0; i < 50; ++i) fifty.push_back(proposal("Fact number " + std::to_string(i)));
  EXPECT_EQ(db::facts::propose_facts(db(), fifty, "agent-a", std::nullopt).value()["proposed"], 50);
}

TEST(DomainDenial, TextsReadBack) {
  const std::string named = db::facts::domain_denial("health");
  EXPECT_EQ(named.substr(0, 57), "Access denied: this agent has not been granted access to ");
  // display() puts its own prefix before the denial, so the parser has to find the denial inside a
  // longer text.
  EXPECT_EQ(db::facts::parse_domain_denial(db::DbError::query(named).display()), "health");
  // A denial that names no domain still reads as a denial, with an empty name; text that is no
  // denial gives nullopt.
  EXPECT_EQ(db::facts::parse_domain_denial(db::facts::any_domain_denial()), "");
  EXPECT_EQ(db::facts::parse_domain_denial("'statement' is required"), std::nullopt);
  // The text breaks off before the closing quote, so no name can be read and it doesn't count as a
  // denial.
  EXPECT_EQ(db::facts::parse_domain_denial(std::string(db::facts::kDenialPrefix) + "the 'health"), std::nullopt);
  EXPECT_EQ(db::facts::parse_domain_denial(std::string(db::facts::kDenialPrefix) + "the '' fact domain"), "");
}

}  // namespace
