/*
 * Tests how agents share a task: claiming it, releasing it and changing its status. Each
 * successful change raises the task's version by one and appends one event to the feed, while a
 * refusal changes neither. A refusal because of a claim or a stale version is an ok result with a
 * reason and the current task; an unknown task or an invalid status is an error. The expected
 * versions in a test therefore follow from counting its earlier successful calls.
 */
#include "db/tasks/task_claims.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/tasks/agent_feed.hpp"
#include "task_fixture.hpp"

namespace {

using common::Json;
using std::nullopt;

class TaskClaims : public task_test::TaskDb {
 protected:
  // The base SetUp must run first to provide the database. The new task has version 0 and no
  // claimer.
  void SetUp() override {
    TaskDb::SetUp();
    id = create("Shared task");
  }
  // Expects only that the call itself worked. A refused claim also passes here, so the caller has
  // to look at "claimed".
  Json claim(const std::string& agent, std::optional<std::int64_t> version = nullopt) {
    auto r = db::claim_task(db(), id, agent, version);
    EXPECT_TRUE(r.ok()) << r.error().to_string_unredacted();
    return r.ok() ? *r : Json();
  }
  // COALESCE shows a missing agent as the text NULL. Sorting by seq gives the order in which the
  // events were appended.
  std::vector<std::string> events() {
    return rows("SELECT event_type, COALESCE(agent_id, 'NULL'), ref_id, payload FROM agent_events ORDER BY seq");
  }
  std::string id;
};

TEST_F(TaskClaims, ClaimTakesAnUnclaimedTaskOnce) {
  // Starting from 3 shows that the version is raised and not just set to 1. The old stamp shows
  // that a claim leaves updated_at alone.
  exec("UPDATE tasks SET version = 3, updated_at = '2000-01-01 00:00:00'");
  const Json taken = claim("agent-a");
  EXPECT_EQ(task_test::keys_of(taken), (std::vector<std::string>{"claimed", "task"}));
  EXPECT_EQ(taken["claimed"], true);
  EXPECT_EQ(taken["task"]["claimed_by"], "agent-a");
  EXPECT_TRUE(taken["task"]["claimed_at"].is_string());
  EXPECT_EQ(taken["task"]["version"], 4);
  EXPECT_EQ(taken["task"]["updated_at"], "2000-01-01 00:00:00");
  EXPECT_EQ(events(), (std::vector<std::string>{"task_claimed|agent-a|" + id + "|{\"task_id\":\"" + id + "\"}"}));

  struct Case {
    const char* agent;
    std::optional<std::int64_t> version;
  };
  // Even the agent that holds the task cannot claim it again. Passing the current version 4 does
  // not help either, so the reason is the claim and not a version conflict.
  for (const Case& c : {Case{"agent-a", nullopt}, Case{"agent-b", nullopt}, Case{"agent-b", 4}}) {
    const Json refused = claim(c.agent, c.version);
    EXPECT_EQ(task_test::keys_of(refused), (std::vector<std::string>{"claimed", "reason", "task"}));
    EXPECT_EQ(refused["reason"], "already_claimed") << c.agent;
    EXPECT_EQ(refused["task"]["version"], 4);
  }
  // Still one event: the three refusals left no trace in the feed.
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(TaskClaims, StaleVersionIsAConflictNotAnError) {
  exec("UPDATE tasks SET version = 3");
  // The caller last saw version 2 and the row is at 3. The refusal carries the current task, so
  // the agent can take the version from it and try again, as the last line of this test does.
  const Json refused = claim("agent-a", 2);
  EXPECT_EQ(refused["claimed"], false);
  EXPECT_EQ(refused["reason"], "version_conflict");
  EXPECT_EQ(refused["task"]["version"], 3);
  EXPECT_EQ(claim("agent-a", 3)["claimed"], true);
}

TEST_F(TaskClaims, OnlyTheClaimerReleases) {
  claim("agent-a");
  // The name is compared exactly, so the same name in capitals counts as another agent.
  for (const char* other : {"agent-b", "AGENT-A"}) {
    auto refused = db::release_task(db(), id, other);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ((*refused)["released"], false);
    EXPECT_EQ((*refused)["reason"], "not_claimed_by_you");
    EXPECT_EQ((*refused)["task"]["claimed_by"], "agent-a");
  }
  auto released = db::release_task(db(), id, "agent-a");
  ASSERT_TRUE(released.ok());
  EXPECT_EQ((*released)["released"], true);
  EXPECT_TRUE((*released)["task"]["claimed_by"].is_null());
  EXPECT_TRUE((*released)["task"]["claimed_at"].is_null());
  // One for the claim and one for the release; the two refused releases in between did not count.
  EXPECT_EQ((*released)["task"]["version"], 2);
  // The task now has no claimer, so a second release is refused like one by a stranger and adds no
  // event.
  auto again = db::release_task(db(), id, "agent-a");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["released"], false);
  EXPECT_EQ(rows("SELECT event_type FROM agent_events ORDER BY seq"),
            (std::vector<std::string>{"task_claimed", "task_released"}));
}

TEST_F(TaskClaims, StatusChangeResultShapes) {
  claim("agent-a");  // version 1
  // Without an expected version the result is the task itself; with one, as below, it is wrapped
  // next to status_updated. The claim does not guard the status: agent-b may complete a task that
  // agent-a holds.
  auto bare = db::update_task_status(db(), id, "Completed", std::string("agent-b"), nullopt);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ((*bare)["status"], "Completed");
  EXPECT_EQ((*bare)["claimed_by"], "agent-a");  // the claim stays
  EXPECT_EQ((*bare)["version"], 2);

  auto guarded = db::update_task_status(db(), id, "Completed", nullopt, 2);
  ASSERT_TRUE(guarded.ok());
  EXPECT_EQ(task_test::keys_of(*guarded), (std::vector<std::string>{"status_updated", "task"}));
  EXPECT_EQ((*guarded)["task"]["version"], 3);  // the same status still counts

  // The change above took the task to 3, so version 2 is now out of date and the status stays
  // Completed.
  auto stale = db::update_task_status(db(), id, "Active", nullopt, 2);
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ((*stale)["status_updated"], false);
  EXPECT_EQ((*stale)["reason"], "version_conflict");
  EXPECT_EQ((*stale)["task"]["status"], "Completed");

  // seq 1 is the claim. Two events remain for three calls because the stale one was refused, and a
  // change made without an agent is stored with a NULL agent_id.
  EXPECT_EQ(rows("SELECT event_type, COALESCE(agent_id, 'NULL'), payload FROM agent_events WHERE seq > 1 ORDER BY seq"),
            (std::vector<std::string>{
                "task_status_changed|agent-b|{\"task_id\":\"" + id + "\",\"status\":\"Completed\"}",
                "task_status_changed|NULL|{\"task_id\":\"" + id + "\",\"status\":\"Completed\"}"}));
}

TEST_F(TaskClaims, InvalidStatusIsRefusedBeforeAnyWrite) {
  // Status names are matched with their exact case, so the lower-case form is not corrected but
  // refused.
  auto r = db::update_task_status(db(), id, "completed", nullopt, nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), db::DbError::query(
                           "Invalid status 'completed'. Must be one of: Active, Completed, Blocked, Deferred, Cancelled"));
  EXPECT_EQ(one("SELECT version FROM tasks"), "0");
}

