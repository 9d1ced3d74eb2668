// The facts file bodies: the private folder under the base folder, the rule
// that keeps it out of every watched folder (also through links), the whole
// error texts, and the check of a generated document.
#include "desktop/commands/facts_file.hpp"

#include <gtest/gtest.h>

#include "db/provenance.hpp"
#include "db/watch_roots.hpp"
#include "../db/facts/facts_fixture.hpp"
#include "body_fixture.hpp"

namespace {

using common::Json;
using desktop_test::err;
using desktop_test::ok;
namespace cmd = desktop::commands;
namespace fs = std::filesystem;

// The whole text is compared, not a part of it. The {} stands for the watched folder exactly as
// the settings spell it, so a watched "/tmp/x/BASE/" must come back with its capitals and its
// trailing slash.
constexpr const char* kInsideVault =
    "Query execution failed: The facts file can't be created because its folder is inside your watched vault ({}): "
    "agents could read it through search. Move that watched folder, or remove it from the vault list.";

// Replaces the two characters of the placeholder in a copy of the text. The placeholder must stay
// in kInsideVault: without it find gives npos and replace throws std::out_of_range.
std::string inside_vault(const std::string& root) {
  std::string text = kInsideVault;
  return text.replace(text.find("{}"), 2, root);
}

class FactsFileCommands : public facts_test::FactsDb {
 protected:
  fs::path base() const { return vault_.dir().path() / "base"; }
  fs::path folder() const { return base() / "RodazavurAdurePrivate"; }
  // The default list holds one empty entry. The round trip below relies on it not counting as a
  // folder that contains the private one.
  cmd::MirrorContext context(std::vector<std::string> watched = {""}) const { return {db(), std::move(watched)}; }

