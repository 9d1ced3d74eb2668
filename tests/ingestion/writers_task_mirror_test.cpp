// Task and outcome mirror files: their names, front matter scalars, the
// task file's layout, refreshes under a new title and removal after a
// deletion, with real files in a temporary vault and the real database.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "ingestion/writers/outcome_mirror_file.hpp"
#include "ingestion/writers/task_conflict_file.hpp"
#include "ingestion/writers/task_mirror_files.hpp"
#include "test_support.hpp"

namespace {

using common::Json;
namespace fs = std::filesystem;
using ingestion::MirrorRemoval;

// Covers the mirror files from their names and text up to their life on disk. Names are built from
// a title or type plus a short id or a date, and the front matter holds the full id that marks a
// file's owner. The vault tests rely on that pairing: a name finds a candidate, and its front
// matter decides whether it may be removed. They also check that user edits are copied before a
// rewrite and that neither writes nor removals pass through a folder link leading outside.
TEST(TaskMirrorNames, ShortIdsSlugsAndFileNames) {
  // The "task-" prefix goes and the next eight characters are lowercased.
  EXPECT_EQ(ingestion::short_task_id("task-3F2A9C1E-45b7-4c1d-9e2f-0a1b2c3d4e5f"), "3f2a9c1e");
  EXPECT_EQ(ingestion::short_task_id("task-12"), "712690d9");
  // An id too short to supply eight characters gets eight hex characters in place of its own text.
  EXPECT_EQ(ingestion::short_task_id("abc"), "ba7816bf");
  // Without the "task-" prefix the whole id counts: the dashes drop out, "tabcd1234" remains, and
  // its first eight characters are used.
  EXPECT_EQ(ingestion::short_task_id("T-ABCD-1234"), "tabcd123");
  // "unknown" is kept as it stands although it has only seven characters; it is also the id
  // written for a task without one.
  EXPECT_EQ(ingestion::short_task_id("unknown"), "unknown");

  // A run of blanks becomes one underscore, but a replaced punctuation mark gets its own. So ": "
  // in the first title gives two, while the double space in the second gives one. Accented letters
  // stay.
  const std::vector<std::pair<std::string, std::string>> slugs = {
      {"Fix bug: crash!", "fix_bug__crash_"},
      {"Café  déjà-vu", "café_déjà_vu"},
      {"   ", ""},
      {"Review Q3 Report", "review_q3_report"},
      {"tab\there", "tab_here"},
  };
  for (const auto& [title, slug] : slugs) EXPECT_EQ(ingestion::task_title_slug(title), slug) << title;
  EXPECT_EQ(ingestion::task_vault_filename("Review Q3 Report", "task-5e1f0c2a-0000"), "review_q3_report-5e1f0c2a.md");
  // A blank title leaves an empty slug, and the joining dash goes with it, so the name does not
  // start with "-".
  EXPECT_EQ(ingestion::task_vault_filename("   ", "task-5e1f0c2a-0000"), "task-5e1f0c2a.md");
  EXPECT_EQ(ingestion::outcome_vault_filename("Phone Call", "2024-05-01T10:30:00"), "phone_call_20240501_103000.md");
  // Dashes and colons leave the date and "T" becomes an underscore, while the fraction and the
  // plus sign of the offset are kept.
  EXPECT_EQ(ingestion::outcome_vault_filename("Mail", "2024-05-01T10:30:00.5+02:00"), "mail_20240501_103000.5+0200.md");
}

// Titles and outcome types are agent text: whatever they hold, the name
// stays one visible file inside its folder and within the name limit.
TEST(TaskMirrorNames, AgentTextNeverLeavesTheFolderNorHidesTheFile) {
  // Mixes path parts, leading dots, control characters, overlong text and a long run of broken
  // UTF-8, so that shortening must also cope with bytes that form no character.
  const std::vector<std::string> hostile = {"../../etc/passwd", "..", ".hidden", "a/b\\c", "x\x01y\x7f",
                                            std::string(600, 'a'), std::string(300, '\xc3') + "\xa9", "\n\r\t"};
  for (const auto& text : hostile) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // The outcome name gets the text as both type and date, because either one can carry unwanted
    // characters.
    for (const std::string& name : {ingestion::task_vault_filename(text, "task-abcd1234"),
                                    ingestion::outcome_vault_filename(text, text)}) {
      // filename() returns the last path component, so equality means the name is a single
      // component.
      EXPECT_EQ(fs::path(name).filename().string(), name);
      EXPECT_EQ(name.find('/'), std::string::npos);
      EXPECT_EQ(name.find('\\'), std::string::npos);
      EXPECT_NE(name.front(), '.');
      EXPECT_LE(name.size(), 255u);
      // Bytes are read as unsigned because plain char may be signed, and the bytes of an accented
      // letter would then compare below 0x20.
      for (unsigned char c : name) EXPECT_FALSE(c < 0x20 || c == 0x7f);
    }
  }
}

