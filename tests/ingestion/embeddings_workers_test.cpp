// The helper threads of the encoder: every task runs once, a failing task
// reaches the caller, a lone call gets the idle cores and calls that hold
// every core, or that run alone, get no helpers.
#include "ingestion/embeddings/workers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using embeddings::Workers;

TEST(Workers, RunsEveryTaskExactlyOnceFromManyCallersAtOnce) {
  Workers workers(4);
  std::vector<std::thread> callers;
  std::vector<std::vector<std::atomic<int>>> counts(6);
  for (auto& c : counts) c = std::vector<std::atomic<int>>(997);
  for (std::size_t t = 0; t < counts.size(); ++t)
    callers.emplace_back([&, t] {
      Workers::Caller caller(workers);
      for (int round = 0; round < 20; ++round)
        workers.run(counts[t].size(), [&](std::size_t task) { counts[t][task].fetch_add(1); });
    });
  for (auto& c : callers) c.join();
  for (const auto& c : counts)
    for (const auto& n : c) ASSERT_EQ(n.load(), 20);
}

TEST(Workers, AFailingTaskReachesTheCallerAndLaterCallsStillWork) {
  Workers workers(4);
  Workers::Caller caller(workers);
  EXPECT_THROW(workers.run(1000,
                           [](std::size_t task) {
                             if (task == 500) throw std::runtime_error("task failed");
                           }),
               std::runtime_error);
  std::atomic<int> ran{0};
  workers.run(100, [&](std::size_t) { ran.fetch_add(1); });
  EXPECT_EQ(ran.load(), 100);
}

// Task 0 waits until another thread has started a task. Without a helper
// the caller would run the tasks one after the other and wait for nothing;
// the wait is bounded so a fault shows as a failure, not a hang.
bool another_thread_joined(Workers& workers) {
  std::mutex m;
  std::condition_variable cv;
  std::set<std::thread::id> ids;
  bool joined = false;
  workers.run(64, [&](std::size_t task) {
    std::unique_lock lock(m);
    ids.insert(std::this_thread::get_id());
    if (ids.size() > 1) {
      joined = true;
      cv.notify_all();
    }
    if (task == 0) cv.wait_for(lock, std::chrono::seconds(20), [&] { return joined; });
  });
  return joined;
}

TEST(Workers, ALoneCallSharesItsWorkWithIdleCores) {
  Workers workers(3);
  Workers::Caller caller(workers);
  EXPECT_TRUE(another_thread_joined(workers));
}

TEST(Workers, CallsHoldingEveryCoreLimitedToOneThreadOrAloneGetNoHelpers) {
  Workers workers(3);
  auto threads_used = [&] {
    std::mutex m;
    std::set<std::thread::id> ids;
    workers.run(200, [&](std::size_t) {
      std::lock_guard lock(m);
      ids.insert(std::this_thread::get_id());
      std::this_thread::yield();
    });
    return ids.size();
  };
  {
    Workers::Caller a(workers), b(workers), c(workers);
    EXPECT_EQ(threads_used(), 1u);
  }
  workers.set_thread_limit(1);
  Workers::Caller caller(workers);
  EXPECT_EQ(threads_used(), 1u);
  workers.set_thread_limit(3);
  {
    Workers::Alone alone;
    EXPECT_EQ(threads_used(), 1u);
  }
  workers.set_thread_limit(3);
  EXPECT_TRUE(another_thread_joined(workers));
}

}  // namespace
