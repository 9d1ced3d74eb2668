// The task and timeline bodies: the form passed on unchanged, the page
// bounds, and the Markdown mirror that follows a stored change only and
// never fails the command.
#include "desktop/commands/tasks.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "db/timeline.hpp"
#include "body_fixture.hpp"

namespace {

using common::Json;
using desktop_test::err;
using desktop_test::ok;
namespace cmd = desktop::commands;
namespace fs = std::filesystem;

// The vault folder is not created here. A command makes it when it first writes a mirror file, so
// a test may put something else at that path beforehand.
class TaskCommands : public desktop_test::BodyDb {
 protected:
  std::string vault() const { return (dir() / "vault").string(); }
  // The error_code overload makes a missing folder an empty list instead of an exception, so "no
  // files" also covers a vault that was never created. Directory order is unspecified, hence the
  // sort.
  std::vector<std::string> mirror_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir() / "vault" / "tasks", ec))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Gives text only when exactly one mirror file exists. Zero or several files give an empty
  // string, so a check that some text is absent needs a check of the file count beside it.
  std::string mirror_text() const {
    const auto names = mirror_files();
    return names.size() == 1 ? test_support::read_file(dir() / "vault" / "tasks" / names[0]) : std::string();
  }
  // A form the store accepts with every field filled, so a test can spoil one field and know which
  // one caused the refusal. It has both a due date and a start time, so the weekly rule keeps an
  // anchor when one of them is dropped.
  static desktop::TaskFieldsInput full_form() {
    desktop::TaskFieldsInput form;
    form.title = "Write report";
    form.description = "  quarterly ";
    form.due_date = "2026-01-31";
    form.priority = "high";
    form.category = "work";
    form.start_at = "2026-01-30T09:00:00Z";
    form.end_at = "2026-01-30T10:00:00Z";
    form.all_day = true;
    form.location = "Office";
    form.recurrence_rule = "FREQ=WEEKLY;BYDAY=MO";
    return form;
  }
};

TEST_F(TaskCommands, ChangesAreMirroredOnlyAfterTheStoreAccepted) {
  // The message quotes the placeholder in lower case, so the capitals here show that the
  // comparison ignores case.
  for (const char* title : {"   ", "(UNTITLED)"}) {
    desktop::TaskFieldsInput form;
    form.title = title;
    EXPECT_EQ(err(cmd::create_task(db(), vault(), form)),
              "Query execution failed: A task needs a real title (not blank, and not \"(untitled)\")");
  }
  EXPECT_TRUE(mirror_files().empty());

  auto task = ok(cmd::create_task(db(), vault(), full_form()));
  const std::string id = task["id"].get<std::string>();
  EXPECT_EQ(task["description"], "  quarterly ");
  ASSERT_EQ(mirror_files().size(), 1u);

  // The new title is valid and only the priority is bad. A mirror written before the store had
  // accepted the change would show "Renamed".
  desktop::TaskFieldsInput bad = full_form();
  bad.title = "Renamed";
  bad.priority = "urgent";
  EXPECT_FALSE(cmd::update_task(db(), vault(), id, bad).ok());
  EXPECT_FALSE(cmd::update_task(db(), vault(), "task-none", full_form()).ok());
  // Status names are case-sensitive: "completed" is refused, while "Completed" is taken below.
  EXPECT_EQ(err(cmd::update_task_status(db(), vault(), id, "completed")),
            "Query execution failed: Invalid status 'completed'. Must be one of: Active, Completed, Blocked, "
            "Deferred, Cancelled");
  EXPECT_EQ(err(cmd::delete_task(db(), vault(), "task-none")), "Query execution failed: Task task-none not found");
  EXPECT_EQ(mirror_files().size(), 1u);
  EXPECT_EQ(mirror_text().find("Renamed"), std::string::npos);

  // A status change raises the version by one, unlike an update of the form fields, which leaves
  // it alone.
  auto done = ok(cmd::update_task_status(db(), vault(), id, "Completed"));
  EXPECT_EQ(done["version"], task["version"].get<int>() + 1);
  EXPECT_NE(mirror_text().find("Completed"), std::string::npos);

  EXPECT_TRUE(ok(cmd::delete_task(db(), vault(), id)).is_null());
  EXPECT_TRUE(mirror_files().empty());
}