TEST(TaskMirrorYaml, ScalarsReadBackAsTheSameText) {
  // Text stays plain only where YAML would not take it for something else. Words such as true or
  // null, numbers, ": ", " #" and a leading "- " need quotes, and a quote inside is doubled. A
  // control character needs the double-quoted form for its escape. Text with line breaks becomes a
  // block, where "|-" means no final line break and "|" keeps one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"task-3f2a9c1e-45b7", "task-3f2a9c1e-45b7"},
      {"Active", "Active"},
      {"2024-05-01", "2024-05-01"},
      {"Not set", "Not set"},
      {"", "''"},
      {"true", "'true'"},
      {"False", "'False'"},
      {"null", "'null'"},
      {"~", "'~'"},
      {"42", "'42'"},
      {"0x1F", "'0x1F'"},
      {"1e3", "'1e3'"},
      {".inf", "'.inf'"},
      {"0123", "'0123'"},
      {"Fix bug: crash", "'Fix bug: crash'"},
      {"it's #1", "'it''s #1'"},
      {"note #tag", "'note #tag'"},
      {" padded", "' padded'"},
      {"- item", "'- item'"},
      {"---", "'---'"},
      {"Café", "Café"},
      {"bell\x07", "\"bell\\x07\""},
      {"two\nlines", "|-\n  two\n  lines"},
      {"ends\n", "|\n  ends"},
  };
  for (const auto& [text, scalar] : cases) EXPECT_EQ(ingestion::yaml_scalar(text), scalar) << text;
}

TEST(TaskMirrorFile, RendersDefaultsAndTheFrontMatterReadsBack) {
  // An empty list and a null are treated differently from each other: the outcomes section stays
  // empty, while the entities section shows "(None)".
  const std::string text = ingestion::render_task_markdown(Json{{"expected_outcomes", Json::array()}, {"related_entities", nullptr}});
  EXPECT_EQ(text,
            "---\ntype: Task\ntask_id: unknown\ntitle: Untitled Task\nstatus: Active\ndue_date: Not set\n"
            "priority: medium\ncategory: general\n---\n\n# Task: Untitled Task\n\n**Status:** Active  \n"
            "**Due:** Not set  \n**Priority:** medium  \n**Category:** general\n\n## Objective\n"
            "(No description provided)\n\n## Expected Outcomes\n\n\n## Related Entities\n- (None)\n\n## Progress\n"
            "(Outcomes will be linked here as they are recorded)\n\n## Notes\n(Add your own notes and thoughts here)\n");
  EXPECT_EQ(ingestion::mirror_frontmatter_value(text, "task_id"), "unknown");
  // Files saved with CRLF line ends and quoted values must still give the bare id, or the owner of
  // the file could not be recognised.
  EXPECT_EQ(ingestion::mirror_frontmatter_value("---\r\ntask_id: 'x'\r\n---\r\n", "task_id"), "x");
  // A key below the closing line is ordinary body text. Reading it would let a note's content
  // claim ownership.
  EXPECT_EQ(ingestion::mirror_frontmatter_value("---\n---\ntask_id: x\n", "task_id"), std::nullopt);
  EXPECT_EQ(ingestion::mirror_frontmatter_value("no front matter\ntask_id: x\n", "task_id"), std::nullopt);
  // An indented key is not at the top level, so it does not count.
  EXPECT_EQ(ingestion::mirror_frontmatter_value("---\n task_id: x\n---\n", "task_id"), std::nullopt);
}

