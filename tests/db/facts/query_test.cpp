// Agents' fact queries: reading the arguments, grants, filters, order, forms
// and pages.
#include "db/facts/query.hpp"

#include <gtest/gtest.h>

#include "db/facts/denial.hpp"
#include "facts_fixture.hpp"

namespace {

using common::Json;
using facts_test::FactsDb;
using Grants = std::optional<std::vector<std::string>>;

// Checks how stored facts are read through get_facts, from the JSON arguments to the page that
// comes back. Each test fills the fixture's database and then calls query, which parses the
// arguments into a FactQuery and passes it on with the grants, so a refused argument and a denied
// grant both arrive as the error of one DbResult. statements reduces a result to its texts in the
// order returned, which lets one comparison check the filter and the sort order together.
class FactQueries : public FactsDb {
 protected:
  // The default grant list holds "*", which opens every domain. An absent list (std::nullopt)
  // reads the same rows, while an empty list is denied, so the two must not be confused.
  db::DbResult<Json> query(const Json& arguments, const Grants& grants = Grants{{"*"}}) {
    auto q = db::facts::FactQuery::from_json(arguments);
    if (!q) return common::Err(q.error());
    return db::facts::get_facts(db(), *q, grants);
  }
  std::vector<std::string> statements(const Json& result) {
    std::vector<std::string> out;
    for (const Json& f : result["facts"]) out.push_back(f["statement"]);
    return out;
  }
};

TEST_F(FactQueries, ArgumentsAreReadStrictly) {
  struct Case {
    Json arguments;
    std::string refusal;  // empty: accepted
  };
  // A wrong type is refused for format, domain and tags, and format is case-sensitive. Null counts
  // as absent for format and kind but is refused for tags. The last row shows the lenient side: a
  // blank domain, a negative limit and a fractional offset pass without an error.
  const std::vector<Case> cases = {
      {{{"format", "Compact"}}, "format must be 'full' or 'compact'"},
      {{{"format", 1}}, "format must be 'full' or 'compact'"},
      {{{"domain", 5}}, "'domain' is required"},
      {{{"kind", "a b!"}}, "'kind' must be letters, digits, '_' or '-' (max 40 chars), got 'a b!'"},
      {{{"tags", nullptr}}, "'tags' must be an array of strings"},
      {{{"format", nullptr}, {"domain", "  "}, {"kind", nullptr}, {"limit", -5}, {"offset", 2.5}}, ""},
  };
  for (const Case& c : cases) {
    auto q = db::facts::FactQuery::from_json(c.arguments);
    // An accepted query is turned into an empty string, so accepted and refused cases share one
    // comparison.
    EXPECT_EQ(q.ok() ? std::string() : q.error().text(), c.refusal) << c.arguments;
  }
  auto q = db::facts::FactQuery::from_json(
      {{"domain", "Finance"}, {"query", "  BUDGET "}, {"include_unconfirmed", "true"}, {"limit", 3}});
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->domain, "finance");
  EXPECT_EQ(q->query, "budget");
  // Only a JSON boolean switches this on; the string "true" is neither an error nor a yes, so
  // unconfirmed facts stay hidden.
  EXPECT_FALSE(q->include_unconfirmed);
  EXPECT_EQ(q->limit, 3u);
  EXPECT_FALSE(q->offset);
}

TEST_F(FactQueries, GrantsDenyBeforeTheDatabaseAndRestrictTheRead) {
  add_confirmed("Works at Acme", "career");
  add_confirmed("Runs daily", "health");
  add_confirmed("Saves monthly", "finance");
  struct Case {
    Json arguments;
    Grants grants;
    std::string denial;
    std::vector<std::string> statements;
  };
  // "Finance" is put into lower case before the grant check, so it matches the grant "finance" and
  // a denial names the lower-case form. With an empty grant list the message depends on the
  // arguments: a requested domain is named, otherwise the general denial is given. The
  // unrestricted rows come out as career, finance, health, although health was added before
  // finance.
  const std::vector<Case> cases = {
      {Json::object(), Grants{{"*"}}, "", {"Works at Acme", "Saves monthly", "Runs daily"}},
      {Json::object(), Grants{{"career", "health"}}, "", {"Works at Acme", "Runs daily"}},
      {{{"domain", "Finance"}}, Grants{{"finance"}}, "", {"Saves monthly"}},
      {{{"domain", "Finance"}}, Grants{{"career"}}, db::facts::domain_denial("finance"), {}},
      {Json::object(), Grants{std::vector<std::string>{}}, db::facts::any_domain_denial(), {}},
      {{{"domain", "health"}}, Grants{std::vector<std::string>{}}, db::facts::domain_denial("health"), {}},
      {Json::object(), std::nullopt, "", {"Works at Acme", "Saves monthly", "Runs daily"}},
  };
  for (const Case& c : cases) {
    auto r = query(c.arguments, c.grants);
    // A denied case has no value to read, so the loop moves on before r is dereferenced.
    if (!c.denial.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.denial);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(statements(*r), c.statements);
    // The grant list is echoed as given, "*" included, and an absent list becomes null.
    EXPECT_EQ((*r)["accessible_domains"], c.grants ? Json(*c.grants) : Json(nullptr));
    EXPECT_EQ((*r)["total"], c.statements.size());
  }
}

