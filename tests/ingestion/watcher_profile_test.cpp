// The profile file: reading the user's edits back, and making sure the file
// exists (recovered under another name, else seeded from the entity).
#include <gtest/gtest.h>
#include <sched.h>

#include <fmt/format.h>

#include "db/graph_entities.hpp"
#include "ingestion/okf_frontmatter.hpp"
#include "ingestion/watcher/profile_file.hpp"
#include "ingestion/writers/profile_vault_file.hpp"
#include "watcher_test_util.hpp"

namespace {

using watcher_test::EventLog;
using watcher_test::VaultEnv;
namespace fs = std::filesystem;

// The metadata may arrive as JSON text or as an already parsed value. Both come back as a value of
// the same shape, so the tests below can index it without caring which.
common::Json metadata_of(const common::Json& entity) {
  const auto& m = entity["metadata"];
  return m.is_string() ? common::Json::parse(m.get<std::string>()) : m;
}

TEST(SplitFrontmatter, SplitsAtTheFirstClosingLineAndTrims) {
  struct Case {
    const char* text;
    const char* front;
    const char* body;
  };
  // The last case shows that the first closing line wins even when it directly follows the opening
  // one: the front matter is then empty, and a later "---" stays in the body as ordinary text. The
  // second shows that blank space before the opening line is allowed.
  const std::vector<Case> cases = {
      {"---\na: 1\n---\nbody\n", "a: 1", "body"},
      {"  \n---\na: 1\n---\n\n  body  \n", "a: 1", "body"},
      {"---\r\na: 1\r\n---\r\nbody", "a: 1", "body"},
      {"---\n---\nb: 2\n---\nrest", "", "b: 2\n---\nrest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ingestion::okf_sync::split_frontmatter(c.text);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first, c.front);
    EXPECT_EQ(r->second, c.body);
  }
  // Text without an opening line and text of white space alone get the same message; an opening
  // line that is never closed gets its own.
  EXPECT_EQ(ingestion::okf_sync::split_frontmatter("no front matter").error().text(),
            "Missing YAML frontmatter delimiter");
  EXPECT_EQ(ingestion::okf_sync::split_frontmatter("   ").error().text(), "Missing YAML frontmatter delimiter");
  EXPECT_EQ(ingestion::okf_sync::split_frontmatter("---\na: 1\n").error().text(),
            "Missing closing frontmatter delimiter");
}

TEST(ProfileFileContent, MapsTheFrontMatterOntoTheEntity) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> display_name;
    const char* metadata;  // compact JSON
  };
  // The metadata is compared as text, so key order counts as well as content. In "full" the keys
  // start as type, display_name, role, focus_areas; the last key fills the place of type, then
  // role fills that of display_name, giving focus_areas, role. The body is added last as about.
  // Only the display name is trimmed; empty strings, nulls and the "(Nothing written yet.)" body
  // leave no key at all.
  const std::vector<Case> cases = {
      {"full", "---\ntype: User_Profile\ndisplay_name: '  Ada  '\nrole: Engineer\nfocus_areas: maths\n---\nAbout Ada.\n",
       "Ada", R"({"focus_areas":"maths","role":"Engineer","about":"About Ada."})"},
      {"blank name and values kept out",
       "---\ndisplay_name: '   '\nrole: ''\nteam: null\ncity: Paris\n---\n(Nothing written yet.)\n", std::nullopt,
       R"({"city":"Paris"})"},
      {"name of another kind", "---\ndisplay_name: 42\n---\n   \n", std::nullopt, R"({})"},
      {"typed values and strings untrimmed",
       "---\nyears: 12\nratio: 0.5\nactive: true\nquoted: '12'\nnote: ' padded '\ntags: [a, b]\n---\n", std::nullopt,
       R"({"years":12,"ratio":0.5,"active":true,"quoted":"12","note":" padded ","tags":["a","b"]})"},
      {"written under the program's earlier name",
       "---\ntype: User_Profile\ndisplay_name: Ada\nrole: ''\nfocus_areas: ''\n\n"
       "# Vellumark uses this file to know who you are \u2014 connected agents read it\n"
       "# before answering questions about you. `role` and `focus_areas` are\n"
       "# suggestions; add any other field you want. Write freely below about\n"
       "# yourself, then save \u2014 Vellumark picks up the change automatically.\n---\n\nAbout Ada.\n",
       "Ada", R"({"about":"About Ada."})"},
      {"about of the front matter replaced in place",
       "---\nabout: old\nrole: r\n---\nNew about.", std::nullopt, R"({"about":"New about.","role":"r"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ingestion::parse_profile_file_content(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->display_name, c.display_name);
    EXPECT_EQ(common::dump_compact(parsed->metadata), c.metadata);
  }
  // In order: YAML that does not parse, a list where a mapping is needed, no opening line, and no
  // closing line. Each gives no value rather than an empty profile, which a caller could mistake
  // for the user having cleared everything.
  for (const char* broken : {"---\nkey: [unclosed\n---\nbody", "---\n- a\n- b\n---\nbody", "no front matter",
                             "---\nopen: only\n"}) {
    SCOPED_TRACE(broken);
    EXPECT_FALSE(ingestion::parse_profile_file_content(broken).has_value());
  }
}

TEST(ProfileFileContent, DroppingTypeAndNameMovesTheLastKeyIntoTheirPlace) {
  auto parsed = ingestion::parse_profile_file_content(
      "---\ntype: User_Profile\nrole: r\ndisplay_name: D\nfocus_areas: f\ncity: c\nlast: l\n---\n");
  ASSERT_TRUE(parsed.has_value());
  // [type, role, display_name, focus_areas, city, last] -> type replaced by
  // last, then display_name by city.
  EXPECT_EQ(common::dump_compact(parsed->metadata), R"({"last":"l","role":"r","city":"c","focus_areas":"f"})");
}

TEST(ProfileFileContent, SelfNestingAliasesAndStrayCommasGiveNoContentInsteadOfEndingTheProcess) {
  // An alias inside its own anchor was followed until the stack ran out.
  std::string laughs = "---\ntype: User_Profile\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level names the one before it ten times. a0 holds 10 items, a1 stands for 100, and a8 for
  // 10^9, all from under a kilobyte of text, so expanding the aliases in full would exhaust
  // memory. Counting starts at 1 because level - 1 must name an anchor already defined.
  for (int level = 1; level < 9; ++level)
    laughs += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n",
                          level, level - 1);
  laughs += "---\n";
  for (const std::string& text : {std::string("---\ntype: User_Profile\nloop: &a [1, *a]\n---\n"), laughs,
                                 std::string("---\n,\n---\n")})
    EXPECT_FALSE(ingestion::parse_profile_file_content(text).has_value()) << text.substr(0, 40);
  // An alias that merely repeats a small value is still accepted, so the refusals above cannot be
  // met by turning away every alias.
  EXPECT_TRUE(ingestion::parse_profile_file_content("---\ntype: User_Profile\nbase: &b {k: 1}\ncopy: *b\n---\n")
                  .has_value());
}