TEST(OutcomeMirrorFile, EmptyIdentityTextStaysWhileShownTextsFallBack) {
  // An empty id names the record as given; an empty description, a
  // non-object evidence and non-string related entities fall back or drop.
  const Json outcome{{"id", ""},          {"outcome_type", "interview"}, {"date", "2024-05-01"},
                     {"description", ""}, {"evidence", "not an object"}, {"related_entities", Json::array({"Acme", 3, "Bo"})}};
  // The empty task title shows as "Unknown Task" and the missing task id as "unknown". The number
  // 3 among the entities is dropped without disturbing its neighbours.
  EXPECT_EQ(ingestion::render_outcome_markdown(outcome, ""),
            "---\ntype: Outcome\noutcome_id: ''\ntask_id: unknown\noutcome_type: interview\ntitle: Untitled Outcome\n"
            "date: 2024-05-01\n---\n\n# Untitled Outcome\n\n**Type:** interview  \n**Task:** Unknown Task (unknown)  \n"
            "**Date:** 2024-05-01  \n\n## Summary\n(No description provided)\n\n## Contact Info\n(None)\n\n"
            "## Email Summary\n(None)\n\n## Notes\n(None)\n\n## Related Entities\n- Acme\n- Bo\n\n## Next Steps\n"
            "(Add next steps here)\n");
  // The counterpart with usable evidence: a filled field is shown, while an empty one reads
  // "(None)" just like a missing one.
  const std::string shown = ingestion::render_outcome_markdown(
      Json{{"description", "Went well"}, {"evidence", {{"contact_info", "bo@acme.example"}, {"notes", ""}}}}, "Apply");
  EXPECT_NE(shown.find("## Summary\nWent well\n"), std::string::npos);
  EXPECT_NE(shown.find("## Contact Info\nbo@acme.example\n"), std::string::npos);
  EXPECT_NE(shown.find("## Notes\n(None)\n"), std::string::npos);
  // A title is shown even though the record carries no task id, so the two fall back
  // independently.
  EXPECT_NE(shown.find("**Task:** Apply (unknown)"), std::string::npos);
  EXPECT_NE(shown.find("## Related Entities\n- (None)\n"), std::string::npos);
}

// Pairs a real database with an empty vault folder. The helpers only build paths; "tasks" does not
// exist until a writer or a test creates it.
class TaskMirrorVault : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::CaptureStdout quiet;
    ASSERT_TRUE(db::initialize_schema(vault_.db_path()).ok());
  }
  fs::path tasks() const { return vault_.dir().path() / "tasks"; }
  std::string vault() const { return vault_.dir().str(); }
  test_support::TempVault vault_;
};

TEST_F(TaskMirrorVault, RewritesOnlyOnChangeAndMovesWithTheTitle) {
  const Json task{{"id", "task-5e1f0c2a-1111"}, {"title", "Review Q3 Report"}};
  auto path = ingestion::create_task_vault_file(vault(), task);
  ASSERT_TRUE(path.ok()) << path.error();
  const fs::path file = tasks() / "review_q3_report-5e1f0c2a.md";
  EXPECT_EQ(*path, file.string());
  const auto written_at = fs::last_write_time(file);
  // Moves the file's time back an hour, so that a needless rewrite would show even if it fell
  // within the same clock tick as the first write.
  fs::last_write_time(file, written_at - std::chrono::hours(1));
  ASSERT_TRUE(ingestion::create_task_vault_file(vault(), task).ok());
  EXPECT_EQ(fs::last_write_time(file), written_at - std::chrono::hours(1));

  // An old-scheme copy of this task goes; a same-named note of another task stays.
  test_support::write_file(tasks() / "q3_sign_off.md", "---\ntask_id: task-other\n---\n");
  test_support::write_file(tasks() / "review_q3_report.md", "---\ntask_id: task-5e1f0c2a-1111\n---\n");
  test_support::write_file(tasks() / "review_q3_report-5e1f0c2a.conflict-0123456789.md", "---\ntask_id: task-5e1f0c2a-1111\n---\n");
  // The lookup goes by the short id at the end of the name, so neither the old-scheme copy nor the
  // conflict file is listed.
  EXPECT_EQ(ingestion::task_files_named_for_id(tasks(), "task-5e1f0c2a-1111"),
            std::vector<std::string>{"review_q3_report-5e1f0c2a.md"});
  // The text is unchanged, so nothing needs writing, yet the stale copy must still be cleared
  // away.
  ASSERT_TRUE(ingestion::create_task_vault_file(vault(), task).ok());
  EXPECT_FALSE(fs::exists(tasks() / "review_q3_report.md"));
  // A new title means a new file name. The file under the former title has to go, or the task
  // would appear twice.
  ASSERT_TRUE(ingestion::create_task_vault_file(vault(), Json{{"id", "task-5e1f0c2a-1111"}, {"title", "Q3 sign-off"}}).ok());
  EXPECT_TRUE(fs::exists(tasks() / "q3_sign_off-5e1f0c2a.md"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(tasks() / "q3_sign_off.md"));
  // The conflict copy names this task in its front matter and still stays, because it holds a
  // version kept for the user.
  EXPECT_TRUE(fs::exists(tasks() / "review_q3_report-5e1f0c2a.conflict-0123456789.md"));
}

// The mirror file invites the user's notes: a rewrite after the user edited
// it keeps the edit in a copy, while the writer's own rewrites leave none.
TEST_F(TaskMirrorVault, ARewriteCopiesTheUsersEditButNeverTheWritersOwnFile) {
  Json task{{"id", "task-7a7a7a7a-1111"}, {"title", "Pack"}, {"status", "Active"}};
  const fs::path file = tasks() / "pack-7a7a7a7a.md";
  // Collects the contents of the set-aside copies, not their names, so the test can compare what
  // was saved.
  const auto copies = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(tasks()))
      if (entry.path().filename().string().find(".before-overwrite-") != std::string::npos)
        out.push_back(test_support::read_file(entry.path()));
    return out;
  };
  // Each status differs from the one before, so the first call creates the file and the other
  // three rewrite it. The last returns to text the writer has produced before.
  for (const char* status : {"Active", "Blocked", "Deferred", "Active"}) {
    task["status"] = status;
    ASSERT_TRUE(ingestion::create_task_vault_file(vault(), task).ok());
  }
  EXPECT_TRUE(copies().empty());
  // Adding one line is enough to make the file differ from what the writer last wrote.
  const std::string edited = test_support::read_file(file) + "Bring the tent.\n";
  test_support::write_file(file, edited);
  task["status"] = "Completed";
  ASSERT_TRUE(ingestion::create_task_vault_file(vault(), task).ok());
  // There must be exactly one copy, holding the whole edited file and not just the added line.
  EXPECT_EQ(copies(), std::vector<std::string>{edited});
  // The edit is not merged into the new text; after the rewrite it lives only in the copy.
  EXPECT_EQ(test_support::read_file(file), ingestion::render_task_markdown(task));
}

