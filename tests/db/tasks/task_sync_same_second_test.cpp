// Edits of one task made in the same second on two of three computers: the
// clock cannot order them, so the versions alone must, the same way on
// every computer whatever order the pulls come in; the losing version is
// kept once, as a conflict file on the computer that made it, named with
// its id.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <sstream>

#include "db/schema.hpp"
#include "db/tasks/task_sync_merge.hpp"
#include "db/tasks/task_sync_store.hpp"
#include "db/tasks/task_versions.hpp"
#include "../db_test_util.hpp"
#include "test_support.hpp"

namespace {

using common::Json;

constexpr const char* kBefore = "2025-03-01 10:00:00";
constexpr const char* kSameSecond = "2025-03-01 10:00:07";

struct Computer {
  std::string id, db;
  std::vector<std::string> conflict_files;  // "title/device id"
};

Json version(const std::string& title, const char* at) {
  return {{"id", "task-shared"}, {"title", title}, {"updated_at", at}};
}

class SameSecondEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::array<std::string, 3> ids = {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')};
    for (std::size_t idx = 0; idx < 3; ++idx) {
      computers[idx].id = ids[idx];
      computers[idx].db = vault.dir().str("computer-" + std::to_string(idx) + ".db");
      test_support::CaptureStdout quiet;
      ASSERT_TRUE(db::initialize_schema(computers[idx].db).ok());
    }
  }
  // `into` pulls from `from`, as the sync connection does: the payload
  // served to it, merged with the vault's conflict-file hook.
  // With `without_history`, the payload is what a device that keeps no
  // history of versions serves.
  void pull(Computer& into, const Computer& from, bool without_history = false) {
    auto payload = db::build_task_sync_payload(from.db, into.id);
    ASSERT_TRUE(payload.ok()) << payload.error();
    if (without_history) {
      Json parsed = Json::parse(*payload);
      parsed.erase("line");
      payload = common::Result<std::string, std::string>(parsed.dump());
    }
    db::TaskSyncVault vault_hooks;
    vault_hooks.write_conflict_file = [&into](const Json& t, const std::string& device) {
      into.conflict_files.push_back(t.value("title", "?") + "/" + device);
      return common::Result<std::string, std::string>("/conflicts/" + std::to_string(into.conflict_files.size()));
    };
    test_support::CaptureStdout quiet;
    auto merged = db::merge_task_sync_payload(into.db, from.id, into.id, *payload, vault_hooks);
    ASSERT_TRUE(merged.ok()) << merged.error();
  }
  static std::string title_on(const Computer& c) {
    auto conn = db_test::open(c.db);
    const auto rows = db_test::rows(conn, "SELECT title FROM tasks WHERE id = 'task-shared'");
    return rows.empty() ? "(none)" : rows.front();
  }
  void reset() {
    for (auto& c : computers) {
      auto conn = db_test::open(c.db);
      db_test::exec(conn, "DELETE FROM tasks; DELETE FROM sync_peer_tasks; DELETE FROM sync_task_authors; DELETE FROM task_held_versions;");
      c.conflict_files.clear();
    }
  }

  test_support::TempVault vault;
  std::array<Computer, 3> computers;
};

