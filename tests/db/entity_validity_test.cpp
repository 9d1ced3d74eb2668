// Which extracted names are worth an entity, and the person lookup.
#include "db/entity_validity.hpp"

#include <gtest/gtest.h>

#include "graph_test_fixture.hpp"

namespace {

namespace ev = db::entity_validity;

// Length counts characters, not bytes: one accented letter is junk, two are not. A name equal to
// its type is junk whatever its case or outer spaces. The small "for" in "Engineer for Hire" marks
// a job description, while "For" passes as part of a company name.
TEST(EntityValidity, JunkNames) {
  struct Case {
    const char* type;
    const char* name;
    bool junk;
  };
  const Case cases[] = {
      {"Organization", "X", true},
      {"Organization", "\u00c9", true},
      {"Organization", "organization", true},
      {"Organization", " Organization ", true},
      {"Organization", "N/A", true},
      {"Organization", "TBD", true},
      {"Organization", "The", true},
      {"Organization", "Engineer for Hire", true},
      {"Organization", "Analyst at a bank", true},
      {"Organization", "Engineer For Hire", false},
      {"Organization", "Acme Labs", false},
      {"Skill", "\u00e9\u00e9", false},
      {"PERSON", "Maria Lopez", false},
      {"PERSON", "Senior Engineer", true},
      {"person", "Engineer for Hire", true},
      {" person", "maria lopez", false},  // the type is compared untrimmed: not the person rule
  };
  for (const auto& c : cases) EXPECT_EQ(ev::is_junk_entity_name(c.type, c.name), c.junk) << c.type << "/" << c.name;
}

// At least one full capitalised word must stand beside the initials, so "J. R. Tellan" passes and
// "J. R." does not. A particle such as van may be small between names but cannot end one. All
// capitals, digits, commas and job titles are refused.
TEST(EntityValidity, PlausiblePersonNames) {
  const char* accepted[] = {
      "Maria Lopez",   "Ludo van Berg",        "J. R. Tellan",     "Maria J Lopez",
      "Van Berg",      "Jos\u00e9 N\u00fa\u00f1ez", "O'Brien Kelly", "O\u2019Brien Kelly",
      "Anne-Marie Dupont", "  Maria   Lopez  ", "\u00c5sa \u00d6berg",
  };
  for (const char* name : accepted) EXPECT_TRUE(ev::is_plausible_person_name(name)) << name;
  const char* rejected[] = {
      "maria lopez", "MARIA LOPEZ", "Maria",  "A B C D E",  "Maria Lopez3", "Lopez, Maria",
      "J. R.",       "Maria van",   "j Smith", "Dear Maria", "Maria @home", "Ann Lee CEO",
      "Sales Manager",
  };
  for (const char* name : rejected) EXPECT_FALSE(ev::is_plausible_person_name(name)) << name;
}

// Both ends are stripped and the inside is kept, as the apostrophe in O'Brien shows. Signs outside
// ASCII go too, but the superscript two stays, and a word of nothing but punctuation becomes
// empty.
TEST(EntityValidity, PunctuationAndInitials) {
  struct Strip {
    const char* word;
    const char* stripped;
  };
  const Strip strips[] = {{"(J.)", "J"}, {"\"O'Brien,\"", "O'Brien"}, {"--", ""}, {"x\u00b2!", "x\u00b2"},
                          {"\u00bfQu\u00e9?", "Qu\u00e9"}, {"42.", "42"}};
  for (const auto& s : strips) EXPECT_EQ(ev::strip_name_punctuation(s.word), s.stripped) << s.word;
  EXPECT_TRUE(ev::is_initial("J"));
  EXPECT_TRUE(ev::is_initial("\u00c9"));
  EXPECT_FALSE(ev::is_initial("j"));
  EXPECT_FALSE(ev::is_initial("Jo"));
  EXPECT_FALSE(ev::is_initial(""));
}

class PersonLookup : public graph_test::GraphDb {};

// Ids compare as text, so p-10 comes before p-2, even though p-2 has the lower rowid.
TEST_F(PersonLookup, PrefersTheProfileThenTheSmallestId) {
  exec("INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES "
       "('p-2', 2, 'Person', 'Maria Lopez'), ('p-10', 3, 'Person', 'MARIA LOPEZ'), "
       "('org', 4, 'Organization', 'Ann Lee'), ('p-3', 5, 'Person', 'Jos\u00c9')");
  auto conn = db_test::open(db());
  EXPECT_EQ(db::find_person_entity_id(conn, "  maria lopez "), "p-10");
  // The name is stored, but on an Organization, which the person lookup passes over.
  EXPECT_EQ(db::find_person_entity_id(conn, "Ann Lee"), std::nullopt);
  // SQLite's LOWER folds ASCII letters only.
  EXPECT_EQ(db::find_person_entity_id(conn, "jos\u00e9"), std::nullopt);
  EXPECT_EQ(db::find_person_entity_id(conn, "JOS\u00c9"), "p-3");
  // As text, profile-default sorts after p-10, so the next result shows that the profile wins by
  // rule and not by order.
  exec("UPDATE entities SET display_name = 'Maria Lopez' WHERE entity_id = 'profile-default'");
  EXPECT_EQ(db::find_person_entity_id(conn, "maria lopez"), "profile-default");
}

}  // namespace
