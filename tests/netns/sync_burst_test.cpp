// A burst of notes copied into one installation's vault at once, then
// deleted at once, with device sync on between two installations: the other
// computer ends up with every note (as written, in its index), then with
// none, and neither side says it is in step while a change is unrecorded.
// A smaller burst than bench/sync_burst_bench's, one round.
#include "sync_burst.hpp"

namespace {

TEST(SyncBurst, ABurstOfNotesAndTheirDeletionLeaveBothComputersEqual) {
  sync_burst::BurstLab lab;
  if (!lab.unavailable().empty()) GTEST_SKIP() << "the burst test needs network namespaces: " << lab.unavailable();
  ASSERT_NO_FATAL_FAILURE(lab.set_up());
  const auto figures = lab.run_round(1, 150, std::chrono::seconds(90));
  sync_burst::print_round(figures);
  EXPECT_TRUE(figures.arrived_all) << lab.logs();
  EXPECT_TRUE(figures.deleted_all) << lab.logs();
  for (const auto* side : {&figures.a, &figures.b}) {
    EXPECT_EQ(side->unrecorded_changes, 0);
    EXPECT_EQ(side->locked_lines, 0u);
  }
}

}  // namespace
