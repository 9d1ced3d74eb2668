// Importing the user's edits of facts.md: block analysis, the plan and
// preview, and the application guarded by the digest.
#include "db/facts_mirror/import_plan.hpp"

#include <gtest/gtest.h>

#include "db/facts_mirror/file.hpp"
#include "db/facts_mirror/format.hpp"
#include "../facts/facts_fixture.hpp"

namespace {

using common::Json;
using facts_test::FactsDb;
namespace fm = db::facts_mirror;
namespace fs = std::filesystem;

// Plays the user who exports facts.md, edits it and imports it again. exported() writes the file
// and returns its text, a test changes that text and save() puts it back, then preview() plans the
// import and apply() carries it out. The plan's digest ties the two steps: an import is accepted
// only for the file that was previewed. Each block's rev does the same for one fact, showing
// whether it changed in the app since the export.
class FactsImport : public FactsDb {
 protected:
  fs::path folder() const { return vault_.dir().path() / "private"; }
  // Forced, so that edits a test has saved but not imported cannot block the export.
  std::string exported() {
    EXPECT_TRUE(fm::export_facts(db(), folder(), {}, true).ok());
    return test_support::read_file(folder() / "facts.md");
  }
  void save(const std::string& text) { test_support::write_file(folder() / "facts.md", text); }
  // A failure is recorded and a null Json returned, so the value of a failed result is never read.
  Json preview() {
    auto r = fm::preview_import(db(), folder(), {});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : Json();
  }
  // Takes a new preview for its digest, so the file always matches. Tests of a file or fact that
  // changes in between call apply_import themselves with an earlier digest.
  Json apply() {
    const Json p = preview();
    auto r = fm::apply_import(db(), folder(), {}, p["digest"]);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : Json();
  }
  // Changes the first occurrence only. A text that is not found fails the test, since an edit that
  // did nothing could otherwise pass for an import without changes.
  static std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }
  // Builds the set that blocks are compared with, keyed by id and without rejected facts, for
  // tests that call analyze_block directly.
  fm::ComparisonSet set_of() {
    fm::ComparisonSet out;
    const Json listed = db::facts::list_facts_for_review(db()).value();
    for (const Json& f : listed)
      if (f["status"] != "rejected") out.emplace(f["id"].get<std::string>(), f);
    return out;
  }
};

TEST_F(FactsImport, AnExportImportedWithoutEditsChangesNothing) {
  Json p = proposal("Line one\nline two \u00e9");
  // Values that YAML could take for numbers, lists, mappings, comments or the end of the fence. A
  // slip in writing or reading one would show up as an update.
  p["fields"] = {{"rev", "12345678"}, {"code", "0123"}, {"ratio", 3.0}, {"dash", "- x"}, {"colon", "a: b"},
                 {"hash", "x #y"}, {"empty", Json::array()}, {"fence", "a\n```\nb"}, {"n", 42}};
  p["tags"] = {"\u00fcber", "1e5"};
  add_confirmed("Works at Acme");
  add_proposal(p);
  const std::string before = exported();
  Json plan = preview();
  EXPECT_EQ(plan["summary"].dump(),
            R"({"create":0,"update":0,"unchanged":2,"skipped":0,"stale":0,"errors":0,"not_in_file":0})");
  // Unchanged blocks are counted in the summary but not listed as items.
  EXPECT_EQ(plan["items"], Json::array());
  // The time stamps of all rows are joined and compared after the import, which shows that no row
  // was rewritten.
  const std::string stamps = one("SELECT group_concat(updated_at) FROM facts");
  Json result = apply();
  EXPECT_EQ(result.dump(),
            R"({"created":0,"updated":0,"stale":0,"errors":0,"failed":[],"refreshed_file":true})");
  EXPECT_EQ(one("SELECT group_concat(updated_at) FROM facts"), stamps);
  EXPECT_EQ(test_support::read_file(folder() / "facts.md"), before);
}

