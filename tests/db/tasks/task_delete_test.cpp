/*
 * Checks what deleting a task takes with it and what it reports. The fixture builds a recurring
 * series through the real create and link calls plus raw rows, and the tests run the deletion on
 * it, then read the tables directly with SQL. The dry run comes before the real deletion on the
 * same data, so the two reports can be compared as whole objects. The remaining tests cover
 * missing ids, tombstones that already exist, loops of parents, and failures that must roll back
 * completely.
 */
#include "db/tasks/task_delete.hpp"

#include <gtest/gtest.h>

#include "db/tasks/outcomes.hpp"
#include "task_fixture.hpp"

namespace {

using common::Json;
using std::nullopt;

class TaskDelete : public task_test::TaskDb {
 protected:
  // Links through the store function rather than raw SQL, so the OUTCOME_OF triples counted later
  // exist. A failure is recorded with EXPECT, because ASSERT cannot be used in a function that
  // returns a value; the caller then gets an empty id.
  std::string outcome(const std::string& task_id) {
    auto r = db::link_outcome_to_task(db(), task_id, "call", "Called", nullopt, "2026-01-01", nullopt, nullopt);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string_unredacted());
    return r.ok() ? (*r)["outcome_id"].get<std::string>() : "";
  }
  // A template with two outcomes, three future instances with one outcome
  // each, one past instance and one without any date.
  void make_series() {
    // Five outcomes result: two here and one for each of the three instances.
    tpl = create("Weekly review");
    outcome(tpl);
    outcome(tpl);
    for (int idx = 0; idx < 3; ++idx) {
      const std::string inst = "inst-" + std::to_string(idx);
      // The first instance is dated today, which counts as future; the others follow on the next
      // two days.
      insert_task(inst, ", recurrence_parent_id, start_at",
                  ", '" + tpl + "', date('now', '+" + std::to_string(idx) + " days') || ' 23:00:00'");
      outcome(inst);
    }
    // These two belong to the series but are not future instances, so they must survive the
    // deletion of the template.
    insert_task("past", ", recurrence_parent_id, due_date", ", '" + tpl + "', date('now', '-1 day')");
    insert_task("undated", ", recurrence_parent_id", ", '" + tpl + "'");
    // a relationship between the template and its own outcome counts once
    exec("INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) SELECT 'x', '" + tpl +
         "', 'HAS', id FROM outcomes WHERE task_id = '" + tpl + "' LIMIT 1");
  }
  // For deletions expected to succeed; a failure is recorded and yields a null Json. Tests that
  // expect an error call delete_task_impl themselves.
  Json remove(const std::string& id, bool dry_run) {
    auto r = db::delete_task_impl(db(), id, dry_run);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string_unredacted());
    return r.ok() ? *r : Json();
  }
  // Id of the template, empty until make_series has run.
  std::string tpl;
};

TEST_F(TaskDelete, DryRunReportsAndWritesNothingThenTheDeletionMatchesIt) {
  make_series();
  const std::string before = one("SELECT (SELECT COUNT(*) FROM tasks) || '/' || (SELECT COUNT(*) FROM entities)");
  const Json dry = remove(tpl, true);
  EXPECT_EQ(task_test::keys_of(dry), (std::vector<std::string>{"dry_run", "task_id", "task_title", "outcomes",
                                                               "outcome_count", "relationship_count",
                                                               "future_instances"}));
  EXPECT_EQ(dry["outcome_count"], 5);
  // Only the template's own outcomes are listed, while outcome_count also includes the three of
  // the instances: 2 + 3 = 5.
  EXPECT_EQ(dry["outcomes"].size(), 2u);
  EXPECT_EQ(dry["future_instances"].size(), 3u);
  // 5 OUTCOME_OF triples and the one between the template and its outcome
  EXPECT_EQ(dry["relationship_count"], 6);
  // An identical second report shows that the first dry run removed nothing it counts.
  EXPECT_EQ(remove(tpl, true), dry);
  EXPECT_EQ(one("SELECT (SELECT COUNT(*) FROM tasks) || '/' || (SELECT COUNT(*) FROM entities)"), before);
  EXPECT_EQ(one("SELECT COUNT(*) FROM task_tombstones"), "0");

  Json real = remove(tpl, false);
  EXPECT_FALSE(real.contains("dry_run"));
  // Apart from the dry_run key, the real report must equal the preview, so a change to one path
  // has to be made in the other.
  Json expected = dry;
  expected.erase("dry_run");
  EXPECT_EQ(real, expected);
  // The survivors are detached from the template, so no row points at a parent that is gone.
  EXPECT_EQ(rows("SELECT id, COALESCE(recurrence_parent_id, 'NULL') FROM tasks ORDER BY id"),
            (std::vector<std::string>{"past|NULL", "undated|NULL"}));
  // The three counts are joined as strings, not added, so three empty tables give "000".
  EXPECT_EQ(one("SELECT COUNT(*) FROM outcomes") + one("SELECT COUNT(*) FROM task_outcomes") +
                one("SELECT COUNT(*) FROM knowledge_graph"),
            "000");
  // The two surviving tasks do not show up here, since insert_task writes a row to tasks and no
  // entity.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE entity_type IN ('Task', 'Outcome')"), "0");
  // The surviving tasks get no tombstone. The expected order relies on the generated template id
  // sorting after "inst-".
  EXPECT_EQ(rows("SELECT task_id FROM task_tombstones ORDER BY task_id"),
            (std::vector<std::string>{"inst-0", "inst-1", "inst-2", tpl}));
}

