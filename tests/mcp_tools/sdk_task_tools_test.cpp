// The task board tools end to end: the official TypeScript MCP client
// (tests/mcp_client/call_tools.mjs) against the real connector with the
// installed tool table, the real encrypted database and mirror files in the
// test's vault folder. Every structured reply is checked against its tool's
// declared output schema here as well as by the client.
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "db/tasks/task_listing.hpp"
#include "db/tasks/task_rows.hpp"
#include "sdk_tool_client_fixture.hpp"

namespace {

using common::Json;
namespace fs = std::filesystem;

// Takes tasks through the board's tools as two agents and compares each reply with the database,
// the mirror files and the recorded events. Steps are built with step and sent together through
// run, or singly through call; ok then takes the tool's name and the reply and hands back the
// result to inspect. SetUp prepares a token for each agent, which the tests pass along to choose
// who acts. The helpers read events gathered since the test began or since events_ was last
// cleared, so a count covers all earlier calls of that tool and not just the latest.
class SdkTaskTools : public sdk_tool_client::SdkToolClient {
 protected:
  // The base must be set up first, because grants and tokens are made against what it prepares.
  // Each agent is granted before its token is requested.
  void SetUp() override {
    SdkToolClient::SetUp();
    grant("planner", false, true, true);
    grant("helper", false, true, true);
    planner_ = token_for("planner");
    helper_ = token_for("helper");
  }

  // Gives the refresh events of one tool. An empty result is how the tests show that a call
  // changed nothing.
  std::vector<Json> changes(const std::string& tool) {
    std::vector<Json> out;
    for (const auto& e : events_->named("vault-data-changed"))
      if (e["tool"] == tool) out.push_back(e);
    return out;
  }
  // Each match overwrites the one before, so the last entry wins. Without a match the result is an
  // empty string, which makes the starts_with checks fail instead of passing unnoticed.
  std::string last_log_response(const std::string& tool) {
    std::string response;
    for (const auto& e : events_->named("mcp-agent-log"))
      if (e["tool"] == tool) response = e["response"];
    return response;
  }
  fs::path tasks_dir() const { return vault_.dir().path() / "tasks"; }

