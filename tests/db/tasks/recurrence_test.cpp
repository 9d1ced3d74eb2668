/*
 * Tests how a task with a recurrence rule is expanded into instance tasks, with the clock fixed at
 * kNow so that counts and dates can be written down. The generator anchors the rule on the
 * template's start or due date, looks 90 days ahead, and makes at most one instance for each date.
 * An instance's id is derived from template and date, and together with the dates already filled
 * and the tombstones this makes repeated and simultaneous runs harmless. Other tests cover rules
 * that must be refused or cut short, the listing of templates and the maintenance slot.
 */
#include "db/tasks/recurrence.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "task_fixture.hpp"

namespace {

using common::Json;
using namespace std::chrono;

// Saturday 2026-12-19 15:37:00 UTC.
const common::TimePoint kNow =
    common::TimePoint(sys_days(year_month_day(year(2026), month(12), day(19))).time_since_epoch() + hours(15) +
                      minutes(37));

// A missing value becomes the bare keyword NULL, so the column is really NULL and does not hold
// the text 'NULL'.
std::string sql_text(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "NULL"; }

class Recurrence : public task_test::TaskDb {
 protected:
  // The status is Blocked so that a test can tell an instance's own fresh status from a copied
  // one. The template may lack a start, an end or a due date, since the choice of anchor depends
  // on which of them are there.
  void make_template(const std::string& id, const std::string& rule, const std::optional<std::string>& start,
                     const std::optional<std::string>& end = std::nullopt,
                     const std::optional<std::string>& due = std::nullopt) {
    exec("INSERT INTO tasks (id, title, description, status, priority, category, location, all_day, start_at, "
         "end_at, due_date, recurrence_rule, linked_outcome_ids) VALUES ('" + id +
         "', 'Standup', 'daily sync', 'Blocked', 'high', 'work', 'room 1', 1, " + sql_text(start) + ", " +
         sql_text(end) + ", " + sql_text(due) + ", " + sql_text(rule) + ", '[]')");
  }
  // Passes the fixed time instead of the real clock; otherwise the expected counts would change
  // from day to day.
  db::DbResult<std::vector<Json>> generate(const std::string& id) {
    return db::generate_recurrence_instances_at(db(), id, kNow);
  }
};

TEST(RecurrenceIds, InstanceIdIsVersionFiveOfTemplateAndDate) {
  // The id is a pure function of the two texts, so separate runs agree on it without sharing
  // state. The literal pins the formula: if that changed, instances already stored would no longer
  // match the ids computed for their dates.
  EXPECT_EQ(db::recurrence_instance_id("T", "2026-10-26"), "task-cef75b63-f086-5aef-9e8b-5a4ad3a83aed");
}

TEST_F(Recurrence, RulesOnAWindowOfNinetyDays) {
  // start, end and due go into the template. The first_ fields are what the earliest instance must
  // hold, with nullopt standing for a NULL column.
  struct Case {
    const char* rule;
    std::optional<std::string> start, end, due;
    std::size_t count;
    std::optional<std::string> first_start, first_end, first_due;
  };
  const std::nullopt_t none = std::nullopt;
  // From Dec 19 15:37 the window runs to Mar 19 15:37. Daily at 09:00 that is Dec 20 to Mar 19, 90
  // dates, or 89 when the template itself is the first. Mondays run from Dec 21 to Mar 15, 13 in
  // all, or 12 without the template's own. COUNT=3 includes the template's occurrence, so 2 are
  // left, and UNTIL at midnight on Dec 25 leaves the 21st to the 24th. A start with offset -07:00
  // is stored in UTC, so 09:00 becomes 16:00.
  const Case cases[] = {
      // the template's own occurrence (Dec 20) gets no instance
      {"FREQ=DAILY", "2026-12-20 09:00", none, none, 89, "2026-12-21 09:00:00", none, none},
      {"FREQ=DAILY", "2020-01-01 09:00:00", none, none, 90, "2026-12-20 09:00:00", none, none},
      {"FREQ=WEEKLY;BYDAY=MO", "2026-12-21T09:00", none, none, 12, "2026-12-28 09:00:00", none, none},
      {"FREQ=WEEKLY", "2025-12-22 09:00", none, none, 13, "2026-12-21 09:00:00", none, none},
      {"FREQ=MONTHLY;BYMONTHDAY=15", none, none, "2026-01-15", 3, none, none, "2027-01-15"},
      {"FREQ=DAILY;COUNT=3", "2026-12-20 09:00", none, none, 2, "2026-12-21 09:00:00", none, none},
      {"FREQ=DAILY;UNTIL=20261225T000000Z", "2026-12-20 09:00", none, none, 4, "2026-12-21 09:00:00", none, none},
      {"FREQ=WEEKLY", "2026-12-21T09:00:00-07:00", none, none, 12, "2026-12-28 16:00:00", none, none},
      {"FREQ=WEEKLY", "2026-12-21 09:00", "2026-12-21 10:30", none, 12, "2026-12-28 09:00:00",
       "2026-12-28 10:30:00", none},
      {"FREQ=WEEKLY", "2026-12-21 09:00", "soon", none, 12, "2026-12-28 09:00:00", none, none},
      // an end the clock cannot hold once moved to an occurrence
      {"FREQ=WEEKLY", "2026-12-21 09:00", "2262-04-10 00:00", none, 12, "2026-12-28 09:00:00", none, none},
      {"FREQ=WEEKLY", "2026-12-21", none, none, 12, "2026-12-28 00:00:00", none, none},
      // one instance per date, the first occurrence of each; 500 hours reach Jan 9
      {"FREQ=HOURLY", "2026-12-19 09:00", none, none, 22, "2026-12-19 16:00:00", none, none},
      // 500 minutes do not leave today
      {"FREQ=MINUTELY", "2026-12-19 09:00", none, none, 1, "2026-12-19 15:37:00", none, none},
  };
  int case_idx = 0;
  for (const Case& c : cases) {
    const std::string id = "tpl-" + std::to_string(case_idx++);
    // Each case gets its own template id, so the instances of one case do not fill dates for the
    // next.
    make_template(id, c.rule, c.start, c.end, c.due);
    auto created = generate(id);
    ASSERT_TRUE(created.ok()) << c.rule << ": " << created.error().to_string_unredacted();
    ASSERT_EQ(created->size(), c.count) << c.rule << " " << c.start.value_or("");
    const Json& first = created->front();
    EXPECT_EQ(task_test::keys_of(first), (std::vector<std::string>{"id", "occurrence_date"}));
    // The reported occurrence date must be the very text the id was derived from, so a caller can
    // compute the id again.
    EXPECT_EQ(first["id"], db::recurrence_instance_id(id, first["occurrence_date"]));
    auto conn = db_test::open(db());
    const std::string row = db_test::one(
        conn, "SELECT start_at, end_at, due_date FROM tasks WHERE id = '" + first["id"].get<std::string>() + "'");
    // An instance's end keeps the template's duration: 09:00 to 10:30 stays 90 minutes a week
    // later. An end that cannot be read ("soon") or cannot be moved gives NULL, and the instance
    // is still made.
    EXPECT_EQ(row, c.first_start.value_or("NULL") + "|" + c.first_end.value_or("NULL") + "|" +
                       c.first_due.value_or("NULL"))
        << c.rule;
    // A second run finds every date filled.
    auto again = generate(id);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->empty()) << c.rule;
  }
}

