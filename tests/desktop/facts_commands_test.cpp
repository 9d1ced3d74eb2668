// The fact review bodies on a real database: which store call each makes,
// with which fixed actor, and the texts the page gets.
#include "desktop/commands/facts.hpp"

#include <gtest/gtest.h>

#include "../db/facts/facts_fixture.hpp"
#include "body_fixture.hpp"

namespace {

using common::Json;
using desktop::Reply;
using desktop_test::err;
using desktop_test::ok;
using Opt = std::optional<std::string>;
using Tags = std::optional<std::vector<std::string>>;
namespace cmd = desktop::commands;

// Adds disputes to the store tests' fixture. Most tests here run without one.
class FactCommands : public facts_test::FactsDb {
 protected:
  // Proposes a statement in the other fact's domain and names that fact as the conflict, which
  // puts both in one dispute. Returns the new fact's id.
  std::string disputing(const std::string& other, const std::string& statement) {
    Json p = proposal(statement, fact(other).domain);
    p["conflicts_with"] = other;
    return add_proposal(p);
  }
};

// An edit is included only if it was given: a missing optional leaves its key out, while an empty
// string, an empty list or a JSON null is kept. Values are not trimmed here, so " B" stays as it
// is.
TEST(FactEdits, KeysInFixedOrderWithValuesAsReceived) {
  struct Case {
    Opt statement;
    std::optional<Json> fields;
    Tags tags;
    const char* expected;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "{}"},
      {Opt(""), std::nullopt, std::nullopt, R"({"statement":""})"},
      {Opt("  Lead  "), Json::array({1}), Tags(std::vector<std::string>{}),
       R"({"statement":"  Lead  ","fields":[1],"tags":[]})"},
      {std::nullopt, Json(nullptr), Tags(std::vector<std::string>{" B", "a"}), R"({"fields":null,"tags":[" B","a"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::fact_edits(c.statement, c.fields, c.tags).dump(), c.expected);
}

TEST_F(FactCommands, ReviewRecordsTheDesktopReviewerAndAnswersTheStoreShapes) {
  const std::string id = add("Works at Acme");
  // The id is trimmed, and " Work " and "work" become the single tag "work". Changing tags alone
  // does not count as changed content.
  auto confirmed = ok(cmd::confirm_fact(db(), "  " + id + " ", std::nullopt, std::nullopt,
                                        Tags(std::vector<std::string>{" Work ", "work"})));
  EXPECT_EQ(confirmed["status"], "confirmed");
  EXPECT_EQ(confirmed["content_changed"], false);
  EXPECT_EQ(confirmed["fact"]["tags"], Json::array({"work"}));
  // No WHERE is needed, since this test stores a single fact.
  EXPECT_EQ(one("SELECT confirmed_by FROM facts"), "user (desktop app)");

  auto rejected = ok(cmd::reject_fact(db(), id));
  EXPECT_EQ(rejected["status"], "rejected");
  EXPECT_EQ(rejected["fact"]["status"], "rejected");
  EXPECT_EQ(one("SELECT reviewed_by FROM facts"), "user (desktop app)");
  // Restoring leads back to "inferred" and not to the earlier confirmation, so the user has to
  // confirm again.
  auto restored = ok(cmd::restore_fact(db(), id));
  EXPECT_EQ(restored["status"], "inferred");
  EXPECT_EQ(restored["fact"]["status"], "inferred");

  // A new statement or new fields count as changed content. The version is 2 after this first
  // edit, although the fact was confirmed, rejected and restored before it.
  auto edited = ok(cmd::confirm_fact(db(), id, Opt("Leads at Acme"), Json{{"since", "2020"}}, std::nullopt));
  EXPECT_EQ(edited["content_changed"], true);
  EXPECT_EQ(edited["fact"]["version"], 2);

  EXPECT_EQ(ok(cmd::list_fact_domains(db())), Json::array({"career"}));
  EXPECT_EQ(ok(cmd::list_facts(db())).size(), 1u);
  EXPECT_TRUE(ok(cmd::delete_fact(db(), id)).is_null());
  // The id in the error is the trimmed one, without the leading space that was passed.
  EXPECT_EQ(err(cmd::delete_fact(db(), " " + id)), "Query execution failed: no fact with id '" + id + "'");
}

// The commands run while the array is built, so the comparison at the end covers them all at once:
// a single refused call that wrote to the fact would show up there.
TEST_F(FactCommands, RefusalsReachThePageAsQueryErrorsAndChangeNothing) {
  const std::string id = add("Works at Acme");
  const std::string before = one("SELECT statement || '|' || status || '|' || version FROM facts");
  struct Case {
    Reply result;
    const char* text;
  } cases[] = {
      {cmd::confirm_fact(db(), id, Opt(""), std::nullopt, std::nullopt), "'statement' is required"},
      {cmd::confirm_fact(db(), id, std::nullopt, Json::array({1}), std::nullopt),
       "'fields' must be an object of structured values (dates, numbers, titles)"},
      {cmd::recategorize_fact(db(), id, Opt("Bad!"), std::nullopt),
       "'domain' must be letters, digits, '_' or '-' (max 40 chars), got 'Bad!'"},
      {cmd::dismiss_fact_dispute(db(), id), "this fact is not part of a dispute"},
      {cmd::resolve_fact_dispute(db(), id, std::nullopt, std::nullopt, std::nullopt),
       "this fact is not part of a dispute"},
      {cmd::reject_fact(db(), "fact-none"), "no fact with id 'fact-none'"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.result), std::string("Query execution failed: ") + c.text);
  EXPECT_EQ(one("SELECT statement || '|' || status || '|' || version FROM facts"), before);
}

// Three facts share one dispute, as both proposals name the first fact. A plain confirm is refused
// because it would leave the others undecided.
TEST_F(FactCommands, DisputedFactIsSettledOnlyThroughTheDisputeCommands) {
  const std::string kept = add("Works at Acme");
  const std::string other = disputing(kept, "Works at Initech");
  const std::string third = disputing(kept, "Works at Hooli");
  EXPECT_EQ(err(cmd::confirm_fact(db(), kept, std::nullopt, std::nullopt, std::nullopt)),
            "Query execution failed: This fact is part of an unresolved dispute. Choose which version to keep "
            "(Disputes tab), or mark it as not a conflict.");

  // Keeps one version and edits its text in the same step. The two others are rejected, hence the
  // count of 2.
  auto resolved = ok(cmd::resolve_fact_dispute(db(), kept, Opt("Works at Acme Corp"), std::nullopt, std::nullopt));
  EXPECT_EQ(resolved["status"], "resolved");
  EXPECT_EQ(resolved["rejected_others"], 2);
  EXPECT_EQ(resolved["fact"]["status"], "user_confirmed");
  EXPECT_EQ(resolved["fact"]["statement"], "Works at Acme Corp");
  EXPECT_EQ(fact(other).status, "rejected");
  EXPECT_EQ(one("SELECT reviewed_by FROM facts WHERE id = '" + third + "'"), "user (desktop app)");
  // The count covers the whole dispute, the kept fact and its two rivals, even when asked through
  // a fact that has already been rejected.
  EXPECT_EQ(ok(cmd::dismiss_fact_dispute(db(), other)), 3);
}

TEST_F(FactCommands, AgentDomainsAreNormalisedSortedAndReplaced) {
  // "Work" and " work " fall together as "work", and "*" sorts ahead of it, so three entries
  // become two.
  EXPECT_EQ(ok(cmd::set_agent_fact_domains(db(), "claude", {"Work", " work ", "*"})), Json::array({"*", "work"}));
  // One blank entry refuses the whole list, even though "ok" alone would be valid.
  EXPECT_EQ(err(cmd::set_agent_fact_domains(db(), "claude", {"ok", " "})),
            "Query execution failed: 'domain' is required");
  // An empty list is a valid choice and leaves the agent with no domains.
  EXPECT_EQ(ok(cmd::set_agent_fact_domains(db(), "claude", {})), Json::array());
}

}  // namespace
