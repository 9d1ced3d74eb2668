/*
 * Covers linking outcomes to a task and the context that is computed from them. One link touches
 * several places: the outcome row, the task_outcomes row, the id list on the task, an entity and
 * an OUTCOME_OF relationship, and they must all appear or none. get_task_context then reads the
 * task back with its outcomes in date order, a progress percentage and suggested next actions.
 * Every test starts from one task with three expected outcomes, made in SetUp.
 */
#include "db/tasks/outcomes.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "task_fixture.hpp"

namespace {

using common::Json;
using std::nullopt;

class Outcomes : public task_test::TaskDb {
 protected:
  // The base SetUp runs first because create_task uses the database it provides. Three expected
  // outcomes make each linked one worth a third of the progress.
  void SetUp() override {
    TaskDb::SetUp();
    auto task = db::create_task(db(), "Find a flat", nullopt, nullopt, nullopt, nullopt, nullopt,
                                std::vector<std::string>{"viewing", "offer", "contract"}, nullopt, nullopt, false,
                                nullopt, nullopt);
    ASSERT_TRUE(task.ok());
    id = (*task)["id"];
  }
  // Returns the new outcome's id, or an empty string after recording a failure. It is also called
  // from several threads at once, so it only reads the fixture's members.
  std::string link(const std::string& date, const std::string& title = "Viewing") {
    auto r = db::link_outcome_to_task(db(), id, "meeting", title, nullopt, date, nullopt, nullopt);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string_unredacted());
    return r.ok() ? (*r)["outcome_id"].get<std::string>() : std::string();
  }
  Json context() {
    auto r = db::get_task_context(db(), id);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string_unredacted());
    return r.ok() ? *r : Json();
  }
  std::string id;
};

TEST_F(Outcomes, LinkWritesOutcomeLinkListEntityAndRelationship) {
  // The stored list is broken on purpose. Linking must replace it with a list holding just the new
  // id, and must leave version at 4, so a link does not make another agent's version check fail.
  exec("UPDATE tasks SET version = 4, linked_outcome_ids = 'not a list'");
  auto r = db::link_outcome_to_task(db(), id, "email_conversation", "Agent replied", std::string("Yes"), "2026-07-08",
                                    std::vector<std::string>{}, Json{{"notes", "ok"}});
  ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  EXPECT_EQ(task_test::keys_of(*r), (std::vector<std::string>{"status", "outcome_id", "task_id", "linked"}));
  const std::string oid = (*r)["outcome_id"];
  EXPECT_EQ(oid.rfind("outcome-", 0), 0u);
  // The empty vector is stored as "[]" and the evidence as compact JSON text.
  EXPECT_EQ(one("SELECT task_id, description, evidence, related_entities FROM outcomes"),
            id + "|Yes|{\"notes\":\"ok\"}|[]");
  EXPECT_EQ(one("SELECT COUNT(*) FROM task_outcomes WHERE outcome_id = '" + oid + "'"), "1");
  EXPECT_EQ(one("SELECT linked_outcome_ids, version FROM tasks"), "[\"" + oid + "\"]|4");
  EXPECT_EQ(one("SELECT entity_type, display_name FROM entities WHERE entity_id = '" + oid + "'"),
            "Outcome|Agent replied");
  EXPECT_EQ(one("SELECT predicate, object_id FROM knowledge_graph WHERE subject_id = '" + oid + "'"),
            "OUTCOME_OF|" + id);
  // Linking is silent in the agent feed, unlike claims and status changes.
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_events"), "0");
}