  std::string planner_, helper_;
};

TEST_F(SdkTaskTools, ATaskLivesFromCreationToCompletionWithTwoAgentsRacingForTheClaim) {
  ASSERT_TRUE(fs::exists(client_dir() / "node_modules" / "@modelcontextprotocol" / "sdk")) << "run scripts/install-deps";
  const Json created = ok("create_task", call(planner_, "create_task",
                                              {{"title", "Review Q3 Report: numbers"},
                                               {"description", "Check the totals"},
                                               {"priority", "high"},
                                               {"expected_outcomes", {"signed off", "filed"}}}));
  // The empty default turns a missing id into a failed check with the reply printed, and protects
  // the substr below, which needs at least five characters.
  const std::string id = created.value("id", "");
  ASSERT_TRUE(id.starts_with("task-")) << created.dump();
  // Two plain strings in braces become a JSON array; an object would need every element to be a
  // pair.
  EXPECT_EQ(created["expected_outcomes"], Json({"signed off", "filed"}));
  EXPECT_EQ(changes("create_task").size(), 1u);

  // Skips the five characters of `task-` and takes the next eight, so `task-1a2b3c4d-...` would
  // give `1a2b3c4d`.
  const std::string short_id = id.substr(5, 8);
  // The title is lower-cased and characters such as spaces and colons each become one underscore,
  // so `Report: numbers` gives `report__numbers` with two.
  const fs::path file = tasks_dir() / ("review_q3_report__numbers-" + short_id + ".md");
  ASSERT_TRUE(fs::exists(file));
  // The title is quoted because a bare `: ` inside it would break the YAML. Fields the agent left
  // out show their defaults, `Not set` and `general`.
  EXPECT_EQ(test_support::read_file(file),
            "---\ntype: Task\ntask_id: " + id +
                "\ntitle: 'Review Q3 Report: numbers'\nstatus: Active\ndue_date: Not set\npriority: high\n"
                "category: general\n---\n\n# Task: Review Q3 Report: numbers\n\n**Status:** Active  \n"
                "**Due:** Not set  \n**Priority:** high  \n**Category:** general\n\n## Objective\nCheck the totals\n\n"
                "## Expected Outcomes\n- signed off\n- filed\n\n## Related Entities\n\n\n## Progress\n"
                "(Outcomes will be linked here as they are recorded)\n\n## Notes\n(Add your own notes and thoughts here)\n");

  // Both agents claim at once: the storage's one conditional update decides.
  const Json race = run(Json::array(
      {Json{{"parallel", {step(planner_, "claim_task", {{"task_id", id}}), step(helper_, "claim_task", {{"task_id", id}})}}}}));
  ASSERT_EQ(race.size(), 1u);
  // race[0] holds the replies of the one parallel step in the order its calls were listed: planner
  // first, then helper. Losing the claim is a normal result, not an error, so both go through ok.
  const Json first = ok("claim_task", race[0][0]), second = ok("claim_task", race[0][1]);
  // Exactly one may win, but which one depends on timing, so everything below is written in terms
  // of winner and loser.
  ASSERT_NE(first["claimed"], second["claimed"]) << race.dump();
  const bool planner_won = first["claimed"] == true;
  const std::string& winner = planner_won ? planner_ : helper_;
  const std::string& loser = planner_won ? helper_ : planner_;
  EXPECT_EQ((planner_won ? second : first)["reason"], "already_claimed");
  // The losing claim sends no refresh.
  EXPECT_EQ(changes("claim_task").size(), 1u);
  // Read from the winner's reply, so it is the version after the claim; the two status updates
  // below depend on that.
  const std::int64_t version = (planner_won ? first : second)["task"]["version"];

  // The loser's release must leave the claim in place, or the winner's own release further down
  // would not succeed.
  const Json not_mine = ok("release_task", call(loser, "release_task", {{"task_id", id}}));
  EXPECT_EQ(not_mine["released"], false);
  EXPECT_EQ(not_mine["reason"], "not_claimed_by_you");
  EXPECT_TRUE(last_log_response("release_task").starts_with("No-op: ")) << last_log_response("release_task");

  // One below the current version stands for an agent that read the task before the claim. With
  // version 2, for example, it sends 1 and is turned down.
  const Json stale = ok("update_task_status", call(winner, "update_task_status",
                                                   {{"task_id", id}, {"status", "Completed"}, {"expected_version", version - 1}}));
  EXPECT_EQ(stale["status_updated"], false);
  EXPECT_EQ(stale["reason"], "version_conflict");
  // A conflict must leave no trace: no refresh is sent and the mirror file still says Active.
  EXPECT_EQ(changes("update_task_status").size(), 0u);
  EXPECT_NE(test_support::read_file(file).find("status: Active"), std::string::npos);

  // The same call with the current version goes through, which shows that the version alone caused
  // the refusal.
  const Json done = ok("update_task_status", call(winner, "update_task_status",
                                                  {{"task_id", id}, {"status", "Completed"}, {"expected_version", version}}));
  EXPECT_EQ(done["status_updated"], true);
  EXPECT_NE(test_support::read_file(file).find("status: Completed\n"), std::string::npos);
  // Completing the task does not end the claim; the winner can still release it afterwards.
  EXPECT_EQ(ok("release_task", call(winner, "release_task", {{"task_id", id}}))["released"], true);

  const Json completed = ok("list_tasks", call(helper_, "list_tasks", {{"status", "Completed"}}));
  ASSERT_EQ(completed["tasks"].size(), 1u);
  // The call gave no limit, so this is the default. The next call shows that 100 is accepted and
  // not cut down.
  EXPECT_EQ(completed["limit"], 20);
  EXPECT_EQ(ok("list_tasks", call(helper_, "list_tasks", {{"status", "Active"}, {"limit", 100}}))["limit"], 100);
  // The case differs from the stored title `Review Q3 Report: numbers`, so the match ignores case.
  // This has to run before the rename below, which removes the word `Report` from the title.
  const Json found = ok("search_tasks", call(helper_, "search_tasks", {{"query", "q3 REPORT"}, {"limit", 50}}));
  EXPECT_EQ(found["tasks"].size(), 1u);
  EXPECT_EQ(found["query"], "q3 REPORT");
  EXPECT_EQ(found["limit"], 50);
  EXPECT_EQ(ok("get_task_context", call(helper_, "get_task_context", {{"task_id", id}}))["task"]["status"], "Completed");

  // A new title moves the file; the old name is gone.
  ok("update_task", call(planner_, "update_task", {{"task_id", id}, {"title", "Q3 sign-off"}}));
  // The short id stays the same and only the title part changes; the hyphen in `sign-off` becomes
  // an underscore too.
  const fs::path renamed = tasks_dir() / ("q3_sign_off-" + short_id + ".md");
  EXPECT_TRUE(fs::exists(renamed));
  EXPECT_FALSE(fs::exists(file));

  // The preview must run before the real delete: it leaves the file and sends no refresh, yet it
  // is logged.
  const Json preview = ok("delete_task", call(planner_, "delete_task", {{"task_id", id}, {"dry_run", true}}));
  EXPECT_EQ(preview["dry_run"], true);
  EXPECT_TRUE(fs::exists(renamed));
  EXPECT_EQ(changes("delete_task").size(), 0u);
  EXPECT_TRUE(last_log_response("delete_task").starts_with("Dry run: ")) << last_log_response("delete_task");

  const Json deleted = ok("delete_task", call(planner_, "delete_task", {{"task_id", id}}));
  // The key is absent after a real delete, not set to false.
  EXPECT_FALSE(deleted.contains("dry_run"));
  EXPECT_FALSE(fs::exists(renamed));
  EXPECT_EQ(changes("delete_task").size(), 1u);
  // The plain call is used without ok because an error is expected here. Its reply is still held
  // against the tool's schema below.
  const Json gone = call(helper_, "get_task_context", {{"task_id", id}});
  EXPECT_EQ(gone["isError"], true);
  EXPECT_TRUE(gone["content"][0]["text"].get<std::string>().starts_with("Failed to get task context: "));
  expect_schema("get_task_context", gone);
}

TEST_F(SdkTaskTools, ArgumentErrorsAreRefusedBeforeAnythingIsStored) {
  // This task is the target of the update cases. Its start on 14 March is what makes the end date
  // of 13 March in one of them invalid, although that call sends no start.
  const Json created = ok("create_task", call(planner_, "create_task",
                                              {{"title", "Keep me"}, {"start_at", "2026-03-14T09:00:00Z"}}));
  const std::string id = created["id"];
  // `message` is a part of the expected text, not always the whole, so a case may stop before the
  // list of accepted values ends.
  struct Case {
    std::string tool;
    Json arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"create_task", Json::object(), "Missing 'title' parameter"},
      {"create_task", {{"title", nullptr}}, "Missing 'title' parameter"},
      {"create_task", {{"title", 5}}, "'title' must be a string of at most 500 characters (got 5)"},
      {"create_task", {{"title", ""}}, "Missing 'title' parameter"},
      {"update_task", {{"task_id", id}}, "Missing required parameters: task_id, title"},
      {"update_task", {{"title", "x"}}, "Missing required parameters: task_id, title"},
      {"update_task_status", {{"task_id", id}}, "Missing required parameters: task_id, status"},
      {"claim_task", {{"task_id", ""}}, "Missing 'task_id' parameter"},
      {"release_task", Json::object(), "Missing 'task_id' parameter"},
      {"delete_task", Json::object(), "Missing 'task_id' parameter"},
      // A dry run written as a string or a number once deleted for real.
      {"delete_task", {{"task_id", id}, {"dry_run", "true"}}, "'dry_run' must be true or false"},
      {"delete_task", {{"task_id", id}, {"dry_run", 1}}, "'dry_run' must be true or false"},
      {"search_tasks", {{"query", ""}}, "Missing 'query' parameter"},
      {"get_task_context", {{"task_id", 3}}, "'task_id' must be a string (got 3)"},
      // Guessed values: refused with what would be accepted, never stored as
      // they came nor silently dropped.
      {"list_tasks", {{"status", "open"}},
       "'status' must be one of: Active, Completed, Blocked, Deferred, Cancelled, all (got \"open\")"},
      {"list_tasks", {{"limit", "ten"}}, "'limit' must be a whole number"},
      {"list_tasks", {{"offset", 2.5}}, "'offset' must be a whole number"},
      {"search_tasks", {{"query", "keep"}, {"limit", "ten"}}, "'limit' must be a whole number"},
      {"update_task_status", {{"task_id", id}, {"status", "done"}},
       "'status' must be one of: Active, Completed, Blocked, Deferred, Cancelled (got \"done\")"},
      {"update_task_status", {{"task_id", id}, {"status", "Completed"}, {"expected_version", "1"}},
       "'expected_version' must be a whole number"},
      {"create_task", {{"title", "x"}, {"priority", "urgent"}},
       "'priority' must be one of: critical, high, medium, low (got \"urgent\")"},
      {"create_task", {{"title", "x"}, {"recurrence_rule", "EVERY MONDAY"}}, "'recurrence_rule' is not an RFC 5545 RRULE"},
      {"create_task", {{"title", "x"}, {"recurrence_rule", "FREQ=;;;;"}}, "'recurrence_rule' is not an RFC 5545 RRULE"},
      {"create_task", {{"title", "x"}, {"due_date", "next friday"}}, "'due_date' must be an ISO 8601 date or date-time"},
      {"create_task", {{"title", "x"}, {"start_at", "2026-03-14T10:00:00Z"}, {"end_at", "2026-03-14T09:00:00Z"}},
       "'end_at' (2026-03-14T09:00:00Z) lies before 'start_at' (2026-03-14T10:00:00Z)"},
      {"create_task", {{"title", std::string(501, 't')}}, "'title' is 501 characters long; at most 500 characters are accepted"},
      {"create_task", {{"title", "x"}, {"description", std::string(20001, 'd')}},
       "'description' is 20001 characters long; at most 20000 characters are accepted"},
      {"create_task", {{"title", "x"}, {"all_day", "yes"}}, "'all_day' must be true or false"},
      {"update_task", {{"task_id", id}, {"title", "x"}, {"start_at", "tomorrow 9am"}}, "'start_at' must be an ISO 8601"},
      // The end is checked against the start the task already has.
      {"update_task", {{"task_id", id}, {"title", "x"}, {"end_at", "2026-03-13"}}, "'end_at' (2026-03-13) lies before"},
      {"update_task", {{"task_id", id}, {"title", "x"}, {"priority", "Top"}}, "'priority' must be one of: critical"},
      {"link_outcome_to_task", {{"task_id", id}, {"outcome_type", "call"}, {"title", "x"}, {"date", "yesterday"}},
       "'date' must be an ISO 8601 date or date-time"},
  };
  // All cases go to the client in one run, and step i belongs to case i.
  Json steps = Json::array();
  for (const auto& c : cases) steps.push_back(step(planner_, c.tool, c.arguments));
  // Drops the events of the create_task call above. Cleared any earlier, that call's own log entry
  // and refresh would fail the checks at the end.
  events_->clear();
  const Json results = run(steps);
  // Stops the test on a mismatch, since the loop uses one index for both lists.
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The arguments are cut to 160 characters because some cases carry very long strings, one of
    // 20001 characters.
    SCOPED_TRACE(cases[i].tool + " " + cases[i].arguments.dump().substr(0, 160));
    // The client speaks 2025-11-25: a refusal is a failed tool result.
    if (!results[i].value("isError", false)) {
      // Reports the accepted call and moves on, so the remaining cases are still checked.
      ADD_FAILURE() << results[i].dump().substr(0, 400);
      continue;
    }
    EXPECT_NE(results[i]["content"][0]["text"].get<std::string>().find(cases[i].message), std::string::npos)
        << results[i].dump();
  }
  // No log record, no refresh, and the task is still there.
  for (const auto& e : events_->named("mcp-agent-log")) ADD_FAILURE() << e.dump();
  // An empty list here means that none of the refused calls announced a change to the vault.
  EXPECT_TRUE(events_->named("vault-data-changed").empty());
  // Read from the database and not through a tool, so the check does not rely on the replies. The
  // title, status and outcome links are what the update and link cases tried to change.
  const Json kept = db::get_task(db(), id).value();
  EXPECT_EQ(kept["title"], "Keep me");
  EXPECT_EQ(kept["status"], "Active");
  EXPECT_EQ(kept["linked_outcome_ids"], Json::array());
  // The total stays 1: none of the create_task cases left a row behind.
  EXPECT_EQ(db::list_tasks_page(db(), std::nullopt, 10, 0).value()["total"], 1);
}