  // The base class is built first, so vault_ already has its path when this reads it, and this
  // member is destroyed before that folder is.
  test_support::ScopedEnv base_env{"VELLUMARK_CONFIG_DIR", (vault_.dir().path() / "base").string()};
};

TEST_F(FactsFileCommands, ExportPreviewApplyRoundTripInThePrivateFolder) {
  add("Works at Acme");
  EXPECT_EQ(cmd::facts_folder(), folder());
  EXPECT_EQ(err(cmd::facts_file_preview(context())),
            "Query execution failed: There is no facts.md yet \u2014 export it first.");

  auto written = ok(cmd::facts_file_export(context(), false));
  EXPECT_EQ(written["status"], "written");
  EXPECT_EQ(written["path"], (folder() / "facts.md").string());
  EXPECT_EQ(written["facts"], 1);

  // The added block names no existing fact, only a domain, a kind and a statement, so the preview
  // counts it under "create" while the exported fact stays as it was.
  test_support::write_file(folder() / "facts.md", test_support::read_file(folder() / "facts.md") +
                                                      "\n```yaml\ndomain: home\nkind: place\nstatement: Lives in Oslo\n```\n");
  // An export over a file with edits not yet imported answers "needs_import" and leaves the file
  // alone; the preview that follows still finds the added block.
  EXPECT_EQ(ok(cmd::facts_file_export(context(), false))["status"], "needs_import");
  auto preview = ok(cmd::facts_file_preview(context()));
  EXPECT_EQ(preview["summary"]["create"], 1);

  // Kept to put the very same text back further down, because the digest of the preview belongs to
  // this text.
  const std::string edited = test_support::read_file(folder() / "facts.md");
  // One extra newline changes no fact, yet it is enough to make the previewed digest stale.
  test_support::write_file(folder() / "facts.md", edited + "\n");
  EXPECT_EQ(err(cmd::facts_file_apply(context(), preview["digest"].get<std::string>())),
            "Query execution failed: facts.md changed since you previewed it. Preview the import again.");
  // With the old text back the old digest is accepted again, though the file was written anew: the
  // digest follows the content, not the time of writing.
  test_support::write_file(folder() / "facts.md", edited);
  auto applied = ok(cmd::facts_file_apply(context(), preview["digest"].get<std::string>()));
  EXPECT_EQ(applied["created"], 1);
  EXPECT_EQ(applied["refreshed_file"], true);
  EXPECT_EQ(one("SELECT confirmed_by FROM facts WHERE statement = 'Lives in Oslo'"), "user (facts.md)");
}

// A watched folder reached through a link held the private folder unnoticed
// when folders were compared as texts only: its facts of every domain would
// be indexed and searchable by agents.
TEST_F(FactsFileCommands, PrivateFolderInsideAWatchedFolderIsRefusedAlsoThroughLinks) {
  const fs::path top = vault_.dir().path();
  fs::create_directories(base());
  fs::create_directories(top / "vault" / "inner");
  fs::create_symlink(top, top / "link_to_top");
  fs::create_symlink(top / "vault" / "inner", top / "inner_link");
  struct Case {
    const char* name;
    std::string base;  // the base folder in use
    // The watched folder as spelled in the settings; the error must repeat it unchanged, even for
    // a link.
    std::string watched;
  } cases[] = {
      {"base folder is the watched folder", base().string(), base().string()},
      {"inside, other letter case and trailing slash", base().string(), top.string() + "/BASE/"},
      {"watched folder is a link above the base", base().string(), (top / "link_to_top").string()},
      {"base folder is a link into the vault", (top / "inner_link").string(), (top / "vault").string()},
  };
  for (const auto& c : cases) {
    // Takes the place of the fixture's base folder for this one case and ends with the loop body.
    test_support::ScopedEnv env("VELLUMARK_CONFIG_DIR", c.base);
    const std::string expected = inside_vault(c.watched);
    // The empty entry in front must be passed over without ending the search, and the true given
    // here, unlike in the round trip, does not lift the refusal.
    EXPECT_EQ(err(cmd::facts_file_export(context({"", c.watched}), true)), expected) << c.name;
    EXPECT_EQ(err(cmd::facts_file_preview(context({c.watched}))), expected) << c.name;
    // "x" is no digest of anything and no facts.md exists, so this text shows that the folder is
    // checked before either of those.
    EXPECT_EQ(err(cmd::facts_file_apply(context({c.watched}), "x")), expected) << c.name;
    // The refusal has to come before the private folder is created, or an empty one would be left
    // inside the vault.
    EXPECT_FALSE(fs::exists(fs::path(c.base) / "RodazavurAdurePrivate")) << c.name;
  }
  // A sibling folder whose name only begins like the base is not a container.
  EXPECT_TRUE(cmd::facts_file_export(context({top.string() + "/bas"}), false).ok());
}

TEST_F(FactsFileCommands, WatchedFoldersAreEveryRootThenTheWatchPath) {
  fs::create_directories(vault_.dir().path() / "a");
  fs::create_directories(vault_.dir().path() / "b");
  const std::string a = (vault_.dir().path() / "a").string(), b = (vault_.dir().path() / "b").string();
  ASSERT_TRUE(db::add_watch_root(db(), a).ok());
  ASSERT_TRUE(db::add_watch_root(db(), b).ok());
  // A root that is switched off and marked missing must still be listed, since the private folder
  // may lie inside it all the same.
  sql("UPDATE watch_roots SET enabled = 0, missing = 1 WHERE root_id = '" + a + "'");
  EXPECT_EQ(cmd::mirror_watched_folders(db(), ""), (std::vector<std::string>{a, b, ""}));
  // A database that does not exist gives no roots and no error, which leaves the watch path alone.
  EXPECT_EQ(cmd::mirror_watched_folders(vault_.dir().str("absent/none.db"), "/w"), (std::vector<std::string>{"/w"}));
}

TEST_F(FactsFileCommands, GeneratedDocumentCheckReportsDerivedFlag) {
  const fs::path doc = vault_.dir().path() / "cover.md";
  EXPECT_EQ(err(cmd::check_generated_document(db(), doc.string())), "that file is missing or not readable as text");
  // The bytes ff and fe occur nowhere in valid UTF-8, so this file exists but cannot be read as
  // text.
  test_support::write_file(doc, "\xff\xfe broken");
  EXPECT_EQ(err(cmd::check_generated_document(db(), doc.string())), "that file is missing or not readable as text");

  test_support::write_file(doc, "I led the Acme team.\n");
  auto plain = ok(cmd::check_generated_document(db(), doc.string()));
  // The call itself succeeds; what is wrong with the document is told by "ok" and "issues", not by
  // an error.
  EXPECT_EQ(plain["derived"], false);
  EXPECT_EQ(plain["ok"], false);
  EXPECT_EQ(plain["issues"][0]["type"], "not_flagged_derived");

  ASSERT_TRUE(db::set_document_provenance(db(), doc.string(), "derived", "test").ok());
  auto derived = ok(cmd::check_generated_document(db(), doc.string()));
  EXPECT_EQ(derived["derived"], true);
  // Only this kind of issue must be gone. Others may remain, and an empty list passes too.
  for (const auto& issue : derived["issues"]) EXPECT_NE(issue["type"], "not_flagged_derived");
}

}  // namespace