TEST_F(Outcomes, LinkToAMissingTaskWritesNothing) {
  auto r = db::link_outcome_to_task(db(), "task-none", "call", "x", nullopt, "2026-01-01", nullopt, nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), db::DbError::query("Task task-none not found"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM outcomes"), "0");
}

// Before, a failure after the outcome row was written left the outcome, its
// link and the list entry behind.
TEST_F(Outcomes, LinkThatFailsAtTheRelationshipLeavesNoHalfLinkedOutcome) {
  // The WHEN clause limits the refusal to the relationship insert, so the other writes of the link
  // are not blocked and have to be rolled back.
  exec("CREATE TRIGGER refuse_outcome_of BEFORE INSERT ON knowledge_graph WHEN NEW.predicate = 'OUTCOME_OF' "
       "BEGIN SELECT RAISE(ABORT, 'relationship refused'); END;");
  auto r = db::link_outcome_to_task(db(), id, "call", "x", nullopt, "2026-01-01", nullopt, nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("relationship refused"), std::string::npos);
  // Three counts of 0 followed by the task's list, still "[]", make up the expected "000[]". Both
  // the new rows and the change to the existing task row must be undone.
  EXPECT_EQ(one("SELECT (SELECT COUNT(*) FROM outcomes) || (SELECT COUNT(*) FROM task_outcomes) || "
                "(SELECT COUNT(*) FROM entities WHERE entity_type = 'Outcome') || "
                "(SELECT linked_outcome_ids FROM tasks)"),
            "000[]");
}

// Before, two links at once could each write back the list it had read, and
// one id was lost.
TEST_F(Outcomes, ConcurrentLinksKeepEveryId) {
  std::vector<std::jthread> threads;
  // The index is captured by value because the loop goes on changing it while the threads run.
  // Stopping at 8 keeps the day a single digit after the written 0.
  for (int thread_idx = 0; thread_idx < 8; ++thread_idx)
    threads.emplace_back([&, thread_idx] { link("2026-01-0" + std::to_string(thread_idx + 1)); });
  // Destroying the jthreads joins them, so the context is read after the last link has finished.
  threads.clear();
  auto task = context()["task"];
  // The list is one value that each link must read, extend and write back, while task_outcomes
  // gets a row of its own for each link. Lost updates would show as a list shorter than the table.
  EXPECT_EQ(task["linked_outcome_ids"].size(), 8u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM task_outcomes"), "8");
}

TEST_F(Outcomes, ContextOrdersByDateAndMeasuresProgress) {
  // The latest date is linked first, so the order expected below cannot come from insertion order.
  link("2026-07-08", "third");
  link("2026-01-15", "first");
  const Json one_outcome_pair = context();
  // Two of three expected outcomes: 200 / 3 is cut to 66, not rounded to 67.
  EXPECT_EQ(one_outcome_pair["progress_percentage"], 66);
  link("2026-03-01", "second");
  // Inserted with a valid text title, then given a blob below. Its date falls between "first" and
  // "second", so it would show up in the middle of both lists if it were not skipped.
  exec("INSERT INTO outcomes (id, task_id, outcome_type, title, date) VALUES ('bad', '" + id +
       "', 'x', 'y', '2026-02-01')");
  exec("UPDATE outcomes SET title = x'00' WHERE id = 'bad'");  // not text: not an outcome
  const Json ctx = context();
  EXPECT_EQ(task_test::keys_of(ctx),
            (std::vector<std::string>{"task", "outcomes", "progress_percentage", "next_actions", "timeline"}));
  std::vector<std::string> titles, timeline_titles;
  for (const auto& o : ctx["outcomes"]) titles.push_back(o["title"]);
  for (const auto& t : ctx["timeline"]) timeline_titles.push_back(t["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(timeline_titles, titles);
  // The three readable outcomes match the three expected ones. The skipped row must not make the
  // context fail.
  EXPECT_EQ(ctx["progress_percentage"], 100);
  EXPECT_EQ(ctx["next_actions"], Json::array({"Continue progress on task"}));
  EXPECT_EQ(task_test::keys_of(ctx["timeline"][0]), (std::vector<std::string>{"type", "date", "title", "description"}));
  EXPECT_EQ(ctx["outcomes"][0]["related_entities"], Json::array());
  EXPECT_TRUE(ctx["outcomes"][0]["evidence"].is_null());
}

TEST_F(Outcomes, ProgressTable) {
  struct Case {
    const char* expected;
    int outcomes;
    int progress;
  };
  // One of three gives 33, and five of three stop at 100. An empty or NULL expectation gives 0
  // instead of dividing by zero. A list with an entry that is not a string counts as no
  // expectation at all, so two outcomes for two entries give 0, not 100.
  const Case cases[] = {{"[\"a\",\"b\",\"c\"]", 1, 33}, {"[\"a\",\"b\",\"c\"]", 5, 100}, {"[]", 2, 0},
                        {"NULL", 2, 0},                {"[\"a\", 1]", 2, 0}};
  int case_idx = 0;
  for (const Case& c : cases) {
    exec("DELETE FROM task_outcomes; DELETE FROM outcomes; UPDATE tasks SET expected_outcomes = " +
         (std::string(c.expected) == "NULL" ? std::string("NULL") : "'" + std::string(c.expected) + "'"));
    for (int outcome_idx = 0; outcome_idx < c.outcomes; ++outcome_idx) link("2026-01-01");
    EXPECT_EQ(context()["progress_percentage"], c.progress) << case_idx++;
  }
  exec("DELETE FROM task_outcomes; DELETE FROM outcomes");
  // With no outcome rows left the suggestion changes to beginning the task; one or more outcomes
  // give "Continue progress on task".
  EXPECT_EQ(context()["next_actions"], Json::array({"Begin working on task"}));
}

TEST_F(Outcomes, ContextOfAMissingTaskFails) {
  auto r = db::get_task_context(db(), "task-none");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), db::DbError::query("Task task-none not found"));
}

}  // namespace
