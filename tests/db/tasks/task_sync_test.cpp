// Tasks between paired devices: the store's sync writes, the merge rules on
// tables of (local, peer, tombstone) cases, outcomes, and the payload.
#include "db/tasks/task_sync_merge.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "db/schema.hpp"
#include "db/tasks/outcomes.hpp"
#include "db/tasks/task_sync_store.hpp"
#include "task_fixture.hpp"

namespace {

using common::Json;

// One second apart in fixed-width text, so comparing the strings also compares the times. The
// merge cases use kS1 as the earlier time and kS2 as the later one.
constexpr const char* kS1 = "2025-03-01 10:00:00";
constexpr const char* kS2 = "2025-03-01 10:00:01";

// An absent updated_at leaves the key out altogether instead of setting it to null, which is how
// the cases build a peer version without a time.
Json task(const std::string& id, const std::string& title, std::optional<std::string> updated_at, Json extra = {}) {
  Json t = {{"id", id}, {"title", title}};
  if (updated_at) t["updated_at"] = *updated_at;
  // Extras are written last, so they can replace id, title or updated_at as well as add members.
  // An extra that is not an object, such as the default, adds nothing.
  if (extra.is_object())
    for (auto& [key, value] : extra.items()) t[key] = value;
  return t;
}

// GoogleTest builds a new fixture for each test, so the recording vectors start empty. A test that
// runs several cases in one body has to clear conflict_files_ between them itself.
class TaskSync : public task_test::TaskDb {
 protected:
  // Seeds this side through the sync write, so the row keeps the updated_at it was given. The
  // ASSERT leaves only this helper: after a failed put the calling test still runs on.
  void put(const Json& t) {
    auto r = db::apply_synced_task(db(), t);
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }
  // The hooks, recording what they were asked to do.
  db::TaskSyncVault recording_vault() {
    db::TaskSyncVault vault;
    // Writes no file. The returned path carries the count after the push, so the first conflict of
    // a case yields "/conflicts/1", the value one case expects in conflict_backups. The lambdas
    // hold `this`, so the vault must not outlive the fixture.
    vault.write_conflict_file = [this](const Json& t, const std::string& device) {
      conflict_files_.push_back(t.value("title", "?") + "/" + device);
      return common::Result<std::string, std::string>("/conflicts/" + std::to_string(conflict_files_.size()));
    };
    vault.task_applied = [this](const Json& t) { applied_.push_back(t["id"]); };
    return vault;
  }
  // Gives the whole table as one string ordered by id, for example "task-a=One@2025-03-01
  // 10:00:00;task-b=Two@...". group_concat over no rows is NULL, and COALESCE turns that into "",
  // so an empty table compares as an empty string.
  std::string tasks_here() {
    return one("SELECT COALESCE(group_concat(t, ';'), '') FROM (SELECT id || '=' || title || '@' || updated_at AS t "
               "FROM tasks ORDER BY id)");
  }
  std::string tombstones_here() {
    return one("SELECT COALESCE(group_concat(t, ';'), '') FROM (SELECT task_id || '@' || deleted_at AS t FROM "
               "task_tombstones ORDER BY task_id)");
  }
  std::vector<std::string> conflict_files_, applied_;
};

// Between an edit and a deletion of the same second, what the receiving side already holds stands:
// a tombstone at kS1 keeps out an edit at kS1, and a task edited at kS1 survives a tombstone at
// kS1. One second more, kS2, reverses either result. A second tombstone for a task already deleted
// here leaves the first deletion time in place.
TEST_F(TaskSync, MergeRulesForTasksAndTombstones) {
  // One merge from dev-peer into dev-own: what this side holds, what the peer sends, then what
  // must be left. `tasks` and `tombstones` are in the form of tasks_here() and tombstones_here(),
  // and conflict_files holds "title/device" entries in the order the hook was called.
  struct Case {
    std::string name;
    std::vector<Json> local;
    std::vector<std::pair<std::string, std::string>> local_tombs;
    Json peer_tasks, peer_tombs;
    std::string tasks, tombstones;
    Json stats;  // the members that must hold these values
    std::vector<std::string> conflict_files;
  };
  // An explicit empty array, used both for "the peer sends nothing" and for "this list stayed
  // empty". Bare braces would make a JSON null, which does not equal an empty array.
  const Json none = Json::array();
  // Occurrences are matched by recurrence_parent_id and day, not by id. A peer's occurrence at
  // 10:00 on 2025-04-07 meets the local one at 09:00 that day: the row stays task-local but takes
  // the peer's title and time, and task-peer is not inserted. The day may also come from due_date.
  // "2025-4-07" does not match "2025-04-07", so both rows stay. A template goes in before its
  // occurrence even when listed after it, as the order of tasks_inserted shows.
  const std::vector<Case> cases = {
      // Versions made apart: the later one stands, within one second the one
      // with the smaller content digest, whichever side holds which; both
      // sides count the conflict, only the side that made the loser keeps it.
      {"same time, other title, the peer's version wins", {task("task-x", "Mine", kS1)}, {},
       {task("task-x", "Peer", kS1)}, none, std::string("task-x=Peer@") + kS1, "",
       {{"conflicts", {"task-x"}}, {"tasks_updated", {"Peer"}}}, {"Mine/dev-own"}},
      {"same time, other title, this side's version wins", {task("task-x", "Peer", kS1)}, {},
       {task("task-x", "Mine", kS1)}, none, std::string("task-x=Peer@") + kS1, "",
       {{"conflicts", {"task-x"}}, {"tasks_updated", none}}, {}},
      {"same time, the peer's losing version made here", {task("task-x", "Peer", kS1)}, {},
       {task("task-x", "Mine", kS1, {{"edited_by", "dev-own"}})}, none, std::string("task-x=Peer@") + kS1, "",
       {{"conflicts", {"task-x"}}, {"tasks_updated", none}}, {"Mine/dev-own"}},
      {"same time, the same content: nothing", {task("task-x", "Mine", kS1)}, {},
       {task("task-x", "Mine", kS1, {{"edited_by", "dev-third"}})}, none, std::string("task-x=Mine@") + kS1, "",
       {{"conflicts", none}, {"tasks_updated", none}}, {}},
      {"peer a second newer", {task("task-x", "Mine", kS1)}, {}, {task("task-x", "Peer", kS2)}, none,
       std::string("task-x=Peer@") + kS2, "",
       {{"conflicts", {"task-x"}}, {"tasks_updated", {"Peer"}}, {"conflict_backups", {"/conflicts/1"}}},
       {"Mine/dev-own"}},
      {"peer a second older", {task("task-x", "Mine", kS2)}, {}, {task("task-x", "Peer", kS1)}, none,
       std::string("task-x=Mine@") + kS2, "", {{"conflicts", {"task-x"}}, {"tasks_updated", none}}, {}},
      {"peer without a time loses", {task("task-x", "Mine", kS1)}, {}, {task("task-x", "Peer", std::nullopt)}, none,
       std::string("task-x=Mine@") + kS1, "", {{"conflicts", {"task-x"}}}, {}},
      {"placeholder title for a new id", {}, {}, {task("task-x", " (UNTITLED) ", kS1)}, none, "", "",
       {{"skipped_untitled", 1}, {"tasks_inserted", none}}, {}},
      {"placeholder title on a known id", {task("task-x", "Mine", kS1)}, {}, {task("task-x", "", kS2)}, none,
       std::string("task-x=@") + kS2, "", {{"skipped_untitled", 0}, {"tasks_updated", {""}}}, {"Mine/dev-own"}},
      {"edit as old as the deletion", {}, {{"task-x", kS1}}, {task("task-x", "Peer", kS1)}, none, "",
       std::string("task-x@") + kS1, {{"tasks_inserted", none}}, {}},
      {"edit after the deletion", {}, {{"task-x", kS1}}, {task("task-x", "Peer", kS2)}, none,
       std::string("task-x=Peer@") + kS2, "", {{"tasks_inserted", {"Peer"}}}, {}},
      {"tombstone as old as the edit", {task("task-x", "Mine", kS1)}, {}, none,
       {{{"task_id", "task-x"}, {"title", "Mine"}, {"deleted_at", kS1}}}, std::string("task-x=Mine@") + kS1, "",
       {{"tasks_deleted", none}}, {}},
      {"tombstone after the edit", {task("task-x", "Mine", kS1)}, {}, none,
       {{{"task_id", "task-x"}, {"title", "Mine"}, {"deleted_at", kS2}}}, "", std::string("task-x@") + kS2,
       {{"tasks_deleted", {"Mine"}}}, {}},
      {"tombstone over an older one here", {}, {{"task-x", kS1}}, none,
       {{{"task_id", "task-x"}, {"title", "Mine"}, {"deleted_at", kS2}}}, "", std::string("task-x@") + kS1, Json::object(),
       {}},
      {"tombstone of a task never seen", {}, {}, none, {{{"task_id", "task-x"}, {"deleted_at", kS1}}}, "",
       std::string("task-x@") + kS1, Json::object(), {}},
      {"newer occurrence folds into the local one",
       {task("task-tpl", "Standup", kS1),
        task("task-local", "Standup", kS1, {{"recurrence_parent_id", "task-tpl"}, {"start_at", "2025-04-07T09:00:00"}})},
       {}, {task("task-peer", "Standup moved", kS2, {{"recurrence_parent_id", "task-tpl"}, {"start_at", "2025-04-07T10:00:00"}})},
       none, std::string("task-local=Standup moved@") + kS2 + ";task-tpl=Standup@" + kS1, "",
       {{"folded_duplicate_occurrences", 1}, {"tasks_updated", {"Standup moved"}}, {"tasks_inserted", none}}, {}},
      {"older occurrence is only counted",
       {task("task-tpl", "Standup", kS1), task("task-local", "Standup", kS2, {{"recurrence_parent_id", "task-tpl"}, {"due_date", "2025-04-07"}})}, {},
       {task("task-peer", "Standup old", kS1, {{"recurrence_parent_id", "task-tpl"}, {"due_date", "2025-04-07"}})}, none,
       std::string("task-local=Standup@") + kS2 + ";task-tpl=Standup@" + kS1, "",
       {{"folded_duplicate_occurrences", 1}, {"tasks_updated", none}}, {}},
      {"a short day is no occurrence",
       {task("task-tpl", "Standup", kS1), task("task-local", "Standup", kS1, {{"recurrence_parent_id", "task-tpl"}, {"start_at", "2025-04-07"}})}, {},
       {task("task-peer", "Standup", kS2, {{"recurrence_parent_id", "task-tpl"}, {"start_at", "2025-4-07"}})}, none,
       std::string("task-local=Standup@") + kS1 + ";task-peer=Standup@" + kS2 + ";task-tpl=Standup@" + kS1, "",
       {{"folded_duplicate_occurrences", 0}, {"tasks_inserted", {"Standup"}}}, {}},
      // The peer lists an occurrence before the template it belongs to.
      {"an occurrence listed before its template", {}, {},
       {task("task-occ", "Review", kS1, {{"recurrence_parent_id", "task-series"}, {"due_date", "2025-04-07"}}),
        task("task-series", "Review series", kS1)},
       none, std::string("task-occ=Review@") + kS1 + ";task-series=Review series@" + kS1, "",
       {{"tasks_inserted", {"Review series", "Review"}}}, {}},
  };
  for (const auto& c : cases) {
    // The checks below are shared by the whole table, so without the trace a failure would not say
    // which case it belongs to.
    SCOPED_TRACE(c.name);
    // The cases reuse task-x and the same two device ids, so the sync records of one case would
    // otherwise count as history for the next.
    exec("DELETE FROM tasks; DELETE FROM task_tombstones; DELETE FROM sync_peer_tasks; DELETE FROM "
         "sync_task_authors; DELETE FROM task_held_versions;");
    // This also restarts the numbering of the conflict paths, which "/conflicts/1" depends on.
    conflict_files_.clear();
    for (const auto& t : c.local) put(t);
    // "Gone" is only a filler title: tombstones_here() reads the id and the time.
    for (const auto& [id, at] : c.local_tombs) ASSERT_TRUE(db::record_task_tombstone(db(), id, "Gone", at).ok());
    db::TaskSyncStats stats;
    test_support::CaptureStdout quiet;
    // The sender's id comes before the receiver's. Swapped, a losing local version would be filed
    // under dev-peer and the conflict file checks would fail.
    auto merged = db::merge_synced_tasks(db(), "dev-peer", "dev-own", c.peer_tasks, c.peer_tombs, stats,
                                         recording_vault());
    // Capturing ends before the checks because GoogleTest prints its failures to stdout too.
    quiet.finish();
    ASSERT_TRUE(merged.ok()) << merged.error();
    EXPECT_EQ(tasks_here(), c.tasks);
    EXPECT_EQ(tombstones_here(), c.tombstones);
    const Json got = stats.to_json();
    // Only the members a case names are compared, so Json::object() checks no counters at all.
    // `got` is const, so a name used in the table must exist in the output of to_json(): a const
    // lookup cannot add a missing key.
    for (const auto& [key, value] : c.stats.items()) EXPECT_EQ(got[key], value) << key;
    EXPECT_EQ(conflict_files_, c.conflict_files);
  }
}

// A task with an outcome: the outcome points at the task, so deleting the
// task alone would be refused and fail every later pull.
TEST_F(TaskSync, ATombstoneDeletesTheTaskWithItsOutcomesEntitiesAndTriples) {
  put(task("task-x", "Mine", kS1));
  auto linked = db::link_outcome_to_task(db(), "task-x", "call", "Intro", std::nullopt, "2025-03-01", std::nullopt,
                                         std::nullopt);
  ASSERT_TRUE(linked.ok()) << linked.error().to_string_unredacted();
  // Puts the time back to kS1 whatever linking wrote to the row. The tombstone is dated kS2 and
  // deletes only a task with an earlier time, so a present-day updated_at would keep the task.
  exec("UPDATE tasks SET updated_at = '" + std::string(kS1) + "'");
  // Shows that linking made a triple to delete; otherwise the zero count at the end would prove
  // nothing.
  ASSERT_EQ(one("SELECT COUNT(*) FROM knowledge_graph WHERE object_id = 'task-x'"), "1");
  db::TaskSyncStats stats;
  ASSERT_TRUE(db::merge_synced_tasks(db(), "dev-peer", "dev-own", Json::array(),
                                     Json::array({{{"task_id", "task-x"}, {"title", "Mine"}, {"deleted_at", kS2}}}),
                                     stats, {})
                  .ok());
  EXPECT_EQ(stats.tasks_deleted, std::vector<std::string>{"Mine"});
  // Five counts joined as text, one digit per table, so a result such as "00010" would point to a
  // triple left behind. Triples are counted over the whole table, whichever end names the task.
  EXPECT_EQ(one("SELECT (SELECT COUNT(*) FROM tasks) || (SELECT COUNT(*) FROM outcomes) || (SELECT COUNT(*) FROM "
                "task_outcomes) || (SELECT COUNT(*) FROM knowledge_graph) || (SELECT COUNT(*) FROM entities WHERE "
                "entity_type IN ('Task', 'Outcome'))"),
            "00000");
}

// Every task time is UTC text compared byte-wise across devices: a task
// that arrives without one gets the UTC time, whatever the local zone.
TEST_F(TaskSync, AppliedTaskWithoutATimeGetsTheUtcTime) {
  // POSIX zone strings have the sign reversed: "UTC-14" is fourteen hours ahead of UTC. Local time
  // stored by mistake would be 50400 seconds off, far beyond the 60 allowed below.
  test_support::ScopedEnv zone("TZ", std::string("UTC-14"));
  // Makes the C library take up the changed TZ before any time is formatted.
  tzset();
  // Apart from the id, each member has a type or value the column does not expect, and title,
  // status and both times are absent. The task must still be stored, with defaults.
  put(Json{{"id", "task-x"}, {"version", 2.5}, {"all_day", "true"}, {"related_entities", nullptr}});
  const std::string stored = one("SELECT updated_at FROM tasks");
  // SQLite reads the stored text as UTC, so the difference is the true age of the stamp. The
  // margin leaves room for a slow run.
  EXPECT_EQ(one("SELECT abs(strftime('%s', 'now') - strftime('%s', updated_at)) < 60 FROM tasks"), "1") << stored;
  // A fractional version and a textual "true" are not converted but fall back to 0. The null list
  // is stored as the JSON text null, and created_at takes the same time as updated_at.
  EXPECT_EQ(one("SELECT title, status, version, all_day, related_entities, created_at = updated_at FROM tasks"),
            "Untitled Task|Active|0|0|null|1");
  auto listed = db::list_all_tasks_for_sync(db());
  ASSERT_TRUE(listed.ok());
  // The stored null is listed as an empty array, so a peer receives a list here.
  EXPECT_EQ((*listed)[0]["related_entities"], Json::array());
  // Applied again: created_at stays, everything else is the peer's.
  put(task("task-x", "Renamed", kS2, {{"version", -3}, {"created_at", "1999-01-01 00:00:00"}}));
  EXPECT_EQ(one("SELECT title, version, created_at = '" + stored + "' FROM tasks"), "Renamed|-3|1");
  // A missing title gets a default, but a missing id is an error: without it there is no row to
  // match or create.
  auto missing = db::apply_synced_task(db(), Json{{"title", "x"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "synced task missing id");
  tzset();
}

TEST_F(TaskSync, OutcomesAreOnlyAddedAndNeedTheirTaskHere) {
  put(task("task-x", "Mine", kS1));
  // Only the first entry can be stored. The second repeats its id, the third names a task that is
  // not here and the fourth has no id; these three are passed over without failing the merge, so
  // one bad entry does not hold back the others.
  const Json outcomes = Json::array({
      {{"id", "outcome-1"}, {"task_id", "task-x"}, {"outcome_type", "call"}, {"title", "First"}, {"date", "2025-03-01"},
       {"evidence", nullptr}},
      {{"id", "outcome-1"}, {"task_id", "task-x"}, {"title", "Changed"}},
      {{"id", "outcome-2"}, {"task_id", "task-deleted-here"}, {"title", "Orphan"}},
      {{"title", "No id"}},
  });
  db::TaskSyncStats stats;
  auto merged = db::merge_synced_outcomes(db(), outcomes, stats);
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(stats.outcomes_inserted, 1u);
  // The title is still "First", so a known id is not updated. COALESCE is needed because joining a
  // NULL makes the whole text NULL, and group_concat would then drop the row.
  EXPECT_EQ(one("SELECT group_concat(id || '=' || title || '|' || COALESCE(evidence, 'NULL')) FROM outcomes"),
            "outcome-1=First|NULL");
  auto listed = db::list_all_outcomes_for_sync(db());
  ASSERT_TRUE(listed.ok());
  // A null evidence comes back as null, while related_entities, which the peer did not send, is
  // listed as an empty array.
  EXPECT_EQ((*listed)[0]["evidence"], nullptr);
  EXPECT_EQ((*listed)[0]["related_entities"], Json::array());
}

TEST_F(TaskSync, TwoDevicesEndWithTheSameTasks) {
  // A second database file stands in for the other device; the fixture's own database is this one.
  const std::string other = vault.dir().str("other.db");
  {
    test_support::CaptureStdout quiet;
    ASSERT_TRUE(db::initialize_schema(other).ok());
  }
  put(task("task-a", "Only here", kS1));
  put(task("task-both", "Older here", kS1));
  ASSERT_TRUE(db::apply_synced_task(other, task("task-b", "Only there", kS1)).ok());
  ASSERT_TRUE(db::apply_synced_task(other, task("task-both", "Newer there", kS2)).ok());
  ASSERT_TRUE(db::record_task_tombstone(other, "task-gone", "Gone", kS1).ok());
  // The second round sends each side what it should already hold, so it shows that repeating a
  // sync is accepted and leaves the result as it was.
  for (int round = 0; round < 2; ++round) {
    // Both payloads are built before either merge, so each side gets the state the other had at
    // the start of the round, as when two devices sync at once.
    auto from_other = db::build_task_sync_payload(other);
    auto from_here = db::build_task_sync_payload(db());
    ASSERT_TRUE(from_other.ok() && from_here.ok());
    ASSERT_TRUE(db::merge_task_sync_payload(db(), "dev-b", "dev-a", *from_other, {}).ok());
    ASSERT_TRUE(db::merge_task_sync_payload(other, "dev-a", "dev-b", *from_here, {}).ok());
  }
  const auto holdings = [](const std::string& path) {
    auto conn = db_test::open(path);
    return db_test::rows(conn, "SELECT id, title, updated_at FROM tasks ORDER BY id");
  };
  EXPECT_EQ(holdings(db()), holdings(other));
  // Equality alone would also hold for two empty tables. The three are task-a, task-b and the
  // shared task-both.
  EXPECT_EQ(holdings(db()).size(), 3u);
  EXPECT_EQ(one("SELECT title FROM tasks WHERE id = 'task-both'"), "Newer there");
  // The deletion travels too, although this side never held task-gone.
  EXPECT_EQ(tombstones_here(), std::string("task-gone@") + kS1);
}

// Both computers edit one task within the same second: the clock cannot
// order the edits, so the versions themselves decide, alike on both.
TEST_F(TaskSync, SameSecondEditsOnTwoDevicesEndEqual) {
  const std::string other = vault.dir().str("other.db");
  {
    test_support::CaptureStdout quiet;
    ASSERT_TRUE(db::initialize_schema(other).ok());
  }
  put(task("task-both", "Edited on a", kS1));
  ASSERT_TRUE(db::apply_synced_task(other, task("task-both", "Edited on b", kS1)).ok());
  // Titles are gathered over both rounds, so a version taken a second time would appear as a
  // second element.
  std::vector<std::string> updated_here, updated_there;
  for (int round = 0; round < 2; ++round) {
    auto from_other = db::build_task_sync_payload(other);
    auto from_here = db::build_task_sync_payload(db());
    ASSERT_TRUE(from_other.ok() && from_here.ok());
    auto here = db::merge_task_sync_payload(db(), "dev-b", "dev-a", *from_other, {});
    auto there = db::merge_task_sync_payload(other, "dev-a", "dev-b", *from_here, {});
    ASSERT_TRUE(here.ok() && there.ok());
    for (const auto& title : here->tasks_updated) updated_here.push_back(title);
    for (const auto& title : there->tasks_updated) updated_there.push_back(title);
  }
  const std::string winner = one("SELECT title FROM tasks WHERE id = 'task-both'");
  // The content decides the winner, so the test accepts either title and only rules out a third.
  ASSERT_TRUE(winner == "Edited on a" || winner == "Edited on b") << winner;
  auto conn = db_test::open(other);
  EXPECT_EQ(db_test::rows(conn, "SELECT title FROM tasks"), (std::vector<std::string>{winner}));
  // If "Edited on a" wins, the other database lost and its list must hold that title exactly once,
  // while the list of this side stays empty. The other outcome mirrors this.
  const auto& taken_by_loser = winner == "Edited on a" ? updated_there : updated_here;
  const auto& taken_by_winner = winner == "Edited on a" ? updated_here : updated_there;
  EXPECT_TRUE(taken_by_winner.empty());
  EXPECT_EQ(taken_by_loser, std::vector<std::string>{winner}) << "taken once, then equal";
}

// An edit made on one side since the last sync replaces the other side's
// unchanged copy without a conflict file, whichever side pulls first and
// also when the other side edits again before this one pulled back; only
// edits on both sides since then keep one, once, even when one of them was
// made in the same second as the version last synced.
TEST_F(TaskSync, OneSidedEditMakesNoConflictFileAndTwoSidedMakesOne) {
  // Each edit below is dated a second after the one before, except where a shared second is the
  // point of the step.
  constexpr const char* kS3 = "2025-03-01 10:00:02";
  constexpr const char* kS4 = "2025-03-01 10:00:03";
  const std::string other = vault.dir().str("other.db");
  {
    test_support::CaptureStdout quiet;
    ASSERT_TRUE(db::initialize_schema(other).ok());
  }
  // Both databases report to the same hooks, so conflict_files_ collects the files of either side,
  // and the device after the slash tells whose version was kept.
  const auto vault_hooks = recording_vault();
  // `into` pulls from `from`, as the sync connection does.
  const auto pull = [&](const std::string& into, const std::string& into_id, const std::string& from,
                        const std::string& from_id) {
    // The payload is built for a named receiver here, unlike in the tests above, which pass only
    // the database.
    auto payload = db::build_task_sync_payload(from, into_id);
    ASSERT_TRUE(payload.ok()) << payload.error();
    auto merged = db::merge_task_sync_payload(into, from_id, into_id, *payload, vault_hooks);
    ASSERT_TRUE(merged.ok()) << merged.error();
  };
  const auto on = [&](const std::string& side, const Json& t) {
    ASSERT_TRUE(db::apply_synced_task(side, t).ok());
  };
  const auto title_on = [](const std::string& side) {
    auto conn = db_test::open(side);
    return db_test::rows(conn, "SELECT title FROM tasks");
  };
  // The expected results are the same for both orders, so neither side may depend on being the
  // first to pull.
  for (const bool here_first : {true, false}) {
    SCOPED_TRACE(here_first ? "this side pulls first" : "the other side pulls first");
    // Rows and sync records go on both sides. The second pass starts again at kS1, and a row left
    // from the first, dated 10:00:06, would beat every new edit.
    exec("DELETE FROM tasks; DELETE FROM sync_peer_tasks; DELETE FROM task_held_versions;");
    {
      auto conn = db_test::open(other);
      db_test::exec(conn, "DELETE FROM tasks; DELETE FROM sync_peer_tasks; DELETE FROM task_held_versions;");
    }
    const auto round = [&] {
      if (here_first) {
        pull(db(), "dev-a", other, "dev-b");
        pull(other, "dev-b", db(), "dev-a");
      } else {
        pull(other, "dev-b", db(), "dev-a");
        pull(db(), "dev-a", other, "dev-b");
      }
    };
    // Gives both sides the same version and a record of having synced it. The steps below count as
    // one-sided or two-sided edits relative to this point.
    put(task("task-x", "First", kS1));
    round();
    conflict_files_.clear();

    on(other, task("task-x", "Edited there", kS2));
    // When the other side pulls first, it is offered the old "First" at kS1 while holding its own
    // edit at kS2. That must not count as a conflict, and the edit arrives here only with the
    // second pull. The extra round shows that nothing is reported late.
    round();
    round();
    EXPECT_EQ(conflict_files_, std::vector<std::string>{}) << "a one-sided edit";
    EXPECT_EQ(title_on(db()), std::vector<std::string>{"Edited there"});
    EXPECT_EQ(title_on(other), std::vector<std::string>{"Edited there"});

    // This side edits, the other takes it and edits again before this side
    // pulled back: still one side at a time.
    put(task("task-x", "Edited here", kS3));
    // A single pull in one direction: the other side now holds the kS3 edit, but this side has not
    // heard back when the kS4 edit is made on top of it.
    pull(other, "dev-b", db(), "dev-a");
    on(other, task("task-x", "Edited there again", kS4));
    round();
    EXPECT_EQ(conflict_files_, std::vector<std::string>{}) << "edits taken in turn";
    EXPECT_EQ(title_on(db()), std::vector<std::string>{"Edited there again"});

    // Both edits follow the version last synced at 10:00:03. The one at :05 stands on both sides,
    // and the one at :04 is kept once under dev-a, where it was made, although two rounds run.
    put(task("task-x", "Both: here", "2025-03-01 10:00:04"));
    on(other, task("task-x", "Both: there", "2025-03-01 10:00:05"));
    round();
    round();
    EXPECT_EQ(conflict_files_, std::vector<std::string>{"Both: here/dev-a"}) << "edits on both sides keep one copy";
    EXPECT_EQ(title_on(db()), std::vector<std::string>{"Both: there"});
    EXPECT_EQ(title_on(other), std::vector<std::string>{"Both: there"});

    // An edit here within the second of the version last synced, then a
    // newer one there: that is two edits, and this side's is kept.
    conflict_files_.clear();
    // Has the same time as "Both: there", the version last synced, so the time alone cannot show
    // that the task changed. The content has to be noticed as well, or this edit would be lost
    // without a copy when the one at :06 arrives.
    put(task("task-x", "Same second here", "2025-03-01 10:00:05"));
    on(other, task("task-x", "Later there", "2025-03-01 10:00:06"));
    round();
    round();
    EXPECT_EQ(conflict_files_, std::vector<std::string>{"Same second here/dev-a"})
        << "an edit in the second of the last sync was taken as already seen";
    EXPECT_EQ(title_on(db()), std::vector<std::string>{"Later there"});
    EXPECT_EQ(title_on(other), std::vector<std::string>{"Later there"});
  }
}

TEST_F(TaskSync, HostilePayloadsAreRefusedWithNothingStored) {
  // Two valid lists without the outer braces. The cases build on it, so the task in it would be
  // stored if a payload were applied before it had been checked as a whole.
  const std::string good = R"("tasks":[{"id":"task-x","title":"T"}],"tombstones":[])";
  // Each payload is paired with a part of the message it must be refused with, so a refusal for
  // some other reason fails the test. The last is one byte over the cap, 16777216 + 1, and is
  // refused for its size even though it holds only spaces.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{" + good + "}", "lacks 'outcomes'"},
      {"{" + good + R"(,"outcomes":[],"tasks":[]})", "repeats a key"},
      {R"({"tasks":[{"id":"task-x","id":"task-y"}],"tombstones":[],"outcomes":[]})", "repeats a key"},
      {"{" + good + R"(,"outcomes":{}})", "must be an array"},
      {"{" + good + R"(,"outcomes":[]} [])", "not valid JSON"},
      {R"([[],[]])", "three lists"},
      {std::string(db::kMaxTaskSyncPayloadBytes + 1, ' '), "exceeds the 16777216-byte cap (announced 16777217 bytes)"},
  };
  for (const auto& [payload, refusal] : cases) {
    auto merged = db::merge_task_sync_payload(db(), "dev-b", "dev-a", payload, {});
    // Prints only the start, since one payload is over 16 million characters long.
    ASSERT_FALSE(merged.ok()) << payload.substr(0, 80);
    EXPECT_NE(merged.error().find(refusal), std::string::npos) << merged.error();
  }
  EXPECT_EQ(tasks_here(), "");
  // The short form, an array of exactly three lists with the tasks first, is accepted. It also
  // shows that the refusals before it did not leave the database unable to take a valid payload.
  auto merged = db::merge_task_sync_payload(db(), "dev-b", "dev-a", R"([[{"id":"task-x","title":"T"}],[],[]])", {});
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(merged->tasks_inserted, std::vector<std::string>{"T"});
}

}  // namespace