TEST_F(SameSecondEdits, ThreeComputersAgreeOnOneWinnerInEveryPullOrderAndTheLoserKeepsOneConflictFile) {
  // Every order in which the three computers take turns, each pulling from
  // the other two in either order; two rounds settle any of them.
  std::array<int, 3> turn = {0, 1, 2};
  std::set<std::string> winners;
  int orders = 0;
  do {
    for (const bool lower_first : {true, false}) {
      SCOPED_TRACE("turns " + std::to_string(turn[0]) + std::to_string(turn[1]) + std::to_string(turn[2]) +
                   (lower_first ? ", lower peer first" : ", higher peer first"));
      ++orders;
      reset();
      // All three hold the task, synced with each other; then 1 and 2 edit
      // it in the same second.
      ASSERT_TRUE(db::apply_synced_task(computers[0].db, version("Original", kBefore)).ok());
      for (int into = 0; into < 3; ++into)
        for (int from = 0; from < 3; ++from)
          if (into != from) {
            ASSERT_NO_FATAL_FAILURE(pull(computers[into], computers[from]));
          }
      for (int into = 0; into < 3; ++into)
        for (int from = 0; from < 3; ++from)
          if (into != from) {
            ASSERT_NO_FATAL_FAILURE(pull(computers[into], computers[from]));
          }
      for (auto& c : computers) {
        ASSERT_EQ(title_on(c), "Original");
        ASSERT_EQ(c.conflict_files, std::vector<std::string>{});
      }
      ASSERT_TRUE(db::apply_synced_task(computers[1].db, version("Edited on 1", kSameSecond)).ok());
      ASSERT_TRUE(db::apply_synced_task(computers[2].db, version("Edited on 2", kSameSecond)).ok());
      for (int round = 0; round < 2; ++round)
        for (const int who : turn) {
          std::vector<int> peers;
          for (int other = 0; other < 3; ++other)
            if (other != who) peers.push_back(other);
          if (!lower_first) std::reverse(peers.begin(), peers.end());
          for (const int peer : peers) ASSERT_NO_FATAL_FAILURE(pull(computers[who], computers[peer]));
        }
      const std::string final_title = title_on(computers[0]);
      EXPECT_EQ(title_on(computers[1]), final_title);
      EXPECT_EQ(title_on(computers[2]), final_title);
      ASSERT_TRUE(final_title == "Edited on 1" || final_title == "Edited on 2") << final_title;
      winners.insert(final_title);
      const int loser = final_title == "Edited on 1" ? 2 : 1;
      for (int idx = 0; idx < 3; ++idx) {
        const std::vector<std::string> expected =
            idx == loser ? std::vector<std::string>{"Edited on " + std::to_string(loser) + "/" + computers[loser].id}
                         : std::vector<std::string>{};
        EXPECT_EQ(computers[idx].conflict_files, expected) << "computer " << idx;
      }
    }
  } while (std::next_permutation(turn.begin(), turn.end()));
  EXPECT_EQ(orders, 12);
  EXPECT_EQ(winners.size(), 1u) << "the winner depended on the order of the pulls";
}

// Two computers, in both pull orders: the same winner and one conflict
// file, on the side that lost.
TEST_F(SameSecondEdits, TwoComputersAgreeWhicheverPullsFirst) {
  std::set<std::string> winners;
  for (const bool first_pulls_first : {true, false}) {
    SCOPED_TRACE(first_pulls_first ? "0 pulls first" : "1 pulls first");
    reset();
    ASSERT_TRUE(db::apply_synced_task(computers[0].db, version("Original", kBefore)).ok());
    pull(computers[1], computers[0]);
    pull(computers[0], computers[1]);
    ASSERT_TRUE(db::apply_synced_task(computers[0].db, version("Edited on 0", kSameSecond)).ok());
    ASSERT_TRUE(db::apply_synced_task(computers[1].db, version("Edited on 1", kSameSecond)).ok());
    for (int round = 0; round < 2; ++round) {
      if (first_pulls_first) {
        pull(computers[0], computers[1]);
        pull(computers[1], computers[0]);
      } else {
        pull(computers[1], computers[0]);
        pull(computers[0], computers[1]);
      }
    }
    const std::string final_title = title_on(computers[0]);
    EXPECT_EQ(title_on(computers[1]), final_title);
    winners.insert(final_title);
    const int loser = final_title == "Edited on 0" ? 1 : 0;
    EXPECT_EQ(computers[loser].conflict_files,
              std::vector<std::string>{"Edited on " + std::to_string(loser) + "/" + computers[loser].id});
    EXPECT_EQ(computers[1 - loser].conflict_files, std::vector<std::string>{});
  }
  EXPECT_EQ(winners.size(), 1u);
}