TEST_F(FactsImport, EditsBecomeExactlyThoseUpdates) {
  Json p = proposal("Works at Acme", "career", "role");
  p["fields"] = {{"title", "Analyst"}, {"since", 2020}};
  p["tags"] = {"job", "main"};
  const std::string id = add_proposal(p);
  std::string text = exported();
  text = replaced(text, "statement: Works at Acme", "statement: Works at Acme Corp");
  // One replacement makes two edits: a changed field and a new one.
  text = replaced(text, "  since: 2020", "  since: 2021\n  team: Ops");
  // Tags are compared as a list, so a new order alone is a change.
  text = replaced(text, "- job\n- main", "- main\n- job");
  // The status line is read-only: the edit gives a note, and the fact stays inferred.
  text = replaced(text, "status: inferred", "status: user_confirmed");
  save(text);
  Json plan = preview();
  ASSERT_EQ(plan["items"].size(), 1u);
  const Json& item = plan["items"][0];
  EXPECT_EQ(item["action"], "update");
  EXPECT_EQ(item["label"], "Works at Acme Corp \u2014 " + id);
  // Fields are reported under their own names, such as since, and the status edit is not among the
  // changes.
  EXPECT_EQ(item["changes"], Json::array({"statement: \u201cWorks at Acme\u201d \u2192 \u201cWorks at Acme Corp\u201d",
                                          "since: 2020 \u2192 2021", "team: added \"Ops\"",
                                          "tags: [job, main] \u2192 [main, job]"}));
  EXPECT_EQ(item["note"],
            "`status` is read-only here and was ignored \u2014 approve or reject in the app. Still pending review \u2014 "
            "editing it here does not approve it.");
  Json result = apply();
  EXPECT_EQ(result["updated"], 1);
  EXPECT_EQ(result["refreshed_file"], true);
  const db::facts::Fact f = fact(id);
  EXPECT_EQ(f.statement, "Works at Acme Corp");
  EXPECT_EQ(f.fields.dump(), R"({"title":"Analyst","since":2021,"team":"Ops"})");
  EXPECT_EQ(f.tags, (std::vector<std::string>{"main", "job"}));
  EXPECT_EQ(f.status, "inferred");
  // All the edits of one block make a single new version.
  EXPECT_EQ(f.version, 2);

  // Moving it by its domain line only recategorises.
  text = replaced(exported(), "domain: career", "domain: Work");
  save(text);
  EXPECT_EQ(apply()["updated"], 1);
  EXPECT_EQ(fact(id).domain, "work");
  EXPECT_EQ(fact(id).version, 2);
}

// Files exported before the product took its present name carry the old
// name in their introduction; their blocks are read all the same.
TEST_F(FactsImport, AFileExportedUnderTheEarlierNameStillImports) {
  const std::string id = add_proposal(proposal("Works at Acme", "career", "role"));
  // Both renames touch prose outside the fences. They also fail if the introduction no longer has
  // these phrases.
  std::string text = replaced(exported(), "# Rodazavur Adure facts\n", "# Vellumark facts\n");
  text = replaced(text, "on the Facts page in Rodazavur Adure", "on the Facts page in Vellumark");
  save(replaced(text, "statement: Works at Acme", "statement: Works at Acme Corp"));
  EXPECT_EQ(apply()["updated"], 1);
  EXPECT_EQ(fact(id).statement, "Works at Acme Corp");
}

