/*
 * Creates and updates tasks in the local store and checks both the returned JSON and the rows
 * behind it in tasks, entities and knowledge_graph. Most tests create through one helper that
 * fixes the fields they do not vary, then read the tables back as text with columns joined by "|".
 * The refusal tests count rows afterwards, because a task and its entity must be stored together
 * or not at all. The update tests separate the fields a call replaces from those it must leave
 * alone.
 */
#include "db/tasks/task_writes.hpp"

#include <gtest/gtest.h>

#include "db/tasks/task_rows.hpp"
#include "task_fixture.hpp"

namespace {

using common::Json;
using std::nullopt;

class TaskWrites : public task_test::TaskDb {
 protected:
  // The rule comes before the start here, but create_task takes them the other way round; both
  // have the same type, so a swap would still compile.
  db::DbResult<Json> create_full(const std::string& title, const db::OptText& priority,
                                 const db::OptTextList& related, const db::OptTextList& expected,
                                 const db::OptText& rule = nullopt, const db::OptText& start = nullopt) {
    return db::create_task(db(), title, "desc", "2026-12-24", priority, "work", related, expected, start, nullopt,
                           false, "office", rule);
  }
};

TEST_F(TaskWrites, NewTaskIsActiveUnclaimedAndHasItsEntity) {
  auto task = create_full("Plan trip", "high", std::vector<std::string>{}, nullopt);
  ASSERT_TRUE(task.ok()) << task.error().to_string_unredacted();
  EXPECT_EQ((*task)["status"], "Active");
  EXPECT_EQ((*task)["version"], 0);
  EXPECT_EQ((*task)["origin"], "local");
  EXPECT_TRUE((*task)["claimed_by"].is_null());
  EXPECT_EQ((*task)["linked_outcome_ids"], Json::array());
  const std::string id = (*task)["id"];
  EXPECT_EQ(id.rfind("task-", 0), 0u);
  // The prefix "task-" has 5 characters and a UUID in text form has 36.
  EXPECT_EQ(id.size(), 5u + 36u);
  // An empty list and an absent one stay distinct in the table: "[]" against NULL.
  EXPECT_EQ(one("SELECT related_entities, expected_outcomes FROM tasks"), "[]|NULL");
  EXPECT_EQ(one("SELECT entity_type, display_name FROM entities WHERE entity_id = '" + id + "'"), "Task|Plan trip");
}

TEST_F(TaskWrites, RelatedEntitiesBecomeRelationshipsInListOrder) {
  auto task = create_full("Call Bob", nullopt, std::vector<std::string>{"person-bob", "org-acme"}, nullopt);
  ASSERT_TRUE(task.ok());
  const std::string id = (*task)["id"];
  EXPECT_EQ(one("SELECT related_entities FROM tasks"), "[\"person-bob\",\"org-acme\"]");
  // Sorting by rowid gives the order of insertion. Sorted by object, org-acme would come first and
  // the list order would go unchecked.
  EXPECT_EQ(rows("SELECT subject_id, predicate, object_id, confidence_score FROM knowledge_graph ORDER BY rowid"),
            (std::vector<std::string>{id + "|RELATED_TO|person-bob|1.0", id + "|RELATED_TO|org-acme|1.0"}));
}

TEST_F(TaskWrites, RefusalsStoreNothing) {
  // Spaces around the title and the case of its letters do not matter to this check.
  for (const char* title : {"   ", " (Untitled) "}) {
    auto task = create_full(title, nullopt, nullopt, nullopt);
    ASSERT_FALSE(task.ok());
    EXPECT_EQ(task.error(), db::DbError::query("A task needs a real title (not blank, and not \"(untitled)\")"));
  }
  // Priority is case-sensitive: "high" is accepted above, while "High" is stopped by the table's
  // own constraint and reported as a query error.
  auto capital = create_full("Real title", "High", nullopt, nullopt);
  ASSERT_FALSE(capital.ok());
  EXPECT_EQ(capital.error().kind(), db::DbError::Kind::Query);
  EXPECT_NE(capital.error().text().find("CHECK constraint failed"), std::string::npos) << capital.error().text();
  EXPECT_EQ(one("SELECT COUNT(*) FROM tasks"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE entity_type = 'Task'"), "0");
}

// Before, the row stayed while the error was reported, and a retry made a
// second task.
TEST_F(TaskWrites, CreationWhoseEntityFailsLeavesNoTask) {
  // Makes only the entity insert fail, so the test can see whether the task row is undone with it.
  exec("CREATE TRIGGER refuse_task_entity BEFORE INSERT ON entities WHEN NEW.entity_type = 'Task' "
       "BEGIN SELECT RAISE(ABORT, 'entity refused'); END;");
  auto task = create_full("Pay rent", nullopt, nullopt, nullopt);
  ASSERT_FALSE(task.ok());
  EXPECT_NE(task.error().text().find("entity refused"), std::string::npos);
  EXPECT_EQ(one("SELECT COUNT(*) FROM tasks"), "0");
}

TEST_F(TaskWrites, CreationWithARuleThatGenerationRejectsStillCreates) {
  // The rule is kept as text even though no occurrences can be generated from it.
  auto task = create_full("Weekly", nullopt, nullopt, nullopt, std::string("FREQ=NEVER"), std::string("2026-01-05 09:00"));
  ASSERT_TRUE(task.ok()) << task.error().to_string_unredacted();
  EXPECT_EQ((*task)["recurrence_rule"], "FREQ=NEVER");
  EXPECT_EQ(one("SELECT COUNT(*) FROM tasks"), "1");
}

TEST_F(TaskWrites, UpdateReplacesTheTenFieldsAndKeepsTheRest) {
  auto created = create_full("Old", "low", std::vector<std::string>{"e1"}, std::vector<std::string>{"done"});
  ASSERT_TRUE(created.ok());
  const std::string id = (*created)["id"];
  // Sets columns that update_task has no argument for, to show they survive. The old time makes
  // the refreshed updated_at visible, which a task created in the same second would not.
  exec("UPDATE tasks SET status = 'Blocked', version = 7, claimed_by = 'agent-1', updated_at = '2000-01-01 00:00:00'");
  // An absent value clears its field; it does not mean "leave as it is". A caller must therefore
  // pass every value it wants to keep.
  auto updated = db::update_task(db(), id, "New", nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, false,
                                 nullopt, nullopt);
  ASSERT_TRUE(updated.ok()) << updated.error().to_string_unredacted();
  EXPECT_EQ((*updated)["title"], "New");
  for (const char* key : {"description", "due_date", "priority", "category", "start_at", "end_at", "location",
                          "recurrence_rule"})
    EXPECT_TRUE((*updated)[key].is_null()) << key;
  EXPECT_EQ((*updated)["all_day"], false);
  EXPECT_EQ((*updated)["status"], "Blocked");
  EXPECT_EQ((*updated)["version"], 7);
  EXPECT_EQ((*updated)["claimed_by"], "agent-1");
  EXPECT_EQ((*updated)["related_entities"], Json::array({"e1"}));
  EXPECT_EQ((*updated)["expected_outcomes"], Json::array({"done"}));
  EXPECT_NE((*updated)["updated_at"], "2000-01-01 00:00:00");
  EXPECT_EQ(one("SELECT display_name FROM entities WHERE entity_id = '" + id + "'"), "New");
}

TEST_F(TaskWrites, UpdateRefusalsChangeNothing) {
  const std::string id = create("Keep me");
  auto placeholder = db::update_task(db(), id, "(untitled)", nullopt, nullopt, nullopt, nullopt, nullopt, nullopt,
                                     false, nullopt, nullopt);
  ASSERT_FALSE(placeholder.ok());
  EXPECT_EQ(one("SELECT title FROM tasks"), "Keep me");
  // The entity count below shows that a failed update does not create an entity for an id without
  // a task.
  auto missing = db::update_task(db(), "task-none", "Title", nullopt, nullopt, nullopt, nullopt, nullopt, nullopt,
                                 false, nullopt, nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), db::DbError::query("Task task-none not found"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE entity_id = 'task-none'"), "0");
}

}  // namespace
