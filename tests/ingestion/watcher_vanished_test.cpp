// The queue of vanished paths: a full queue refuses at once, leaving the
// path with whoever offered it, and every path taken or offered again is
// purged and told done.
#include <gtest/gtest.h>

#include <atomic>

#include "db/connection_pool.hpp"
#include "db/file_cache.hpp"
#include "ingestion/watcher/vanished_paths.hpp"
#include "watcher_test_util.hpp"

namespace {

using watcher_test::eventually;
using watcher_test::VaultEnv;

TEST(VanishedPaths, AFullQueueRefusesWithoutWaitingAndLosesNothing) {
  VaultEnv env;
  ingestion::set_vanished_queue_room(1);
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    paths.push_back(env.vault_dir + "/gone" + std::to_string(i) + ".md");  // recorded, never on disk
    ASSERT_TRUE(db::update_file_cache(env.db, paths.back(), "t", 1).ok());
  }
  auto done = std::make_shared<std::atomic<int>>(0);
  std::vector<ingestion::VanishedPath> refused;
  {
    // While the purges wait for the write turn, the thread takes at most
    // one group, so the queue of room 1 fills by the third offer.
    db::WriteGateTurn turn(db::write_gate_for(env.db));
    for (const auto& path : paths) {
      ingestion::VanishedPath vanished{path, env.db, [done] { ++*done; }};
      if (ingestion::offer_vanished_path(vanished)) continue;
      EXPECT_EQ(vanished.path, path) << "a refused path was taken from its caller";
      ASSERT_TRUE(vanished.done);
      refused.push_back(std::move(vanished));
    }
  }
  EXPECT_FALSE(refused.empty());
  for (auto& vanished : refused) ASSERT_TRUE(eventually([&] { return ingestion::offer_vanished_path(vanished); }));
  ASSERT_TRUE(eventually([&] { return done->load() == 3; })) << done->load();
  auto conn = db::crypto::open_encrypted(env.db);
  ASSERT_TRUE(conn.ok());
  auto left = conn->prepare("SELECT COUNT(*) FROM file_cache");
  ASSERT_TRUE(left.ok());
  ASSERT_TRUE(left->step().value_or(false));
  EXPECT_EQ(left->as_text(0).value_or(""), "0");
  ingestion::set_vanished_queue_room();
  ingestion::end_vanished_thread();
}

}  // namespace