TEST_F(FactsImport, AddedRemovedAndReadOnlyBlocks) {
  const std::string kept = add_confirmed("Works at Acme");
  const std::string dropped = add_confirmed("Lives in Oslo", "home", "place");
  const std::string gone = add("Speaks Dutch");
  // Rejected before the export, so this fact has no block in the file.
  ASSERT_TRUE(db::facts::set_status(db(), gone, "rejected", "t").ok());
  std::string text = exported();
  // The Oslo block removed, a new block added, a read-only line edited.
  const std::size_t start = text.find("## home");
  // Finds the opening fence after the heading, then the closing one. The opening fence does not
  // match the inner search because "yaml" follows its backticks; 4 is the length of the closing
  // fence with its line break.
  const std::size_t end = text.find("```\n", text.find("```yaml", start)) + 4;
  text.erase(start, end - start);
  // The version is not part of the rev, so the block still counts as unchanged and the stored
  // version stays at 1.
  text = replaced(text, "version: 1", "version: 7");
  // Tags may be a text with commas: it is split, the blank part dropped and the rest put in lower
  // case, giving mentoring and people. The double space in the statement is kept.
  text += "\n```yaml\ndomain: Career\nkind: role\nstatement: Mentors  two interns\ntags: Mentoring, , People\n```\n";
  // Matches the rejected fact apart from letter case. The preview leaves rejected facts out of its
  // comparison and so counts this as a creation; the duplicate is found only when it is stored.
  text += "\n```yaml\ndomain: career\nkind: role\nstatement: speaks dutch\n```\n";
  save(text);
  Json plan = preview();
  // Two creations, the one exported block left unchanged, and the Oslo fact counted as not in the
  // file.
  EXPECT_EQ(plan["summary"].dump(),
            R"({"create":2,"update":0,"unchanged":1,"skipped":0,"stale":0,"errors":0,"not_in_file":1})");
  EXPECT_EQ(plan["items"][0]["changes"], Json::array({"new career / role fact"}));
  EXPECT_EQ(plan["items"][0]["note"], "Saved as confirmed, since you wrote it.");
  Json result = apply();
  // The re-added rejected fact is a duplicate: nothing stored, not counted.
  EXPECT_EQ(result["created"], 1);
  EXPECT_EQ(one("SELECT status || ' ' || proposed_by || ' ' || confirmed_by || ' ' || tags || ' ' || sources FROM facts "
                "WHERE statement = 'Mentors  two interns'"),
            R"(user_confirmed user (facts.md) user (facts.md) ["mentoring","people"] [{"file":"written by user in facts.md"}])");
  // Removing a block from the file does not delete its fact.
  EXPECT_TRUE(exists(dropped));
  EXPECT_EQ(fact(kept).version, 1);
  EXPECT_EQ(fact(gone).status, "rejected");
}

TEST_F(FactsImport, TheFileOrTheFactChangingBetweenPreviewAndImport) {
  const std::string id = add_confirmed("Works at Acme");
  std::string text = replaced(exported(), "statement: Works at Acme", "statement: Works at Initech");
  save(text);
  Json plan = preview();
  // One more line break changes no block, but it changes the digest, and that is enough to refuse
  // the import.
  save(text + "\n");
  auto changed = fm::apply_import(db(), folder(), {}, plan["digest"]);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().text(), "facts.md changed since you previewed it. Preview the import again.");
  EXPECT_EQ(fact(id).statement, "Works at Acme");

  // The fact is edited in the app after the preview: the import finds the
  // block stale, applies nothing and leaves the file as written.
  plan = preview();
  ASSERT_TRUE(db::facts::edit_fact(db(), id, {{"statement", "Works at Hooli"}}).ok());
  // The file is as it was previewed, so the digest is accepted; it is the rev that no longer
  // matches the fact.
  Json result = fm::apply_import(db(), folder(), {}, plan["digest"]).value();
  EXPECT_EQ(result["stale"], 1);
  EXPECT_EQ(result["updated"], 0);
  // The file is not exported again, so the user's edit is still there to be redone.
  EXPECT_EQ(result["refreshed_file"], false);
  EXPECT_EQ(fact(id).statement, "Works at Hooli");
  EXPECT_EQ(test_support::read_file(folder() / "facts.md"), text + "\n");
}

