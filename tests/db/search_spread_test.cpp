// Spread work: every task runs exactly once and has finished when the join
// returns, whether helpers join in or are busy with other callers' work.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "db/search_spread.hpp"

namespace {

TEST(SearchSpread, EveryTaskRunsOnceBeforeTheJoinReturnsAlsoUnderConcurrentCallers) {
  for (bool caller_busy : {false, true})
    for (std::size_t tasks : {0u, 1u, 2u, 7u, 64u}) {
      std::vector<std::thread> callers;
      std::atomic<int> wrong{0};
      for (int c = 0; c < 6; ++c)
        callers.emplace_back([&] {
          for (int round = 0; round < 50; ++round) {
            std::vector<std::atomic<int>> runs(tasks);
            {
              db::SpreadWork work(
                  tasks,
                  [&](std::size_t i) {
                    // Some work, so that helpers and callers overlap.
                    volatile double x = 0;
                    for (int k = 0; k < 2000; ++k) x = x + k;
                    runs[i].fetch_add(1);
                  },
                  caller_busy);
              if (round % 2) work.join();  // else joined as it goes out of scope
            }
            for (auto& r : runs)
              if (r.load() != 1) wrong.fetch_add(1);
          }
        });
      for (auto& t : callers) t.join();
      EXPECT_EQ(wrong.load(), 0) << tasks << " tasks";
    }
}

TEST(SearchSpread, AFailingTaskFailsTheCallAfterTheOthersRan) {
  std::atomic<int> ran{0};
  {
    db::SpreadWork work(
        16,
        [&](std::size_t i) {
          ran.fetch_add(1);
          if (i == 5) throw std::runtime_error("task failed");
        },
        true);
    EXPECT_THROW(work.join(), std::runtime_error);
  }
  EXPECT_EQ(ran.load(), 16);
}

}  // namespace
