// link_outcome_to_task end to end: the official TypeScript MCP client against
// the real connector, the encrypted database and the outcome's mirror note
// in the test's vault folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "db/tasks/outcomes.hpp"
#include "mcp_server/tool_table.hpp"
#include "sdk_tool_client_fixture.hpp"

namespace {

using common::Json;
namespace fs = std::filesystem;

// Each test starts with one agent, "recorder", and one task of its own; the helpers count only
// what link_outcome_to_task left in the log, the events and the database.
class SdkOutcomeTool : public sdk_tool_client::SdkToolClient {
 protected:
  // The base SetUp comes first, as the grant, the token and the events rest on it. A fatal failure
  // in here makes gtest skip the test body, so no test runs without a task.
  void SetUp() override {
    SdkToolClient::SetUp();
    grant("recorder", false, true, true);
    token_ = token_for("recorder");
    // A reply without an id yields an empty string, which the prefix check below turns into a
    // clear failure.
    task_id_ = ok("create_task", call(token_, "create_task", {{"title", "Find a flat"}})).value("id", "");
    ASSERT_TRUE(task_id_.starts_with("task-"));
    // Drops what creating the task sent, so the counts in the tests start from zero.
    events_->clear();
  }
  // This only builds the path. The folder is left uncreated, which the test of refused calls
  // relies on.
  fs::path outcomes_dir() const { return vault_.dir().path() / "outcomes"; }
  // The fixture's task always replaces a task_id in the arguments, so a call for another task has
  // to go through `call` directly. The arguments are taken by value and the caller's copy stays as
  // it was.
  Json link(Json arguments) {
    arguments["task_id"] = task_id_;
    return call(token_, "link_outcome_to_task", std::move(arguments));
  }
  std::vector<std::string> log_responses() const {
    std::vector<std::string> out;
    for (const auto& e : events_->named("mcp-agent-log"))
      if (e["tool"] == "link_outcome_to_task") out.push_back(e["response"]);
    return out;
  }
  std::size_t refreshes() const {
    std::size_t n = 0;
    // The comparison adds 1 for an event of this tool and 0 for any other.
    for (const auto& e : events_->named("vault-data-changed")) n += e["tool"] == "link_outcome_to_task";
    return n;
  }
  // Counts in the database and not from replies, so it also shows an outcome that was stored
  // although its note failed. A failed read is recorded as a failure and counts as 0.
  std::size_t stored_outcomes() const {
    auto context = db::get_task_context(db(), task_id_);
    EXPECT_TRUE(context.ok());
    return context ? (*context)["outcomes"].size() : 0;
  }