TEST_F(FactsImport, BlockAnalysisOutcomes) {
  const std::string id = add_confirmed("Works at Acme");
  const fm::ComparisonSet facts = set_of();
  const std::string rev = fm::fact_rev(facts.at(id));
  struct Case {
    std::string block;
    std::string action;
    std::string note_start;
  };
  // The same content as the stored fact, so the outcome depends on the id and rev lines put before
  // it.
  const std::string base = "domain: career\nkind: role\nstatement: Works at Acme\n";
  // With an id, the block needs a rev and a known fact; a rev that differs makes it stale. Letter
  // case in the domain and blanks around the statement do not count as edits. An id that is not a
  // string is ignored and the block is treated as new. New blocks are compared with stored facts
  // without regard to letter case or spacing, but another kind makes another fact.
  const std::vector<Case> cases = {
      {"", "error", "This block isn't a set of `key: value` lines."},
      {"- a\n- b", "error", "This block isn't a set of `key: value` lines."},
      {"a: [", "error", "Couldn't read this block as YAML: "},
      {"id: " + id + "\n" + base, "error", "The `rev` line is missing"},
      {"id: fact-gone\nrev: '" + rev + "'\n" + base, "error", "No fact has this id"},
      {"id: " + id + "\nrev: '" + rev + "'\n" + base, "unchanged", ""},
      {"id: " + id + "\nrev: '" + rev + "'\ndomain: CAREER\nkind: role\nstatement: '  Works at Acme '\n", "unchanged", ""},
      {"id: " + id + "\nrev: 'deadbeef'\ndomain: career\nkind: role\nstatement: Works elsewhere\n", "stale",
       "This fact was changed in the app"},
      {"id: 5\n" + base, "skip", "An identical fact already exists; nothing to add."},
      {"domain: career\nkind: role\nstatement: works  AT acme\n", "skip", "An identical fact already exists"},
      {"domain: career\nkind: project\nstatement: works at acme\n", "create", "Saved as confirmed"},
      {"domain: Bad Domain!\nkind: role\nstatement: x\n", "error",
       "Query execution failed: 'domain' must be letters, digits, '_' or '-' (max 40 chars), got 'Bad Domain!'"},
      {"domain: career\nkind: role\nstatement: x\ntags: 5\n", "error",
       "Query execution failed: 'tags' must be an array of strings"},
  };
  for (const Case& c : cases) {
    // The line number is passed in by the caller and must come back on the item.
    const fm::Item item = fm::analyze_block(4, c.block, facts);
    EXPECT_EQ(item.action, c.action) << c.block;
    EXPECT_TRUE(item.note.value_or("").starts_with(c.note_start)) << c.block << "\n" << item.note.value_or("");
    EXPECT_EQ(item.line, 4u);
  }
  // A rev written as a bare number is no rev.
  const fm::Item numeric = fm::analyze_block(1, "id: " + id + "\nrev: 12345678\n" + base, facts);
  EXPECT_EQ(numeric.action, "error");
  // Texts are cut at 60 characters: 61 become 60 and an ellipsis, while 60 stay whole.
  EXPECT_EQ(fm::short_text(std::string(61, 'x')), std::string(60, 'x') + "\u2026");
  EXPECT_EQ(fm::short_text(std::string(60, 'x')), std::string(60, 'x'));
}