// Before, the feed announced a status change of a task that does not exist.
TEST_F(TaskClaims, StatusChangeOfAMissingTaskAppendsNoEvent) {
  // Runs both the plain and the version-checked form, since a missing task must be reported as not
  // found and not as a version conflict.
  for (std::optional<std::int64_t> version : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0}}) {
    auto r = db::update_task_status(db(), "task-missing", "Completed", std::string("agent-a"), version);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), db::DbError::query("Task task-missing not found"));
  }
  for (auto r : {db::claim_task(db(), "task-missing", "agent-a", nullopt), db::release_task(db(), "task-missing", "a")})
    EXPECT_FALSE(r.ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_events"), "0");
}

TEST_F(TaskClaims, SixteenAgentsRacingForOneTaskOneWins) {
  std::atomic<int> winners{0}, refusals{0}, errors{0};
  std::vector<std::jthread> threads;
  for (int agent_idx = 0; agent_idx < 16; ++agent_idx) {
    threads.emplace_back([&, agent_idx] {
      // Every agent passes version 0, the one the fresh task has, so all sixteen start out with a
      // valid expectation and only the first to write can still meet it.
      auto r = db::claim_task(db(), id, "agent-" + std::to_string(agent_idx), 0);
      if (!r) {
        ++errors;
      } else if ((*r)["claimed"] == true) {
        ++winners;
      } else {
        ++refusals;
        const std::string reason = (*r)["reason"];
        // The winner changes the claimer and the version together, so a loser may be told either
        // reason. Anything else counts as an error.
        if (reason != "already_claimed" && reason != "version_conflict") ++errors;
      }
    });
  }
  // Joins all threads before the counters and the row are read.
  threads.clear();
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(refusals, 15);
  EXPECT_EQ(one("SELECT version FROM tasks"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_events WHERE event_type = 'task_claimed'"), "1");
  // The feed must name the same agent as the task row, so the event and the claim come from the
  // same winner.
  EXPECT_EQ(one("SELECT agent_id FROM agent_events"), one("SELECT claimed_by FROM tasks"));
}

}  // namespace