TEST_F(TaskDelete, MissingIdFailsAndTheSecondDeletionKeepsTheTombstone) {
  const std::string id = create("Once");
  // The preview must refuse an unknown id with the same error as the real deletion.
  for (bool dry_run : {true, false}) {
    auto r = db::delete_task_impl(db(), "task-none", dry_run);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), db::DbError::query("Task task-none not found"));
  }
  remove(id, false);
  // Moves the date far back, because a tombstone rewritten within the same second would otherwise
  // look unchanged.
  exec("UPDATE task_tombstones SET deleted_at = '2000-01-01 00:00:00'");
  auto again = db::delete_task_impl(db(), id, false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(one("SELECT title, deleted_at FROM task_tombstones"), "Once|2000-01-01 00:00:00");
}

TEST_F(TaskDelete, DeletingAnInstanceTombstonesItAndRefreshesAnOldTombstone) {
  make_series();
  // Plants a tombstone for an id that still has a task, so the deletion meets an existing row and
  // must replace its title and date.
  exec("INSERT INTO task_tombstones (task_id, title, deleted_at) VALUES ('inst-1', 'old', '2000-01-01 00:00:00')");
  const Json report = remove("inst-1", false);
  EXPECT_EQ(report["future_instances"], Json::array());
  EXPECT_NE(one("SELECT title || '|' || deleted_at FROM task_tombstones"), "old|2000-01-01 00:00:00");
  EXPECT_EQ(one("SELECT title FROM task_tombstones"), "T inst-1");
  // Deletion goes from a template down to its instances, never up from an instance to its
  // template.
  EXPECT_EQ(one("SELECT COUNT(*) FROM tasks WHERE id = '" + tpl + "'"), "1");
}

// Before, a task that was its own parent (or a loop of parents) made the
// deletion call itself without end.
TEST_F(TaskDelete, CyclesOfParentsEnd) {
  insert_task("self", ", recurrence_parent_id, due_date", ", 'self', date('now')");
  // The loop is closed in a second step: a is inserted without a parent because b does not exist
  // yet, then the update points it at b.
  insert_task("a", ", due_date", ", date('now')");
  insert_task("b", ", recurrence_parent_id, due_date", ", 'a', date('now')");
  exec("UPDATE tasks SET recurrence_parent_id = 'b' WHERE id = 'a'");
  // A task that is its own parent is not reported as its own instance.
  EXPECT_EQ(remove("self", true)["future_instances"], Json::array());
  remove("self", false);
  const Json report = remove("a", false);
  // Only b is listed: its parent is a, and a, whose parent is b, is already the task being
  // deleted.
  EXPECT_EQ(report["future_instances"].size(), 1u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM tasks"), "0");
  EXPECT_EQ(rows("SELECT task_id FROM task_tombstones ORDER BY task_id"),
            (std::vector<std::string>{"a", "b", "self"}));
}

// Before, any database error read as "Task {} not found", a failure part-way
// left a task without its entity or links, and a failed instance deletion
// was reported as success.
TEST_F(TaskDelete, AFailurePartWayLeavesEverythingAndIsReported) {
  make_series();
  // Refuses just one instance, so the deletion fails inside the series and not on a missing id.
  exec("CREATE TRIGGER refuse_instance BEFORE DELETE ON tasks WHEN OLD.id = 'inst-2' "
       "BEGIN SELECT RAISE(ABORT, 'instance is locked'); END;");
  const std::string before = one("SELECT (SELECT COUNT(*) FROM tasks) || '/' || (SELECT COUNT(*) FROM entities) || '/' "
                                 "|| (SELECT COUNT(*) FROM knowledge_graph) || '/' || (SELECT COUNT(*) FROM outcomes)");
  auto r = db::delete_task_impl(db(), tpl, false);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("instance is locked"), std::string::npos) << r.error().text();
  // One refused instance must undo the whole deletion: tasks, entities, links and outcomes keep
  // their counts, and the tombstones stay empty.
  EXPECT_EQ(one("SELECT (SELECT COUNT(*) FROM tasks) || '/' || (SELECT COUNT(*) FROM entities) || '/' || "
                "(SELECT COUNT(*) FROM knowledge_graph) || '/' || (SELECT COUNT(*) FROM outcomes)"),
            before);
  EXPECT_EQ(one("SELECT COUNT(*) FROM task_tombstones"), "0");

  // The trigger goes as well, so that the missing table is the only thing left that can fail.
  exec("DROP TRIGGER refuse_instance; DROP TABLE task_tombstones;");
  auto broken = db::delete_task_impl(db(), tpl, false);
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().text().find("no such table: task_tombstones"), std::string::npos) << broken.error().text();
}

}  // namespace