TEST_F(TaskMirrorVault, DeletionRemovesOwnedFilesOfTaskInstancesAndOutcomes) {
  fs::create_directories(tasks());
  fs::create_directories(vault_.dir().path() / "outcomes");
  test_support::write_file(tasks() / "water-aaaa1111.md", "---\ntask_id: task-aaaa1111\n---\n");
  test_support::write_file(tasks() / "water-bbbb2222.md", "---\ntask_id: task-bbbb2222\n---\n");
  // Matches the old-scheme name for the title "Water", so the removal will look at it. The foreign
  // id inside must hold it back.
  test_support::write_file(tasks() / "water.md", "---\ntask_id: task-someone-else\n---\n");
  test_support::write_file(vault_.dir().path() / "outcomes" / "call_20240501.md", "---\noutcome_id: outcome-1\n---\n");
  test_support::write_file(vault_.dir().path() / "outcomes" / "note_20240502.md", "---\noutcome_id: outcome-2\n---\n");
  // The report supplies what the names are built from: a title and id for each task instance, and
  // a type and date for each outcome.
  const Json report{{"task_title", "Water"},
                    {"future_instances", {{{"id", "task-bbbb2222"}, {"title", "Water"}}}},
                    {"outcomes",
                     {{{"id", "outcome-1"}, {"outcome_type", "Call"}, {"date", "2024-05-01"}},
                      {{"id", "outcome-2"}, {"outcome_type", "Note"}}}}};
  test_support::CaptureStdout quiet;
  // Three files go: the task itself, its future instance and the outcome dated 2024-05-01.
  EXPECT_EQ(ingestion::remove_task_mirror_files(vault_.db_path(), vault(), "task-aaaa1111", report), 3u);
  EXPECT_FALSE(fs::exists(tasks() / "water-aaaa1111.md"));
  EXPECT_FALSE(fs::exists(tasks() / "water-bbbb2222.md"));
  EXPECT_TRUE(fs::exists(tasks() / "water.md"));
  EXPECT_FALSE(fs::exists(vault_.dir().path() / "outcomes" / "call_20240501.md"));
  EXPECT_TRUE(fs::exists(vault_.dir().path() / "outcomes" / "note_20240502.md"));  // no date: skipped

  // A file that is not there and a file that belongs to someone else give different answers, so a
  // caller can tell them apart.
  EXPECT_EQ(ingestion::remove_mirror_file_if_owned(tasks() / "none.md", "task_id", {"x"}), MirrorRemoval::Missing);
  EXPECT_EQ(ingestion::remove_mirror_file_if_owned(tasks() / "water.md", "task_id", {"x"}), MirrorRemoval::Kept);
}