TEST_F(FactQueries, FiltersCountTheHiddenUnconfirmedFacts) {
  add_confirmed("Led the Budget review", "career", "project");
  add("Pending one", "career", "project");
  add("Pending two", "career", "project");
  add("Pending three", "career", "project");
  const std::string gone = add("Rejected one", "career", "project");
  ASSERT_TRUE(db::facts::set_status(db(), gone, "rejected", "t").ok());
  Json tagged = proposal("Cooks pasta", "career", "hobby");
  tagged["tags"] = {"food"};
  const std::string food = add_proposal(tagged);
  ASSERT_TRUE(db::facts::confirm_fact(db(), food, Json::object(), "t").ok());

  // One confirmed project fact is returned and the three pending ones are only counted. The
  // rejected one is in neither number, and "Cooks pasta" drops out because its kind is hobby.
  auto hidden = query({{"domain", "career"}, {"kind", "project"}}).value();
  EXPECT_EQ(hidden["total"], 1);
  EXPECT_EQ(hidden["unconfirmed_hidden"], 3);
  // With the pending facts included the total is 1 + 3 = 4, still without the rejected one, and
  // nothing is left to report as hidden.
  auto shown = query({{"kind", "project"}, {"include_unconfirmed", true}}).value();
  EXPECT_EQ(shown["total"], 4);
  EXPECT_EQ(shown["unconfirmed_hidden"], 0);
  EXPECT_EQ(statements(query({{"query", " BUDGET "}}).value()), std::vector<std::string>{"Led the Budget review"});
  // One matching tag is enough: "Food" is compared in lower case and finds "food", while "travel"
  // matches nothing.
  EXPECT_EQ(statements(query({{"tags", {"travel", "Food"}}}).value()), std::vector<std::string>{"Cooks pasta"});
}

TEST_F(FactQueries, OrderFormsAndPages) {
  add_confirmed("Banana", "career", "fruit");
  add_confirmed("apple", "career", "fruit");
  const std::string a = add_confirmed("Works at Acme", "career", "role");
  Json p = proposal("Works at Initech", "career", "role");
  p["conflicts_with"] = a;
  add_proposal(p);  // unconfirmed, disputes `a`

  auto full = query({{"limit", 2}}).value();
  // "apple" precedes "Banana" although it was added later and a plain byte order would put the
  // capital first, so the sort ignores case.
  EXPECT_EQ(statements(full), (std::vector<std::string>{"apple", "Banana"}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : full["facts"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ref", "domain", "kind", "statement", "fields", "do_not_alter", "tags",
                                            "status", "version", "sources", "parent_id", "disputed", "updated_at"}));
  // The count is 1 and not 2, because the opposing proposal is unconfirmed and therefore not among
  // the matches.
  EXPECT_EQ(full["disputed"], 1);  // outside the page
  EXPECT_EQ(full["next_offset"], 2);

  auto compact = query({{"format", "compact"}, {"offset", 2}}).value();
  EXPECT_EQ(compact["format"], "compact");
  // Comparing the dumped text fixes the key order as well as the keys, and so shows that fields,
  // tags, sources, do_not_alter and updated_at are left out of this form.
  EXPECT_EQ(compact["facts"][0].dump(),
            Json({{"id", a},
                  {"ref", a + "@v1"},
                  {"domain", "career"},
                  {"kind", "role"},
                  {"statement", "Works at Acme"},
                  {"status", "user_confirmed"},
                  {"version", 1},
                  {"parent_id", nullptr},
                  {"disputed", true}})
                .dump());
  // Offset 2 plus the one row returned reaches the total of 3, so there is no next page.
  EXPECT_EQ(compact["next_offset"], nullptr);
  // An offset beyond the end is an empty page, not an error, and the total still counts all
  // matches.
  auto past = query({{"offset", 9}}).value();
  EXPECT_EQ(past["returned"], 0);
  EXPECT_EQ(past["total"], 3);
  EXPECT_EQ(past["next_offset"], nullptr);
}

TEST_F(FactQueries, LimitsClampAndDefault) {
  std::vector<Json> items;
  for (int i = 0; i < 210; ++i) items.push_back(proposal("Fact " + std::to_string(1000 + i)));
  for (int i = 0; i < 210; i += 50) {
    std::vector<Json> batch(items.begin() + i, items.begin() + std::min(i + 50, 210));
    ASSERT_TRUE(db::facts::propose_facts(db(), batch, "agent-a", std::nullopt).ok());
  }
  // Proposals are stored unconfirmed and a default query would hide them, so the status is set
  // directly for all 210.
  sql("UPDATE facts SET status = 'user_confirmed'");
  struct Case {
    Json arguments;
    int returned;
    Json next;
  };
  // Zero is raised to 1 and 500 is cut to 200, but a negative or fractional limit falls back to
  // the default of 50. The next offset is the offset plus the rows returned while that stays below
  // the total: 100 + 50 gives 150, whereas 200 + 10 reaches 210 and gives null.
  const std::vector<Case> cases = {
      {Json::object(), 50, 50},
      {{{"limit", 0}}, 1, 1},
      {{{"limit", 500}}, 200, 200},
      {{{"limit", -5}}, 50, 50},
      {{{"limit", 2.5}}, 50, 50},
      {{{"offset", 100}, {"limit", 50}}, 50, 150},
      {{{"offset", 200}, {"limit", 50}}, 10, nullptr},
  };
  for (const Case& c : cases) {
    auto r = query(c.arguments).value();
    EXPECT_EQ(r["returned"], c.returned) << c.arguments;
    EXPECT_EQ(r["next_offset"], c.next) << c.arguments;
    EXPECT_EQ(r["total"], 210);
  }
}

}  // namespace