// Aliases let a few bytes stand for a tree that contains itself or for an
// exponential number of nodes; each such block is refused with its reason
// while the ordinary blocks of the same file still import.
TEST_F(FactsImport, HostileYamlBlocksAreRefusedAndTheRestImports) {
  std::string laughs = "domain: career\nkind: role\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the one before ten times. a0 has 10 leaves, so a9 stands for 10^10 of them in
  // a block of a few hundred bytes.
  for (int i = 1; i <= 9; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) laughs += (j ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  laughs += "statement: *a9\n";
  // Reaches the recursion limit by plain nesting, without an alias.
  const std::string deep = "statement: " + std::string(300, '[') + std::string(300, ']') + "\n";
  // Too large by size alone: 300 * 1024 = 307,200 characters against the 262,144 bytes a block may
  // have.
  const std::string huge = "statement: '" + std::string(300 * 1024, 'x') + "'\n";
  // Each block alone is within its own bound; together they spend the file's.
  std::string wide = "domain: career\nkind: role\nw0: &w0 [x, x, x, x, x, x, x, x]\n";
  // Eight aliases a level: w0 has 8 leaves and w5 has 8^6 = 262,144. The text ends without a
  // statement, which is added to each copy below.
  for (int i = 1; i <= 5; ++i)
    wide += "w" + std::to_string(i) + ": &w" + std::to_string(i) + " [*w" + std::to_string(i - 1) + ", *w" +
            std::to_string(i - 1) + ", *w" + std::to_string(i - 1) + ", *w" + std::to_string(i - 1) + ", *w" +
            std::to_string(i - 1) + ", *w" + std::to_string(i - 1) + ", *w" + std::to_string(i - 1) + ", *w" +
            std::to_string(i - 1) + "]\n";

  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"domain: career\nkind: role\nstatement: &a [*a]\n", "recursion limit exceeded"},
      {"domain: career\nkind: role\nstatement: &m {k: *m}\n", "recursion limit exceeded"},
      {laughs, "document expands to too many nodes"},
      {deep, "recursion limit exceeded"},
      {huge, "the block is 3"},
  };
  // An ordinary block stands first, to show that the refused ones after it do not stop the import.
  std::string text = "```yaml\ndomain: career\nkind: role\nstatement: Plays chess\n```\n";
  for (const auto& [block, reason] : hostile) text += "```yaml\n" + block + "```\n";
  // Each copy has its own statement, so none is skipped as a duplicate of another.
  for (int i = 0; i < 12; ++i) text += "```yaml\n" + wide + "statement: Wide " + std::to_string(i) + "\n```\n";
  save(text);
  const Json plan = preview();
  const Json& items = plan["items"];
  // Refused blocks are listed too: 1 ordinary, 5 hostile and 12 wide ones make 18 items.
  ASSERT_EQ(items.size(), 1 + hostile.size() + 12) << plan.dump();
  EXPECT_EQ(items[0]["action"], "create");
  EXPECT_EQ(items[0]["label"], "Plays chess");
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    EXPECT_EQ(items[1 + i]["action"], "error");
    EXPECT_NE(items[1 + i]["note"].get<std::string>().find("Couldn't read this block as YAML: " + hostile[i].second),
              std::string::npos)
        << items[1 + i]["note"];
  }
  // About 8^6 nodes a block: the first ones fit the file's budget, the last do not.
  EXPECT_EQ(items[1 + hostile.size()]["action"], "create");
  EXPECT_EQ(items.back()["action"], "error");
  EXPECT_NE(items.back()["note"].get<std::string>().find("too many nodes"), std::string::npos) << items.back();
  const Json applied = apply();
  // Compared with the plan and not with a fixed number, because how many wide blocks fit depends
  // on the file's budget.
  EXPECT_EQ(applied["created"], plan["summary"]["create"]) << applied.dump();
}

TEST_F(FactsImport, FencesAreCutExactly) {
  add_confirmed("Works at Acme");
  // Only the third block is taken. "YAML" in capitals and a blank before "yaml" do not open a
  // block, "yml" with Windows line ends does, and the last block is dropped because it is never
  // closed.
  const std::string text =
      "prose\r\n```YAML\ndomain: a\n```\n``` yaml\nkind: b\n```\n"
      "```yml\r\ndomain: career\r\nkind: role\r\nstatement: New fact\r\n```\r\n"
      "```yaml\ndomain: career\nkind: role\nstatement: Unclosed\n";
  save(text);
  Json plan = preview();
  // The passed-over fences are not reported as errors. The stored fact has no block in this text,
  // hence the 1 at the end.
  EXPECT_EQ(plan["summary"].dump(),
            R"({"create":1,"update":0,"unchanged":0,"skipped":0,"stale":0,"errors":0,"not_in_file":1})");
  // Lines are counted from 1, and the item carries the line of its opening fence.
  EXPECT_EQ(plan["items"][0]["line"], 8);
  // The digest covers the text as saved, carriage returns included.
  EXPECT_EQ(plan["digest"], fm::digest_of(text));
  EXPECT_EQ(plan["note"], "Facts missing from the file are left alone; nothing is ever deleted by importing.");
}

}  // namespace