TEST_F(TaskCommands, FormBeyondTheAgentsCapsOrARepeatWithoutADayIsRefusedAndNothingStored) {
  struct Case {
    const char* what;
    std::function<void(desktop::TaskFieldsInput&)> change;
    std::string error;
  };
  // The description, category and location are each one character past their cap. The last case
  // removes the due date and leaves only spaces as the start time, so a blank start must count as
  // none.
  const std::vector<Case> cases{
      {"a 10,000-character title", [](auto& f) { f.title = std::string(10000, 't'); },
       "The title is too long: 10000 characters (at most 500)."},
      {"a description one past its cap", [](auto& f) { f.description = std::string(20001, 'd'); },
       "The description is too long: 20001 characters (at most 20000)."},
      {"a long category", [](auto& f) { f.category = std::string(101, 'c'); },
       "The category is too long: 101 characters (at most 100)."},
      {"a long location", [](auto& f) { f.location = std::string(501, 'l'); },
       "The location is too long: 501 characters (at most 500)."},
      {"a weekly task without a day", [](auto& f) { f.due_date.reset(); f.start_at = "  "; },
       "A repeating task needs a due date (or a start time) to repeat from."},
  };
  // The update half of each case needs an existing task, or it could fail for the missing id
  // rather than for the form.
  auto stored = ok(cmd::create_task(db(), vault(), full_form()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh form, so an earlier fault cannot trigger the error expected
    // from a later one.
    desktop::TaskFieldsInput form = full_form();
    c.change(form);
    EXPECT_EQ(err(cmd::create_task(db(), vault(), form)), c.error);
    EXPECT_EQ(err(cmd::update_task(db(), vault(), stored["id"].get<std::string>(), form)), c.error);
  }
  EXPECT_EQ(mirror_files().size(), 1u);
  // At the caps, in characters rather than bytes, the form is taken.
  desktop::TaskFieldsInput at_caps = full_form();
  std::string title;
  // This letter takes two bytes in UTF-8, so the title is 500 characters but 1000 bytes and would
  // be refused if bytes were counted.
  for (int n = 0; n < 500; ++n) title += "\u00e9";
  at_caps.title = title;
  at_caps.recurrence_rule = "FREQ=DAILY";
  at_caps.due_date.reset();  // the start time anchors it
  EXPECT_TRUE(cmd::create_task(db(), vault(), at_caps).ok());
}

TEST_F(TaskCommands, UpdateReplacesEveryEditableField) {
  auto task = ok(cmd::create_task(db(), vault(), full_form()));
  // Unset fields mean "clear", not "keep": a caller has to send the whole form back to preserve
  // the other values.
  desktop::TaskFieldsInput title_only;
  title_only.title = "Write report v2";
  auto updated = ok(cmd::update_task(db(), vault(), task["id"].get<std::string>(), title_only));
  EXPECT_EQ(updated["title"], "Write report v2");
  for (const char* key : {"description", "due_date", "priority", "category", "start_at", "end_at", "location",
                          "recurrence_rule"})
    EXPECT_TRUE(updated[key].is_null()) << key << " " << updated[key];
  EXPECT_EQ(updated["all_day"], false);
  EXPECT_EQ(updated["status"], task["status"]);
  EXPECT_EQ(updated["version"], task["version"]);
}

TEST_F(TaskCommands, MirrorThatCannotBeWrittenLeavesAWarningAndTheTask) {
  // A plain file at the vault path makes creating the tasks folder beneath it fail, without
  // relying on permissions.
  test_support::write_file(dir() / "vault", "a file where the vault folder should be");
  testing::internal::CaptureStderr();
  auto task = cmd::create_task(db(), vault(), full_form());
  // The assertions wait until the capture has ended, because a fatal one returns from the test at
  // once. Until then a failed create is passed along instead of being unwrapped.
  auto status = task.ok() ? cmd::update_task_status(db(), vault(), task.value()["id"].get<std::string>(), "Blocked")
                          : task;
  const std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(task.ok()) << task.error();
  ASSERT_TRUE(status.ok()) << status.error();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(warnings.rfind("[Vellumark] Warning: failed to write task vault file: Failed to create tasks directory: ",
                           0),
            0u)
      << warnings;
  EXPECT_NE(warnings.find("\n[Vellumark] Warning: failed to refresh task vault file: "), std::string::npos);
  EXPECT_TRUE(ok(cmd::delete_task(db(), vault(), task.value()["id"].get<std::string>())).is_null());
}

TEST_F(TaskCommands, TaskPagesAreBoundedToOneToAHundred) {
  // Two more tasks than the largest page, so a capped page differs from the total.
  for (int i = 0; i < 102; ++i) {
    desktop::TaskFieldsInput form;
    form.title = "Task " + std::to_string(i);
    ASSERT_TRUE(cmd::create_task(db(), vault(), form).ok());
  }
  // No limit gives 100 rows, 0 is raised to 1, 1000 is lowered to 100, and 7 passes unchanged. The
  // reply reports the limit after bounding, not the one asked for.
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t rows;
  } cases[] = {{std::nullopt, 100}, {0, 1}, {1000, 100}, {7, 7}};
  for (const auto& c : cases) {
    auto page = ok(cmd::get_tasks(db(), std::nullopt, std::nullopt, c.limit));
    EXPECT_EQ(page["tasks"].size(), c.rows);
    EXPECT_EQ(page["limit"], c.rows);
    EXPECT_EQ(page["total"], 102);
  }
  // Skipping 100 of the 102 tasks leaves 2.
  EXPECT_EQ(ok(cmd::get_tasks(db(), std::nullopt, 100, std::nullopt))["tasks"].size(), 2u);
  // The total follows the status filter, so it is 0 here although 102 tasks are stored.
  auto none = ok(cmd::get_tasks(db(), std::string("Deferred"), std::nullopt, std::nullopt));
  EXPECT_TRUE(none["tasks"].empty());
  EXPECT_EQ(none["total"], 0);
}