// GoogleTest builds a new fixture object for each test, so events and env are not carried over
// from one test to the next. profile() only composes the path; the file need not exist.
class ProfileVault : public ::testing::Test {
 protected:
  VaultEnv env;
  EventLog events;
  std::string profile() const { return env.vault_dir + "/profile.md"; }
};

TEST_F(ProfileVault, MissingFileIsSeededFromTheEntityAndReadBackUnchanged) {
  ASSERT_TRUE(db::update_user_profile(env.db, std::string("Ada"),
                                      common::Json{{"role", "Engineer"}, {"about", "Likes engines."}})
                  .ok());
  ingestion::ensure_profile_vault_file_exists(env.vault_dir, env.db);
  const std::string text = test_support::read_file(profile());
  EXPECT_NE(text.find("display_name: \"Ada\""), std::string::npos) << text;
  EXPECT_NE(text.find("\nLikes engines.\n"), std::string::npos);

  // Reading back the file just written must store the same values and still announce one change.
  ingestion::sync_profile_file(profile(), env.db, events.handle());
  auto entity = db::get_entity(env.db, "profile-default").value().value();
  EXPECT_EQ(entity["display_name"], "Ada");
  auto metadata = metadata_of(entity);
  EXPECT_EQ(metadata["role"], "Engineer");
  EXPECT_EQ(metadata["about"], "Likes engines.");
  // Writing the same entity again leaves the file as it is.
  EXPECT_EQ(ingestion::render_profile_vault_file(entity), text);

  auto all = events.all();
  // This has to be an ASSERT: with an empty log, all[0] below would read past the end.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "vault-data-changed");
  const auto& payload = all[0].second;
  // The keys are compared in the order the payload yields them, which is not alphabetical. The
  // timestamp differs on each run, so only its presence is checked.
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"areas", "tool", "summary", "timestamp"}));
  EXPECT_EQ(common::dump_compact(payload["areas"]), R"(["entities"])");
  EXPECT_EQ(payload["tool"], "profile_file_sync");
  EXPECT_EQ(payload["summary"], "Profile updated from profile.md");
}

TEST_F(ProfileVault, RenamedProfileIsMovedBackInsteadOfSeeded) {
  // Its text differs from what the entity would produce, so finding these exact bytes in
  // profile.md proves a move and not a seeding.
  const std::string renamed = env.file("about-me.md", "---\ntype: User_Profile\ndisplay_name: Me\n---\nMine.\n");
  env.file("other.md", "---\ntype: Person\n---\nNot the profile.\n");
  ingestion::ensure_profile_vault_file_exists(env.vault_dir, env.db);
  EXPECT_FALSE(fs::exists(renamed));
  EXPECT_EQ(test_support::read_file(profile()), "---\ntype: User_Profile\ndisplay_name: Me\n---\nMine.\n");
}