TEST_F(SdkTaskTools, StorageRefusalsAndConflictsAnswerAsTheSchemaSays) {
  // These calls pass the argument checks and fail later. Three spaces are not an empty title, and
  // `active` is an accepted spelling of the status, so what fails there is the unknown id.
  const Json results = run(Json::array({
      step(planner_, "create_task", {{"title", "   "}}),
      step(planner_, "update_task", {{"task_id", "task-missing"}, {"title", "x"}}),
      step(planner_, "update_task_status", {{"task_id", "task-missing"}, {"status", "active"}}),
      step(planner_, "delete_task", {{"task_id", "task-missing"}}),
      step(planner_, "list_tasks", Json::object()),
  }));
  ASSERT_EQ(results.size(), 5u);
  // Listed in the order of the first four steps, so errors[i] goes with results[i]. The fifth step
  // is a success and is checked on its own after the loop.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"create_task", "Failed to create task: "},
      {"update_task", "Failed to update task: "},
      {"update_task_status", "Failed to update task status: "},
      {"delete_task", "Failed to delete task: "}};
  for (std::size_t i = 0; i < errors.size(); ++i) {
    SCOPED_TRACE(errors[i].first);
    EXPECT_EQ(results[i]["isError"], true) << results[i].dump();
    EXPECT_TRUE(results[i]["content"][0]["text"].get<std::string>().starts_with(errors[i].second)) << results[i].dump();
    expect_schema(errors[i].first, results[i]);
  }
  EXPECT_NE(results[3]["content"][0]["text"].get<std::string>().find("Task task-missing not found"), std::string::npos);
  const Json empty = ok("list_tasks", results[4]);
  // With no tasks the reply carries an empty array and not null.
  EXPECT_EQ(empty["tasks"], Json::array());
  EXPECT_EQ(last_log_response("list_tasks"), "Success: No tasks found (0 total)");
  // The folder is made only once a task is stored, so failed calls must not create it.
  EXPECT_FALSE(fs::exists(tasks_dir()));
}