  std::string token_, task_id_;
};

TEST_F(SdkOutcomeTool, AnOutcomeIsLinkedAndItsNoteWrittenUnderOutcomes) {
  // "notes" is the number 5 on purpose: inside the evidence a value that is no string is not
  // refused, and the note shows "(None)" for it.
  const Json linked = ok("link_outcome_to_task", link({{"outcome_type", "Phone Call"},
                                                       {"title", "Intro call"},
                                                       {"date", "2024-05-01T10:30:00"},
                                                       {"related_entities", {"Acme", "Budget 2024"}},
                                                       {"evidence", {{"contact_info", "front desk"}, {"notes", 5}}}}));
  const std::string outcome_id = linked.value("outcome_id", "");
  ASSERT_TRUE(outcome_id.starts_with("outcome-")) << linked.dump();
  // Comparing the whole reply also catches a key too many.
  EXPECT_EQ(linked, (Json{{"status", "success"}, {"outcome_id", outcome_id}, {"task_id", task_id_}, {"linked", true}}));
  // The file name comes from type and date: "Phone Call" becomes phone_call, and
  // 2024-05-01T10:30:00 becomes 20240501_103000. Inside the note both stand as they were sent. The
  // id is generated, so the expected text is built around the one in the reply.
  EXPECT_EQ(test_support::read_file(outcomes_dir() / "phone_call_20240501_103000.md"),
            "---\ntype: Outcome\noutcome_id: " + outcome_id + "\ntask_id: " + task_id_ +
                "\noutcome_type: Phone Call\ntitle: Intro call\ndate: 2024-05-01T10:30:00\n---\n\n# Intro call\n\n"
                "**Type:** Phone Call  \n**Task:** Find a flat (" + task_id_ + ")  \n**Date:** 2024-05-01T10:30:00  \n\n"
                "## Summary\n(No description provided)\n\n## Contact Info\nfront desk\n\n## Email Summary\n(None)\n\n"
                "## Notes\n(None)\n\n## Related Entities\n- Acme\n- Budget 2024\n\n## Next Steps\n(Add next steps here)\n");
  EXPECT_EQ(log_responses(), std::vector<std::string>{"Success: linked outcome to task '" + task_id_ + "'"});
  ASSERT_EQ(refreshes(), 1u);
  const Json context = ok("get_task_context", call(token_, "get_task_context", {{"task_id", task_id_}}));
  ASSERT_EQ(context["outcomes"].size(), 1u);
  EXPECT_EQ(context["outcomes"][0]["related_entities"], Json({"Acme", "Budget 2024"}));

  // The lists and the description as the note shows them.
  struct Case {
    // These arguments are joined with the type, title and date set in the loop.
    Json extra;
    // Each case has its own day and so its own file name; `section` is the part of the note that
    // must appear.
    std::string date, section;
  };
  // An empty list and no list differ: the first leaves the heading with nothing below it, the
  // second prints "- (None)". An empty string in the evidence counts as absent, so email_summary
  // "" also shows "(None)".
  const std::vector<Case> cases = {
      {{{"related_entities", Json::array()}}, "2024-05-02", "## Related Entities\n\n\n"},
      {Json::object(), "2024-05-03", "## Related Entities\n- (None)\n"},
      {{{"description", "Agreed to view it"}, {"evidence", {{"email_summary", ""}, {"notes", "bring ID"}}}},
       "2024-05-04", "## Summary\nAgreed to view it\n\n## Contact Info\n(None)\n\n## Email Summary\n(None)\n\n"
                     "## Notes\nbring ID\n"},
  };
  for (const auto& c : cases) {
    Json arguments = c.extra;
    arguments["outcome_type"] = "note";
    arguments["title"] = "Follow-up";
    arguments["date"] = c.date;
    ok("link_outcome_to_task", link(arguments));
    std::string day = c.date;
    // Taking out the dashes gives the name to expect: 2024-05-02 becomes note_20240502.md, with no
    // time part because the date has none.
    std::erase(day, '-');
    const std::string note = test_support::read_file(outcomes_dir() / ("note_" + day + ".md"));
    EXPECT_NE(note.find(c.section), std::string::npos) << note;
  }
  // The first outcome and the three cases.
  EXPECT_EQ(stored_outcomes(), 4u);
}

// Two calls of one day once shared "call_20240501.md": the second replaced the
// first's note. A user's own file under that name is no outcome's either.
TEST_F(SdkOutcomeTool, OutcomesOfOneTypeAndDayEachKeepTheirOwnNote) {
  fs::create_directories(outcomes_dir());
  // This is the very name that the "Meeting" outcome of 2024-05-02 would take, so that link has to
  // find another one.
  test_support::write_file(outcomes_dir() / "meeting_20240502.md", "my own meeting notes\n");
  std::vector<std::string> ids;
  for (const char* title : {"Morning call", "Evening call"})
    ids.push_back(ok("link_outcome_to_task", link({{"outcome_type", "Call"}, {"title", title}, {"date", "2024-05-01"}}))
                      .value("outcome_id", ""));
  ids.push_back(ok("link_outcome_to_task", link({{"outcome_type", "Meeting"}, {"title", "Viewing"}, {"date", "2024-05-02"}}))
                    .value("outcome_id", ""));
  EXPECT_EQ(test_support::read_file(outcomes_dir() / "meeting_20240502.md"), "my own meeting notes\n");

  // Notes are found by the outcome id in their text, since the test does not fix the names chosen
  // on a clash. The newline in the search keeps an id from matching a longer one that begins with
  // it.
  std::map<std::string, std::string> owners;  // outcome id -> note text
  for (const auto& entry : fs::directory_iterator(outcomes_dir())) {
    const std::string text = test_support::read_file(entry.path());
    for (const auto& id : ids)
      if (text.find("outcome_id: " + id + "\n") != std::string::npos) owners[id] = text;
  }
  // A replaced note would leave fewer than three owners. ASSERT matters here, because the lookups
  // below would add an empty text for an id that was not found.
  ASSERT_EQ(owners.size(), 3u);
  EXPECT_NE(owners[ids[0]].find("# Morning call"), std::string::npos);
  EXPECT_NE(owners[ids[1]].find("# Evening call"), std::string::npos);
  EXPECT_NE(owners[ids[2]].find("# Viewing"), std::string::npos);
  EXPECT_TRUE(fs::exists(outcomes_dir() / "call_20240501.md"));
  // Three notes and the user's own file. A default-made iterator marks the end of the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(outcomes_dir()), fs::directory_iterator()), 4);

  // Deleting the task takes its notes, wherever they went, and only those.
  ok("delete_task", call(token_, "delete_task", {{"task_id", task_id_}}));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(outcomes_dir())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"meeting_20240502.md"});
}

