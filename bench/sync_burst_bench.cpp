// Two whole installations with device sync on, in network namespaces of
// their own (root only): N notes copied into a's vault at once, then deleted
// at once, for several rounds. Prints per round how many notes and how many
// deletions reached b, how long each took against b's own indexing of as
// many notes written on b (ratio first; each moment b's index first held all
// the notes, sampled every 20 ms), the "database is locked" lines of
// both services and what get_sync_status said on both; at the end, how many
// rounds left both computers equal.
//   sync_burst_bench [notes=1000] [rounds=5] [limit seconds per phase=300]
// With SYNC_BURST_LOGS=<prefix>, both services' whole output is kept in
// <prefix>-a.log and <prefix>-b.log after each round.
// Needs the program and the relay built beside it.
#include <algorithm>
#include <cstdlib>

#include "../tests/netns/sync_burst.hpp"

namespace {

int g_notes = 1000, g_rounds = 5, g_limit = 300;

TEST(SyncBurstBench, Rounds) {
  sync_burst::BurstLab lab;
  if (!lab.unavailable().empty()) GTEST_SKIP() << "needs network namespaces: " << lab.unavailable();
  ASSERT_NO_FATAL_FAILURE(lab.set_up());
  int equal = 0;
  std::vector<std::string> took;
  for (int round = 1; round <= g_rounds; ++round) {
    // b's own indexing of as many notes written on b: the floor for the
    // same notes arriving from a.
    const double own = lab.own_indexing_seconds(round, g_notes, std::chrono::seconds(g_limit));
    const auto figures = lab.run_round(round, g_notes, std::chrono::seconds(g_limit));
    sync_burst::print_round(figures);
    if (figures.equal()) ++equal;
    // Arrival and deletion are the moments b's index first held all of the
    // round's notes, then none (sampled every 20 ms); the floor of each
    // phase is the moment a's own manifest held the whole change: b cannot
    // learn it sooner.
    const double arrive = figures.arrive_index_exact, gone = figures.delete_index_exact;
    char line[360];
    std::snprintf(line, sizeof line,
                  "  round %d: arrival %.2fx b's own indexing of the same notes (%.2f s against %.2f s); "
                  "arrival %.2fx its floor (%.2f s against %.1f s), deletion %.2fx (%.2f s against %.1f s)\n",
                  round, own > 0 && arrive > 0 ? arrive / own : -1.0, arrive, own,
                  arrive / std::max(figures.arrive_a_manifest, 0.1), arrive, figures.arrive_a_manifest,
                  gone / std::max(figures.delete_a_manifest, 0.1), gone, figures.delete_a_manifest);
    took.push_back(line);
    if (!figures.arrived_all || !figures.deleted_all) std::printf("%s", lab.logs().c_str());
    // SYNC_BURST_LOGS=<prefix>: both services' whole console output kept in
    // <prefix>-a.log and <prefix>-b.log, to see where a round's time went.
    if (const char* prefix = std::getenv("SYNC_BURST_LOGS")) lab.save_full_logs(prefix);
  }
  std::printf("%d of %d rounds of %d notes ended with both computers equal; time for b to hold all, then none, "
              "against the time a's own manifest took:\n",
              equal, g_rounds, g_notes);
  for (const auto& line : took) std::printf("%s", line.c_str());
  EXPECT_EQ(equal, g_rounds);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1) g_notes = std::atoi(argv[1]);
  if (argc > 2) g_rounds = std::atoi(argv[2]);
  if (argc > 3) g_limit = std::atoi(argv[3]);
  return RUN_ALL_TESTS();
}