TEST_F(Recurrence, InstancesCopyTheTemplateAndStartFresh) {
  make_template("tpl", "FREQ=WEEKLY", "2026-12-21 09:00");
  // Gives the template values that belong to it alone, so that the NULLs and the 0 expected below
  // show they were not copied.
  exec("UPDATE tasks SET related_entities = '[\"e\"]', version = 5, claimed_by = 'agent-a', "
       "reminder_offset_minutes = 10");
  auto created = generate("tpl");
  ASSERT_TRUE(created.ok());
  // Descriptive fields are copied, while status, version, claim and reminder start over. The NULL
  // rule matters together with the parent id: an instance must not turn into a template and
  // produce instances itself.
  EXPECT_EQ(one("SELECT title, description, status, priority, category, location, all_day, linked_outcome_ids, "
                "origin, recurrence_parent_id, recurrence_rule, related_entities, version, claimed_by, "
                "reminder_offset_minutes FROM tasks WHERE id = '" + (*created)[0]["id"].get<std::string>() + "'"),
            "Standup|daily sync|Active|high|work|room 1|1|[]|local|tpl|NULL|NULL|0|NULL|NULL");
}

TEST_F(Recurrence, NoTemplateNoInstances) {
  insert_task("plain");
  // The child has a valid rule and anchor, but its parent id marks it as an instance. Neither this
  // nor a task without a rule is an error; both give an empty list.
  insert_task("child", ", recurrence_rule, recurrence_parent_id, start_at",
              ", 'FREQ=DAILY', 'plain', '2026-12-20 09:00'");
  for (const char* id : {"plain", "child"}) {
    auto created = generate(id);
    ASSERT_TRUE(created.ok());
    EXPECT_TRUE(created->empty());
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM tasks"), "2");
}

TEST_F(Recurrence, FailuresNameTheTemplate) {
  make_template("no-anchor", "FREQ=DAILY", std::nullopt);
  // The due date could be read, yet the call fails: when start_at is present it is the anchor, and
  // a bad one does not fall back to due_date.
  make_template("bad-anchor", "FREQ=DAILY", std::string("next tuesday"), std::nullopt, std::string("2026-12-20"));
  make_template("prefixed", "RRULE:FREQ=DAILY", std::string("2026-12-20 09:00"));
  struct Case {
    const char* id;
    const char* message_start;
  };
  const Case cases[] = {
      {"missing", "template task missing not found: Query returned no rows"},
      {"no-anchor", "recurrence template no-anchor has no start_at or due_date to anchor on"},
      {"bad-anchor", "template bad-anchor has an unparseable anchor date: next tuesday"},
      {"prefixed", "invalid recurrence_rule for task prefixed: "},
  };
  for (const Case& c : cases) {
    auto r = generate(c.id);
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.error().kind(), db::DbError::Kind::Query);
    // Searching from position 0 with rfind tests for a prefix. The last case needs this because
    // the rule parser's own text follows the colon.
    EXPECT_EQ(r.error().text().rfind(c.message_start, 0), 0u) << r.error().text();
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM tasks WHERE recurrence_parent_id IS NOT NULL"), "0");
}

// Rules come from agents: each of these once ran for minutes or without end,
// or scanned years of seconds. Each must come back, with instances or with
// a refusal.
TEST_F(Recurrence, HostileRulesComeBack) {
  struct Case {
    const char* rule;
    const char* start;
    bool refused;
  };
  // February 30 does not exist, so those rules can search without ever finding a match. Some of
  // them end with an empty list and others are refused, depending on frequency, start and COUNT:
  // daily from 2016 comes back, while yearly, or daily with COUNT=5000 from 1800, is refused. Huge
  // INTERVAL or COUNT values, a second rule after a line break and an empty rule are refused too.
  const Case cases[] = {
      {"FREQ=SECONDLY", "2016-01-01 00:00:00", false},
      {"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30", "2016-01-01 00:00:00", false},
      {"FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30", "2016-01-01 00:00:00", false},
      {"FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30", "2016-01-01 00:00:00", false},
      {"FREQ=DAILY;INTERVAL=1000000000", "2016-01-01 00:00:00", true},
      {"FREQ=SECONDLY;INTERVAL=1000000000", "2016-01-01 00:00:00", true},
      {"FREQ=SECONDLY;COUNT=1000000000", "2016-01-01 00:00:00", true},
      {"FREQ=SECONDLY;COUNT=5;BYMONTH=2;BYMONTHDAY=30", "2016-01-01 00:00:00", false},
      {"FREQ=DAILY;COUNT=5000;BYMONTH=2;BYMONTHDAY=30", "1800-01-01 00:00:00", true},
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", "2016-01-01 00:00:00", true},
      {"FREQ=DAILY;BYWEEKNO=3", "2016-01-01 00:00:00", true},
      {"FREQ=DAILY\nFREQ=SECONDLY", "2016-01-01 00:00:00", true},
      {"", "2016-01-01 00:00:00", true},
  };
  int case_idx = 0;
  for (const Case& c : cases) {
    const std::string id = "hostile-" + std::to_string(case_idx++);
    make_template(id, c.rule, std::string(c.start));
    auto r = generate(id);
    EXPECT_EQ(!r.ok(), c.refused) << c.rule << (r.ok() ? "" : ": " + r.error().text());
    if (r.ok()) {
      // The window touches 91 calendar dates, Dec 19 to Mar 19 with both ends counted, and a date
      // gets at most one instance.
      EXPECT_LE(r->size(), 91u) << c.rule;
    }
  }
  // The plain secondly rule gives today only: 500 seconds from now.
  EXPECT_EQ(one("SELECT COUNT(*), MIN(start_at) FROM tasks WHERE recurrence_parent_id = 'hostile-0'"),
            "1|2026-12-19 15:37:00");
}

// Before, an instance the user deleted came back at the next run with the
// same id.
TEST_F(Recurrence, DeletedInstanceStaysDeleted) {
  make_template("tpl", "FREQ=WEEKLY", "2026-12-21 09:00");
  auto created = generate("tpl");
  ASSERT_TRUE(created.ok());
  ASSERT_EQ(created->size(), 12u);
  const std::string gone = (*created)[3]["id"];
  exec("DELETE FROM tasks WHERE id = '" + gone + "'");
  // Raw SQL removes the row, so the tombstone is written by hand. It is what tells the generator
  // that this gap is a deletion and not a date still to be filled.
  exec("INSERT INTO task_tombstones (task_id, title) VALUES ('" + gone + "', 'Standup')");
  auto again = generate("tpl");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(one("SELECT COUNT(*) FROM tasks WHERE id = '" + gone + "'"), "0");
}

TEST_F(Recurrence, ADateThatHoldsAnInstanceGetsNoSecond) {
  make_template("tpl", "FREQ=WEEKLY", "2026-12-21 09:00");
  // An instance moved to another hour of the 28th, under another id.
  insert_task("moved", ", recurrence_parent_id, start_at", ", 'tpl', '2026-12-28 18:00:00'");
  auto created = generate("tpl");
  ASSERT_TRUE(created.ok());
  // Twelve dates less the 28th. The taken date is found through the parent id and the day of
  // start_at, since the moved task's id is not the one derived from that date.
  EXPECT_EQ(created->size(), 11u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM tasks WHERE date(start_at) = '2026-12-28'"), "1");
}

TEST_F(Recurrence, GeneratorsRunningAtOnceMakeEachInstanceOnce) {
  make_template("tpl", "FREQ=WEEKLY", "2026-12-21 09:00");
  // Adds up what each caller was told it created. A sum of exactly 12 means that every instance
  // was reported by one caller, which the row count alone could not show.
  std::atomic<std::size_t> reported{0};
  std::atomic<int> failures{0};
  {
    // Joined at the end of this block, before the totals are compared.
    std::vector<std::jthread> threads;
    for (int thread_idx = 0; thread_idx < 8; ++thread_idx)
      threads.emplace_back([&] {
        auto created = generate("tpl");
        // Losing the race is not a failure: a generator that finds the dates already filled
        // succeeds with fewer instances or none.
        if (created) {
          reported += created->size();
        } else {
          ++failures;
        }
      });
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(reported, 12u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM tasks WHERE recurrence_parent_id = 'tpl'"), "12");
}

TEST_F(Recurrence, TemplatesAreTheRuleHoldersWithoutParent) {
  make_template("tpl-a", "FREQ=DAILY", "2026-12-20 09:00");
  // An empty rule is still not NULL, so the task is listed as a template even though generating
  // from it is refused.
  make_template("tpl-b", "", std::nullopt);
  insert_task("plain");
  insert_task("child", ", recurrence_rule, recurrence_parent_id", ", 'FREQ=DAILY', 'tpl-a'");
  auto ids = db::list_recurrence_templates(db());
  ASSERT_TRUE(ids.ok());
  // The listing promises no order to this test, so the ids are sorted before they are compared.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"tpl-a", "tpl-b"}));
}

// The claim is remembered between calls, so the second one for the same text gets false. Paths are
// compared as written: a trailing slash makes a different key. The path belongs to this test
// alone, so no other test here can take the slot first.
TEST(RecurrenceSlot, OnePerExactPathText) {
  EXPECT_TRUE(db::claim_recurrence_maintenance_slot("/slot-test/memory.db"));
  EXPECT_FALSE(db::claim_recurrence_maintenance_slot("/slot-test/memory.db"));
  EXPECT_TRUE(db::claim_recurrence_maintenance_slot("/slot-test/memory.db/"));
}

}  // namespace