TEST_F(SdkTaskTools, UpdateKeepsTheFieldsTheAgentLeftOutAndNullClearsOne) {
  // Fills most fields with values unlike the defaults, so a field that an update reset would show.
  const Json created = ok("create_task", call(planner_, "create_task",
                                              {{"title", "Book the venue"},
                                               {"description", "Two rooms, one with a projector"},
                                               {"priority", "high"},
                                               {"category", "events"},
                                               {"start_at", "2026-03-14T09:00:00Z"},
                                               {"end_at", "2026-03-14T17:00:00Z"},
                                               {"all_day", false}}));
  const std::string id = created["id"];
  // Both steps repeat the title because update_task requires it. The second leaves out the
  // location set by the first, which tests keeping a field that came from an update and not from
  // creation.
  const Json results = run(Json::array({
      step(planner_, "update_task",
           {{"task_id", id}, {"title", "Book the hall"}, {"due_date", "2026-03-01"}, {"location", "Town hall"}}),
      step(planner_, "update_task", {{"task_id", id}, {"title", "Book the hall"}, {"category", nullptr}}),
  }));
  ASSERT_EQ(results.size(), 2u);
  const Json renamed = ok("update_task", results[0]);
  EXPECT_EQ(renamed["title"], "Book the hall");
  EXPECT_EQ(renamed["due_date"], "2026-03-01");
  EXPECT_EQ(renamed["location"], "Town hall");
  EXPECT_EQ(renamed["description"], "Two rooms, one with a projector");
  EXPECT_EQ(renamed["priority"], "high");
  EXPECT_EQ(renamed["category"], "events");
  EXPECT_EQ(renamed["start_at"], "2026-03-14T09:00:00Z");
  EXPECT_EQ(renamed["end_at"], "2026-03-14T17:00:00Z");
  const Json cleared = ok("update_task", results[1]);
  // An explicit null clears the category, while leaving it out in the first update kept `events`.
  EXPECT_TRUE(cleared["category"].is_null()) << cleared.dump();
  EXPECT_EQ(cleared["priority"], "high");
  EXPECT_EQ(cleared["location"], "Town hall");
  // The database is asked directly, after both updates, so a correct reply over a lost description
  // would still be caught.
  EXPECT_EQ(db::get_task(db(), id)->at("description"), "Two rooms, one with a projector");
}

