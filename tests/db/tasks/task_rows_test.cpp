/*
 * Checks how stored task rows become JSON objects. The first two tests call the decoding helpers
 * directly, without a database; the rest insert rows, partly with values the normal writers would
 * not be expected to produce, and read them back through get_task or the list. The schema test
 * ties the column order of the table to the column list that the full read uses.
 */
#include "db/tasks/task_rows.hpp"

#include <gtest/gtest.h>

#include "db/tasks/task_claims.hpp"
#include "db/tasks/task_listing.hpp"
#include "task_fixture.hpp"

namespace {

using common::Json;
using task_test::keys_of;
using task_test::TaskDb;

TEST(TaskRows, StringListColumnsDecodeOnlyArraysOfStrings) {
  struct Case {
    const char* stored;
    std::vector<std::string> expected;
  };
  // Decoding is all or nothing: one number among the strings empties the whole list instead of
  // being skipped. A valid list keeps its order and duplicates.
  const Case cases[] = {
      {"null", {}},
      {"{\"a\":\"b\"}", {}},
      {"[\"a\", 1, \"b\"]", {}},
      {"not json", {}},
      {"", {}},
      {"  [\"b\", \"a\", \"b\"]  ", {"b", "a", "b"}},
      {"[]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(db::decode_string_list(c.stored), c.expected) << c.stored;
}

TEST(TaskRows, PlaceholderTitles) {
  struct Case {
    const char* title;
    bool placeholder;
  };
  // Outer white space is ignored, Unicode spaces included, and what remains must be empty or
  // exactly "(untitled)" in any ASCII case. A space inside the brackets therefore makes it a real
  // title.
  const Case cases[] = {
      {"", true},           {"   ", true},           {" \t\r\n", true},     {"\xE2\x80\x83", true},  // em space
      {" (untitled) ", true}, {"(UNTITLED)", true},  {"(UnTiTlEd)", true},  {"Untitled", false},
      {"( untitled)", false}, {"(untitled)x", false}, {"My (untitled) note", false},
      {"(\xC3\x9Cntitled)", false},  // a non-ASCII capital is not folded
  };
  for (const auto& c : cases) EXPECT_EQ(db::task_title_is_placeholder(c.title), c.placeholder) << c.title;
}

// A suite name of its own, because GoogleTest does not allow TEST and TEST_F in the same suite.
class TaskRowsDb : public TaskDb {};

TEST_F(TaskRowsDb, TaskObjectHasTheTwentyThreeKeysWithTheirValueKinds) {
  // An object where a list belongs, an all_day other than 0 or 1, and a reminder of 0, which must
  // stay 0 and not turn into null.
  insert_task("task-a", ", related_entities, all_day, reminder_offset_minutes",
              ", '{\"x\":1}', 2, 0");
  auto task = db::get_task(db(), "task-a");
  ASSERT_TRUE(task.ok()) << task.error().to_string_unredacted();
  // The comparison includes the order of the keys, so moving a key in the output fails here too.
  EXPECT_EQ(keys_of(*task),
            (std::vector<std::string>{"id", "title", "description", "status", "due_date", "priority", "category",
                                      "related_entities", "expected_outcomes", "linked_outcome_ids", "created_at",
                                      "updated_at", "start_at", "end_at", "all_day", "location", "recurrence_rule",
                                      "recurrence_parent_id", "reminder_offset_minutes", "origin", "version",
                                      "claimed_by", "claimed_at"}));
  EXPECT_EQ((*task)["related_entities"], Json::array());
  EXPECT_EQ((*task)["expected_outcomes"], Json::array());
  EXPECT_EQ((*task)["all_day"], true);
  EXPECT_EQ((*task)["reminder_offset_minutes"], 0);
  EXPECT_TRUE((*task)["description"].is_null());
  // The insert names neither origin nor version, so these are the values a bare row reads back
  // with.
  EXPECT_EQ((*task)["origin"], "local");
  EXPECT_EQ((*task)["version"], 0);
}

// The schema set-up reaches the 23 columns through its base statement and
// two rounds of added columns; the full read relies on their order.
TEST_F(TaskRowsDb, SchemaGivesTheColumnsInTheirOrder) {
  // Joined in table order with ", " to match the text of kTaskFullColumns; a column added in
  // another position or missing from that list fails here.
  std::string names;
  for (const auto& row : rows("SELECT name FROM pragma_table_info('tasks') ORDER BY cid"))
    names += (names.empty() ? "" : ", ") + row;
  EXPECT_EQ(names, db::kTaskFullColumns);
  // The name pattern leaves out the indexes SQLite creates by itself, whose names start with
  // "sqlite_".
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'tasks' AND name LIKE 'idx_%' "
                 "ORDER BY name"),
            (std::vector<std::string>{"idx_tasks_due_date", "idx_tasks_recurrence_parent", "idx_tasks_start_at",
                                      "idx_tasks_status"}));
}

TEST_F(TaskRowsDb, GetTaskComparesTheIdExactly) {
  // The two ids differ only in the case of one letter.
  insert_task("task-Abc");
  auto missing = db::get_task(db(), "task-abc");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), db::DbError::query("Task task-abc not found"));
}

TEST_F(TaskRowsDb, NonTextValueInATextColumnFailsTheRead) {
  // A blob literal stays a blob even in a text column, so the read meets a value that is not text
  // and must report an error rather than a null date.
  insert_task("task-a", ", due_date", ", x'00'");
  auto task = db::get_task(db(), "task-a");
  ASSERT_FALSE(task.ok());
  EXPECT_EQ(task.error().kind(), db::DbError::Kind::Query);
}

TEST_F(TaskRowsDb, ListEntryNeverShowsClaimOrVersion) {
  const std::string id = create("Write report");
  // The claim gives the row a claimant, so a list entry that let the claim through would have
  // something to show.
  ASSERT_TRUE(db::claim_task(db(), id, "agent-1", std::nullopt).ok());
  auto page = db::list_tasks_page(db(), std::nullopt, 10, 0);
  ASSERT_TRUE(page.ok());
  const Json& entry = (*page)["tasks"][0];
  // The 17 keys are the 23 of the full object without the three list columns, the version and the
  // two claim fields.
  EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"id", "title", "description", "status", "due_date", "priority",
                                                      "category", "created_at", "updated_at", "start_at", "end_at",
                                                      "all_day", "location", "recurrence_rule",
                                                      "recurrence_parent_id", "reminder_offset_minutes", "origin"}));
}

}  // namespace