TEST_F(TaskCommands, DailyLogAndTimelineTexts) {
  test_support::CaptureStdout out;
  auto appended = ok(cmd::append_daily_log(db(), "\u00e9\u00e8\u00ea\u00eb\u0113"));
  const std::string text = appended.get<std::string>();
  // The marker "(ID: " is 5 characters long and the id 36. Rebuilding the whole text on the next
  // line would expose an id of another length.
  const std::string id = text.substr(text.find("(ID: ") + 5, 36);
  EXPECT_EQ(text, "Daily log appended: 5 characters (ID: " + id + ")");
  // 55 events exceed the 50 that a fetch returns. The exact comparison of the output below also
  // requires these inserts to print nothing.
  for (int i = 0; i < 55; ++i) ASSERT_TRUE(db::insert_timeline_event(db(), "Note", "n" + std::to_string(i)).ok());
  EXPECT_EQ(ok(cmd::get_timeline_events(db())).size(), 50u);
  EXPECT_EQ(out.finish(), "[Vellumark] Daily log appended with ID " + id + "\n[Vellumark] Retrieved 50 timeline events\n");

  // The parent folder does not exist, so the database file cannot be created and both commands
  // must return an error with their own prefix.
  const std::string broken = (dir() / "no-such-folder" / "x.db").string();
  testing::internal::CaptureStderr();
  const std::string append_error = err(cmd::append_daily_log(broken, "x"));
  const std::string fetch_error = err(cmd::get_timeline_events(broken));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(append_error.rfind("Append failed: ", 0), 0u) << append_error;
  EXPECT_EQ(fetch_error.rfind("Timeline fetch failed: ", 0), 0u) << fetch_error;
}

}  // namespace