// Two kinds of refusal: arguments turned away before the tool runs, which leave no log entry, and
// an unknown task, which the tool itself refuses and logs.
TEST_F(SdkOutcomeTool, RefusedCallsStoreNothingAndWriteNoNote) {
  const std::string missing = "Missing required parameters: task_id, outcome_type, title, date";
  // An empty title counts as missing, and the message names all four parameters whichever one is
  // absent. For a list, the message gives the position: the 3 is item 1, counted from zero.
  for (const auto& [arguments, refusal] : std::vector<std::pair<Json, std::string>>{
           {Json{{"outcome_type", "call"}, {"title", "x"}}, missing},
           {Json{{"outcome_type", "call"}, {"title", ""}, {"date", "2024-05-01"}}, missing},
           {Json{{"outcome_type", 4}, {"title", "x"}, {"date", "2024-05-01"}}, "'outcome_type' must be a string (got 4)"},
           {Json{{"outcome_type", "call"}, {"title", "x"}, {"date", "2024-05-01"}, {"related_entities", {"Acme", 3}}},
            "'related_entities[1]' must be a string (got 3)"}}) {
    const Json reply = link(arguments);
    // The client speaks 2025-11-25: a refusal is a failed tool result.
    ASSERT_EQ(reply.value("isError", false), true) << reply.dump();
    EXPECT_NE(reply["content"][0]["text"].get<std::string>().find(refusal), std::string::npos) << reply.dump();
  }
  EXPECT_TRUE(log_responses().empty());

  // All four parameters are present, so this call passes the argument check and fails on the task.
  // It avoids link(), which would put the existing task in place of "task-missing".
  const Json unknown = call(token_, "link_outcome_to_task",
                            {{"task_id", "task-missing"}, {"outcome_type", "call"}, {"title", "x"}, {"date", "2024-05-01"}});
  EXPECT_EQ(unknown["isError"], true) << unknown.dump();
  const std::string text = unknown["content"][0]["text"];
  EXPECT_TRUE(text.starts_with("Failed to link outcome: ")) << text;
  EXPECT_NE(text.find("Task task-missing not found"), std::string::npos) << text;
  expect_schema("link_outcome_to_task", unknown);
  // The only entry is the one for the unknown task; the four calls before it added none.
  ASSERT_EQ(log_responses().size(), 1u);
  EXPECT_TRUE(log_responses()[0].starts_with("Error: ")) << log_responses()[0];
  EXPECT_EQ(refreshes(), 0u);
  // Not even an empty folder is left behind by a refused call.
  EXPECT_FALSE(fs::exists(outcomes_dir()));
  EXPECT_EQ(stored_outcomes(), 0u);
}

// A note that cannot be written is a warning: the outcome stays linked, the
// reply is a success and the views still refresh. A folder planted as a link
// out of the vault takes no write.
TEST_F(SdkOutcomeTool, ANoteThatCannotBeWrittenLeavesTheOutcomeLinked) {
  test_support::TempDir outside;
  struct Case {
    std::string name, warning;
    // Run inside the loop and not while the table is built, because both cases plant something at
    // the same path.
    std::function<void()> plant;
  };
  // The two cases fail at different steps. A plain file stands where the folder should be created;
  // a link to an existing folder gets past that step, and the write itself is refused.
  const std::vector<Case> cases = {
      {"outcomes is a file", "Failed to create outcomes directory: ",
       [&] { test_support::write_file(outcomes_dir(), "not a folder"); }},
      {"outcomes links outside", "Failed to write outcome file: file is outside the vault folders; refused",
       [&] { fs::create_directory_symlink(outside.path(), outcomes_dir()); }},
  };
  std::size_t linked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before planted. For a link this removes the link itself and leaves the
    // folder it points to alone.
    fs::remove_all(outcomes_dir());
    c.plant();
    // With the events emptied for each case, the refresh count below must be exactly 1 every time.
    events_->clear();
    // The handler itself, so the warning it prints can be read here.
    test_support::CaptureStdout capture;
    const Json reply = mcp_server::current_tool_table()->handlers.at("link_outcome_to_task")(
        state_, "recorder", "127.0.0.1",
        Json{{"task_id", task_id_}, {"outcome_type", "call"}, {"title", "x"}, {"date", "2024-05-01"}}, Json(7));
    const std::string printed = capture.finish();
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    ok("link_outcome_to_task", reply["result"]);
    ++linked;
    EXPECT_NE(printed.find("[Vellumark] Warning: failed to write outcome vault file: " + c.warning), std::string::npos)
        << printed;
    EXPECT_EQ(refreshes(), 1u);
  }
  // The refused write must not have left anything behind the link, not even an empty file.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // Both cases link to the same task, so two outcomes must be stored although no note was written.
  EXPECT_EQ(stored_outcomes(), linked);
}

}  // namespace
