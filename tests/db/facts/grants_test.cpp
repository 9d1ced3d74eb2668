// Agents' fact-domain grants.
#include "db/facts/grants.hpp"

#include <gtest/gtest.h>

#include "facts_fixture.hpp"

namespace {

using facts_test::FactsDb;
using List = std::vector<std::string>;

class Grants : public FactsDb {};

TEST_F(Grants, SettingNormalisesDedupesAndSortsWithTheWildcardFirst) {
  // Slugs are normalised before duplicates are removed, so five entries become three: both
  // spellings of career fold together, and so do "*" and " * ".
  auto stored = db::facts::set_agent_fact_domains(db(), "agent-a", {"Career", " career ", "*", "health", " * "});
  ASSERT_TRUE(stored.ok()) << stored.error().display();
  EXPECT_EQ(*stored, (List{"*", "career", "health"}));
  EXPECT_EQ(db::facts::agent_fact_domains(db(), "agent-a").value(), (List{"*", "career", "health"}));
  // An agent without grants reads as an empty list, not as an error.
  EXPECT_TRUE(db::facts::agent_fact_domains(db(), "agent-b").value().empty());

  ASSERT_TRUE(db::facts::set_agent_fact_domains(db(), "agent-b", {"work"}).ok());
  auto all = db::facts::all_agent_fact_domains(db()).value();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all["agent-b"], (List{"work"}));

  // Setting replaces the stored list, so an empty one takes away all grants.
  EXPECT_TRUE(db::facts::set_agent_fact_domains(db(), "agent-b", {}).value().empty());
  EXPECT_TRUE(db::facts::agent_fact_domains(db(), "agent-b").value().empty());
  ASSERT_TRUE(db::facts::clear_agent_fact_domains(db(), "agent-a").ok());
  // Clearing twice is fine; having nothing to remove is no failure.
  ASSERT_TRUE(db::facts::clear_agent_fact_domains(db(), "agent-a").ok());
  EXPECT_TRUE(db::facts::all_agent_fact_domains(db()).value().empty());
}

TEST_F(Grants, ABadDomainRefusesTheWholeListAndKeepsTheOldGrants) {
  ASSERT_TRUE(db::facts::set_agent_fact_domains(db(), "agent-a", {"career"}).ok());
  struct Case {
    List domains;
    const char* message;
  };
  // The bad entry follows a valid one, so a writer that stored as it went would leave "health"
  // behind. Just the single "*" is the wildcard; "**" is judged as an ordinary slug.
  const Case cases[] = {
      {{"health", " "}, "'domain' is required"},
      {{"health", "**"}, "'domain' must be letters, digits, '_' or '-' (max 40 chars), got '**'"},
  };
  for (const Case& c : cases) {
    auto r = db::facts::set_agent_fact_domains(db(), "agent-a", c.domains);
    ASSERT_FALSE(r.ok());
    // display() puts this prefix before the text of the error.
    EXPECT_EQ(r.error().display(), std::string("Query execution failed: ") + c.message);
    EXPECT_EQ(db::facts::agent_fact_domains(db(), "agent-a").value(), (List{"career"}));
  }
}

// Two facts share career and the one in health is rejected, yet each domain is listed once.
TEST_F(Grants, KnownDomainsIncludeRejectedFactsOnce) {
  add("Works at Acme", "career");
  add("Led a team", "career");
  const std::string gone = add("Runs marathons", "health");
  ASSERT_TRUE(db::facts::set_status(db(), gone, "rejected", "tester").ok());
  EXPECT_EQ(db::facts::known_fact_domains(db()).value(), (List{"career", "health"}));
  // The wildcard covers any domain, while an empty list grants none.
  EXPECT_TRUE(db::facts::grants_domain({"*"}, "anything"));
  EXPECT_FALSE(db::facts::grants_domain({}, "career"));
}

}  // namespace