// A profile under another name is found however its front matter opens:
// after a long run of white space (one that a wide space character ends
// across the first 4 KB, too), or with its type spelt by an escape. Notes
// that only mention the type are left alone.
TEST_F(ProfileVault, RenamedProfileIsFoundWhateverItsFrontMatterLooksLike) {
  const std::string front = "---\ntype: User_Profile\n---\nMine.\n";
  std::string wide_spaces;
  // U+3000 takes three bytes in UTF-8, so 1400 of them make 4200. The first 1365 fill 4095 bytes,
  // and the next one straddles the 4096-byte mark with one byte before it and two after.
  for (int i = 0; i < 1400; ++i) wide_spaces += "\u3000";
  const struct Case {
    const char* name;
    std::string text;
    bool profile;
  } cases[] = {
      {"spaced.md", std::string(5000, '\n') + front, true},
      {"wide-spaced.md", wide_spaces + front, true},
      {"escaped.md", "---\ntype: \"User_\\u0050rofile\"\n---\nMine.\n", true},
      {"body.md", "Not front matter: type: User_Profile\n", false},
      {"person.md", "---\ntype: Person\n---\nUser_Profile only in the body.\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a profile.md, moved or seeded, which would hide whether this
    // case's file is found. Removing a path that is not there is no error.
    fs::remove(profile());
    const std::string path = env.file(c.name, c.text);
    ingestion::ensure_profile_vault_file_exists(env.vault_dir, env.db);
    EXPECT_EQ(!fs::exists(path), c.profile);
    if (c.profile) {
      EXPECT_EQ(test_support::read_file(profile()), c.text);
    }
    fs::remove(path);
  }
}

// Of several files that each are the profile under another name, the one
// taken is the first the folder lists, however many notes stand around
// them (the notes are looked at on many threads at once), on all cores and
// on one.
TEST_F(ProfileVault, FirstRenamedProfileInListingOrderIsTakenAmongManyNotes) {
  // Every third note carries front matter of another type, so 1000 of the 3000 cannot be told from
  // a profile by their opening line alone.
  for (int i = 0; i < 3000; ++i)
    env.file(fmt::format("note-{}.md", i), i % 3 ? "A note.\n" : "---\ntype: Note\n---\nA note.\n");
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // The first CPU this thread is already allowed to use is taken rather than CPU 0, which a
  // container or cpuset may exclude; asking for that alone would fail.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  for (const cpu_set_t* cores : {&all, &one}) {
    SCOPED_TRACE(cores == &all ? "all cores" : "one core");
    // Four rounds use up four of the twelve files, so several candidates remain in each round. The
    // second pass writes all twelve again.
    for (int i = 0; i < 12; ++i)
      env.file(fmt::format("me-{}.md", i), fmt::format("---\ntype: User_Profile\n---\nMe {}.\n", i));
    // Pid 0 means the calling thread, and threads it starts afterwards inherit its mask, so this
    // also confines workers started by the call below.
    ASSERT_EQ(sched_setaffinity(0, sizeof *cores, cores), 0);
    for (int round = 0; round < 4; ++round) {
      std::string first;
      // Directory order is unspecified and need not follow the names, so the expected file is
      // found by listing the folder just before the call, with nothing changed in between.
      for (const auto& entry : fs::directory_iterator(env.vault_dir))
        if (entry.path().filename().string().rfind("me-", 0) == 0) {
          first = entry.path().string();
          break;
        }
      ASSERT_FALSE(first.empty());
      const std::string text = test_support::read_file(first);
      ingestion::ensure_profile_vault_file_exists(env.vault_dir, env.db);
      EXPECT_FALSE(fs::exists(first)) << round;
      EXPECT_EQ(test_support::read_file(profile()), text) << round;
      // With profile.md gone, the next round has to search again.
      fs::remove(profile());
    }
    // The mask belongs to the thread and outlasts the test, so it is put back before the next pass
    // and later tests.
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  }
}

TEST_F(ProfileVault, NoEntityMeansNoFile) {
  {
    // The inner block closes this connection before the call under test. Foreign keys are off so
    // that rows referring to the entity neither block the delete nor are changed by it.
    auto conn = db::crypto::open_encrypted(env.db);
    ASSERT_TRUE(conn->execute("PRAGMA foreign_keys = OFF").ok());
    ASSERT_TRUE(conn->execute("DELETE FROM entities WHERE entity_id = 'profile-default'").ok());
  }
  ingestion::ensure_profile_vault_file_exists(env.vault_dir, env.db);
  EXPECT_FALSE(fs::exists(profile()));
}

TEST_F(ProfileVault, BrokenFileChangesNothingAndEmitsNothing) {
  ASSERT_TRUE(db::update_user_profile(env.db, std::string("Kept"), common::Json{{"role", "kept"}}).ok());
  // Covers unparsable YAML, a list instead of a mapping, and a file without front matter. All
  // three go through one event log and one entity, so the checks after the loop hold for the whole
  // run.
  for (const char* text : {"---\nrole: [broken\n---\n", "---\n- a list\n---\nbody\n", "no front matter at all"}) {
    SCOPED_TRACE(text);
    test_support::write_file(profile(), text);
    ingestion::sync_profile_file(profile(), env.db, events.handle());
  }
  EXPECT_TRUE(events.all().empty());
  auto entity = db::get_entity(env.db, "profile-default").value().value();
  EXPECT_EQ(entity["display_name"], "Kept");
  EXPECT_EQ(metadata_of(entity)["role"], "kept");
}

}  // namespace