// The mirror folders are agent-reachable: a link planted as "tasks" or
// "outcomes" that leads out of the vault must not carry a write (nor the
// task writer's removal of stale copies) outside, and a plain file in the
// folder's place is reported and kept.
TEST_F(TaskMirrorVault, PlantedFolderLinkOrFileIsRefusedAndNothingIsLost) {
  const Json task{{"id", "task-5e1f0c2a-1111"}, {"title", "Review Q3 Report"}};
  const Json outcome{{"id", "outcome-1"}, {"outcome_type", "Call"}, {"date", "2024-05-01"}};
  // Describes one writer by its folder, a call that takes only the vault path, and its two failure
  // texts. This lets one loop test three functions with different arguments.
  struct Writer {
    const char* folder;
    std::function<common::Result<std::string, std::string>(const std::string&)> write;
    std::string refusal, folder_failure;
  };
  const std::string refused = "file is outside the vault folders; refused";
  const std::vector<Writer> writers = {
      {"tasks", [&](const std::string& v) { return ingestion::create_task_vault_file(v, task); },
       "Failed to write task file: " + refused, "Failed to create tasks directory: "},
      {"outcomes", [&](const std::string& v) { return ingestion::create_outcome_vault_file(v, outcome, "Review"); },
       "Failed to write outcome file: " + refused, "Failed to create outcomes directory: "},
      {"tasks", [&](const std::string& v) { return ingestion::write_task_conflict_file(v, task, "device-0123456789"); },
       "failed to write task conflict file: " + refused, "failed to create tasks directory: "},
  };
  // An old-name copy of this task outside: the stale-copy sweep would take it.
  const std::string owned = "---\ntask_id: task-5e1f0c2a-1111\n---\nkept\n";
  for (const auto& w : writers) {
    SCOPED_TRACE(w.refusal);
    test_support::TempDir outside;
    test_support::write_file(outside.path() / "review_q3_report.md", owned);
    const fs::path folder = vault_.dir().path() / w.folder;
    // The link takes the place of the mirror folder itself, so a check on the file name alone
    // would notice nothing.
    fs::create_directory_symlink(outside.path(), folder);
    auto linked = w.write(vault());
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error(), w.refusal);
    // Still one entry: the writer added nothing outside, and the next check shows that the file
    // there is untouched.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(test_support::read_file(outside.path() / "review_q3_report.md"), owned);
    // Removes the link and not the folder it points to, which frees the name for the plain file
    // below.
    fs::remove(folder);

    test_support::write_file(folder, "the user's own file");
    auto blocked = w.write(vault());
    ASSERT_FALSE(blocked.ok());
    EXPECT_TRUE(blocked.error().starts_with(w.folder_failure)) << blocked.error();
    EXPECT_EQ(test_support::read_file(folder), "the user's own file");
    // Two of the writers use "tasks", so the name must be free again before the next round.
    fs::remove(folder);
  }
  // Nor may a task's deletion sweep through such links.
  {
    test_support::TempDir outside;
    // Both folders are links at once, because a deletion visits tasks and outcomes in the same
    // call.
    for (const char* folder : {"tasks", "outcomes"}) {
      fs::create_directories(outside.path() / folder);
      fs::create_directory_symlink(outside.path() / folder, vault_.dir().path() / folder);
    }
    // Sets out one file under the current name and one under the old scheme, both with the right
    // owner id, so either route of the removal would find something to take.
    test_support::write_file(outside.path() / "tasks" / "review_q3_report-5e1f0c2a.md", owned);
    test_support::write_file(outside.path() / "tasks" / "review_q3_report.md", owned);
    test_support::write_file(outside.path() / "outcomes" / "call_20240501.md", "---\noutcome_id: outcome-1\n---\n");
    const Json report{{"task_title", "Review Q3 Report"}, {"outcomes", Json::array({outcome})}};
    test_support::CaptureStdout quiet;
    // Zero shows that files reached through a link are neither removed nor counted.
    EXPECT_EQ(ingestion::remove_task_mirror_files(vault_.db_path(), vault(), "task-5e1f0c2a-1111", report), 0u);
    EXPECT_TRUE(fs::exists(outside.path() / "tasks" / "review_q3_report-5e1f0c2a.md"));
    EXPECT_TRUE(fs::exists(outside.path() / "tasks" / "review_q3_report.md"));
    EXPECT_TRUE(fs::exists(outside.path() / "outcomes" / "call_20240501.md"));
    // The links must go before the last loop, which expects the writers to create real folders
    // under these names.
    for (const char* folder : {"tasks", "outcomes"}) fs::remove(vault_.dir().path() / folder);
  }
  // With the folder free again every writer works as before.
  for (const auto& w : writers) EXPECT_TRUE(w.write(vault()).ok());
}

}  // namespace
