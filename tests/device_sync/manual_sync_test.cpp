// The sync the user asks for with one paired device, against a peer that
// serves everything: the combined result with every phase's members in
// order, and one run record per phase.
#include <gtest/gtest.h>

#include "db/facts/propose.hpp"
#include "db/tasks/task_writes.hpp"
#include "device_sync/sync_with_paired_device.hpp"
#include "running_sync_fixture.hpp"

namespace {

using common::Json;
using ManualSync = running_sync_test::RunningSync;

// Keys come back in iteration order, so comparing the result checks order as well as presence. The
// lists compared below are not alphabetical, so they match only if Json iterates in insertion
// order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// The records members used to be read from a destroyed temporary.
TEST_F(ManualSync, EveryPhaseAddsItsMembersAndItsRunRecord) {
  auto peer = start_with_peer(true);
  ASSERT_TRUE(peer);
  // This task and the fact below exist in the peer's database before the sync starts. They are
  // what the counts of 1 further down refer to.
  ASSERT_TRUE(db::create_task(peer->db, "Renew the passport", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt,
                              std::nullopt)
                  .ok());
  const Json fact = {{"domain", "career"}, {"kind", "role"}, {"statement", "Works at Acme"},
                     {"sources", {{{"file", "cv.pdf"}}}}};
  ASSERT_TRUE(db::facts::propose_fact(peer->db, fact, "agent", std::nullopt).ok());

  test_support::CaptureStdout quiet;
  auto result = device_sync::sync_with_paired_device(db, peer->id());
  quiet.finish();
  ASSERT_TRUE(result.ok()) << result.error();
  const std::vector<std::string> expected = {
      "downloaded", "deleted", "unchanged", "conflicts", "conflict_backups", "failed", "skipped_too_large",
      "size_limit", "tasks_inserted", "tasks_updated", "tasks_deleted", "task_conflicts", "task_conflict_backups",
      "outcomes_inserted", "facts_inserted", "facts_updated", "facts_deleted", "facts_status_changed",
      "fact_conflicts", "disputes_created", "postings_inserted", "postings_updated", "postings_deleted",
      "posting_conflicts", "provenance_updated", "conflict_details"};
  const auto keys = keys_of(*result);
  // This must stop the test on a short result, because the next line steps expected.size() keys
  // forward from the start. Just that prefix of 26 keys is compared, so further members may follow
  // conflict_details.
  ASSERT_GE(keys.size(), expected.size()) << result->dump();
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + expected.size()), expected);
  EXPECT_EQ((*result)["tasks_inserted"], 1);
  EXPECT_EQ((*result)["facts_inserted"], 1);

  // Held by value, so the checks below do not depend on how long the object returned by runs()
  // lives.
  const Json device = runs()[peer->id()];
  EXPECT_EQ(keys_of(device), (std::vector<std::string>{"documents", "tasks", "records"}));
  EXPECT_EQ(device["documents"]["ok"], true);
  EXPECT_EQ(device["tasks"]["inserted"], 1);
  EXPECT_EQ(device["records"]["facts_changed"], 1);
  // A sync the user asks for must not emit this event.
  EXPECT_TRUE(events.named("mcp-agent-log").empty());
}

}  // namespace