TEST_F(SdkTaskTools, LetterCaseOfStatusAndPriorityIsForgivenAndFinishedTasksNeedNoMoreWork) {
  // The three steps run in order, so both listings see the task created by the first.
  const Json results = run(Json::array({
      step(planner_, "create_task", {{"title", "Call the bank"}, {"priority", "High"}}),
      step(planner_, "list_tasks", {{"status", "active"}}),
      step(planner_, "list_tasks", {{"status", "ALL"}}),
  }));
  ASSERT_EQ(results.size(), 3u);
  const Json created = ok("create_task", results[0]);
  const std::string id = created["id"];
  // The stored form is returned, not the spelling the agent sent.
  EXPECT_EQ(created["priority"], "high");
  EXPECT_EQ(ok("list_tasks", results[1])["total"], 1);
  EXPECT_EQ(ok("list_tasks", results[2])["total"], 1);

  // Both rounds act on the same task, so the second one turns a completed task into a cancelled
  // one. No expected_version is sent, which shows that it may be left out.
  for (const auto& [given, stored, action] :
       {std::tuple<std::string, std::string, std::string>{"completed", "Completed", "No further action: the task is completed"},
        {"CANCELLED", "Cancelled", "No further action: the task was cancelled"}}) {
    SCOPED_TRACE(given);
    // The status is changed before the context is read, so next_actions must reflect the status
    // just set.
    const Json steps = run(Json::array({step(planner_, "update_task_status", {{"task_id", id}, {"status", given}}),
                                        step(planner_, "get_task_context", {{"task_id", id}})}));
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(ok("update_task_status", steps[0])["status"], stored);
    EXPECT_EQ(ok("get_task_context", steps[1])["next_actions"], Json::array({action}));
  }
}

TEST_F(SdkTaskTools, AnUnknownTaskIdIsNamedAsNotFound) {
  const Json results = run(Json::array({
      step(planner_, "update_task", {{"task_id", "task-missing"}, {"title", "x"}}),
      step(planner_, "update_task_status", {{"task_id", "task-missing"}, {"status", "Completed"}}),
      step(planner_, "get_task_context", {{"task_id", "task-missing"}}),
  }));
  ASSERT_EQ(results.size(), 3u);
  // The three tools must agree: each reply names the id, and the storage's own wording `no rows`
  // must not reach the agent.
  for (const Json& reply : results) {
    EXPECT_EQ(reply["isError"], true) << reply.dump();
    const std::string text = reply["content"][0]["text"];
    EXPECT_NE(text.find("Task task-missing not found"), std::string::npos) << text;
    EXPECT_EQ(text.find("no rows"), std::string::npos) << text;
  }
}

}  // namespace