// Which version stands after a script of edits and pulls among three
// computers, and which conflict files each keeps. Steps: "N=Title@seconds"
// is an edit on computer N at 10:00:<seconds>; "N<M" is N pulling from M;
// "N<<M" is the same from an M that keeps no history of versions.
TEST_F(SameSecondEdits, VersionsHeldBeforeStandBehindAndOnlyVersionsMadeApartConflict) {
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    std::array<std::string, 3> titles;
    std::array<std::vector<std::string>, 3> conflict_files;  // "title/maker's first letter"
  };
  const std::vector<Case> cases = {
      {"a version held before, served back by a computer that has not caught up",
       {"0=Original@00", "1<0", "2<0", "1=Round one@05", "0<1", "2<1", "1=Round two@09", "1<0", "2<1", "1<2", "0<2"},
       {"Round two", "Round two", "Round two"},
       {}},
      {"the same, the old version served by a computer that keeps no history",
       {"0=Original@00", "1<0", "1=Round one@05", "0<1", "1=Round two@09", "1<<0", "0<1"},
       {"Round two", "Round two", "(none)"},
       {}},
      {"made apart, the later stands: the earlier side pulls first",
       {"0=Original@00", "1<0", "0=Earlier@06", "1=Later@07", "0<1", "1<0", "0<1"},
       {"Later", "Later", "(none)"},
       {std::vector<std::string>{"Earlier/a"}}},
      {"made apart, the later stands: the later side pulls first",
       {"0=Original@00", "1<0", "0=Earlier@06", "1=Later@07", "1<0", "0<1", "1<0"},
       {"Later", "Later", "(none)"},
       {std::vector<std::string>{"Earlier/a"}}},
      {"equal versions made on both",
       {"0=Original@00", "1<0", "0=Same@06", "1=Same@06", "0<1", "1<0"},
       {"Same", "Same", "(none)"},
       {}},
      {"the same text made on both in different seconds",
       {"0=Original@00", "1<0", "0=Same@06", "1=Same@07", "0<1", "1<0"},
       {"Same", "Same", "(none)"},
       {}},
      {"made from the other's version on a clock that is behind",
       {"0=Original@00", "1<0", "0=Ahead@08", "1<0", "1=On top@03", "0<1", "1<0"},
       {"On top", "On top", "(none)"},
       {}},
      {"three-way: the third takes the loser first, then the winner",
       {"0=Original@00", "1<0", "2<0", "1=Loser@06", "2=Winner@07", "0<1", "0<2", "1<0", "2<0", "1<2", "2<1", "0<1"},
       {"Winner", "Winner", "Winner"},
       {std::vector<std::string>{}, std::vector<std::string>{"Loser/b"}, std::vector<std::string>{}}},
      {"three-way: the loser hears the winner only through the third",
       {"0=Original@00", "1<0", "2<0", "1=Loser@06", "2=Winner@07", "0<2", "1<0", "0<1", "2<1", "2<0", "1<2"},
       {"Winner", "Winner", "Winner"},
       {std::vector<std::string>{}, std::vector<std::string>{"Loser/b"}, std::vector<std::string>{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    for (const std::string& step : c.steps) {
      SCOPED_TRACE(step);
      const int who = step[0] - '0';
      if (step[1] == '=') {
        const auto at = step.find('@');
        const std::string time = "2025-03-01 10:00:" + step.substr(at + 1);
        ASSERT_TRUE(db::apply_synced_task(computers[who].db, version(step.substr(2, at - 2), time.c_str())).ok());
      } else {
        const bool old_peer = step[2] == '<';
        ASSERT_NO_FATAL_FAILURE(pull(computers[who], computers[step.back() - '0'], old_peer));
      }
    }
    for (int idx = 0; idx < 3; ++idx) {
      EXPECT_EQ(title_on(computers[idx]), c.titles[idx]) << "computer " << idx;
      std::vector<std::string> kept;
      for (const std::string& file : computers[idx].conflict_files) kept.push_back(file.substr(0, file.find('/') + 2));
      EXPECT_EQ(kept, c.conflict_files[idx]) << "computer " << idx;
    }
  }
}

// The history of a task is bounded: a task edited many times keeps its
// newest versions, the current one among them, and a deleted task none.
TEST_F(SameSecondEdits, TheHistoryOfATaskKeepsItsNewestVersionsUpToItsBound) {
  Computer& c = computers[0];
  const int edits = static_cast<int>(db::kHeldTaskVersions) + 8;
  for (int i = 0; i < edits; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2025-03-01 10:%02d:00", i);
    ASSERT_TRUE(db::apply_synced_task(c.db, version("Edit " + std::to_string(i), at)).ok());
  }
  auto held = db::list_held_task_versions(c.db);
  ASSERT_TRUE(held.ok());
  const db::HeldVersions& versions = held->at("task-shared");
  EXPECT_EQ(versions.held.size(), db::kHeldTaskVersions);
  EXPECT_EQ(versions.line.size(), db::kHeldTaskVersions - 1) << "every earlier edit is in the line";
  auto conn = db_test::open(c.db);
  const auto current = db_test::rows(conn, "SELECT content_digest FROM task_held_versions ORDER BY held_order DESC "
                                           "LIMIT 1");
  auto payload = db::build_task_sync_payload(c.db);
  ASSERT_TRUE(payload.ok());
  const Json served = Json::parse(*payload);
  EXPECT_EQ(db::held_digest(served["tasks"][0]), current.front()) << "the newest is the version held now";
  EXPECT_EQ(served["line"]["task-shared"].size(), db::kHeldTaskVersions - 1);
  db_test::exec(conn, "INSERT INTO task_tombstones (task_id, title, deleted_at) VALUES ('x', 'x', '2025-01-01')");
  ASSERT_TRUE(db::delete_task_for_incoming_tombstone(c.db, "task-shared").ok());
  EXPECT_EQ(db_test::rows(conn, "SELECT COUNT(*) FROM task_held_versions"), std::vector<std::string>{"0"});
}

}  // namespace
