/*
 * Checks how a task pool stops: what becomes of running, waiting, hung and late tasks, and that no
 * thread is left behind. Each stop test takes the process's thread count before the pool exists
 * and compares against it afterwards, so the baseline has to come first. Tasks are held on futures
 * that the test releases itself, which fixes which of them run and which wait.
 */
#include "common/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;

// Posts `body` and waits until it has begun.
template <class F>
void post_and_wait_begun(common::TaskPool& pool, F body) {
  // Shared with the task, so the promise outlives this call even when the wait below times out and
  // returns first.
  auto begun = std::make_shared<std::promise<void>>();
  auto started = begun->get_future();
  boost::asio::post(pool.executor(), [begun, body = std::move(body)]() mutable {
    begun->set_value();
    body();
  });
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
}

TEST(TaskPool, StopJoinsEveryThreadAndDropsTheWorkThatWaits) {
  const std::size_t before = test_support::settled_thread_count();
  common::TaskPool pool("test-pool", 3);
  EXPECT_EQ(test_support::thread_count_reaching(before + 3), before + 3);
  std::promise<void> go;
  auto gate = go.get_future().share();
  std::atomic<int> ran{0};
  // Three tasks hold every thread, so the fourth waits.
  for (int index = 0; index < 3; ++index) post_and_wait_begun(pool, [gate, &ran] { gate.wait(); ++ran; });
  boost::asio::post(pool.executor(), [&ran] { ran += 100; });
  // stop_within blocks this thread, so another one must open the gate, and only after a pause:
  // opened before the stop, a freed thread could take up the fourth task and make the count 103.
  std::thread release([&go] {
    std::this_thread::sleep_for(50ms);
    go.set_value();
  });
  EXPECT_EQ(pool.stop_within(10s), 0u);
  release.join();
  EXPECT_EQ(ran.load(), 3);  // the running ones finished, the waiting one never ran
  EXPECT_TRUE(pool.stopped());
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_EQ(test_support::thread_count_reaching(before), before);
  // A post to a stopped pool is accepted but never run; the sleep gives a wrongly run task time to
  // show.
  boost::asio::post(pool.executor(), [&ran] { ran += 1000; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran.load(), 3);
}

TEST(TaskPool, AHungTaskHoldsTheStopNoLongerThanItsBoundAndALaterStopJoinsIt) {
  const std::size_t before = test_support::settled_thread_count();
  {
    common::TaskPool pool("test-pool", 2);
    std::promise<void> let_go;
    auto held = let_go.get_future().share();
    post_and_wait_begun(pool, [held] { held.wait(); });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(pool.stop_within(200ms), 1u);  // the idle thread is joined, the hung one kept
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 5s);  // bounded; generous for a loaded machine
    EXPECT_EQ(pool.threads(), 1u);
    // Only now can the hung task return, so the second stop finds its thread joinable and the
    // count falls from 1 to 0.
    let_go.set_value();
    EXPECT_EQ(pool.stop_within(10s), 0u);
    EXPECT_EQ(pool.threads(), 0u);
  }
  EXPECT_EQ(test_support::thread_count_reaching(before), before);
}

// With a single thread, the answer arrives only if the pool still serves tasks after the
// exception.
TEST(TaskPool, ATaskThatThrowsLosesOnlyItself) {
  common::TaskPool pool("test-pool", 1);
  boost::asio::post(pool.executor(), [] { throw std::runtime_error("a task fails"); });
  std::promise<int> answer;
  boost::asio::post(pool.executor(), [&answer] { answer.set_value(7); });
  auto got = answer.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), 7);
}

TEST(ProcessTaskPool, AStopBeforeAnyUseMakesNothingAndALaterUseRunsNothing) {
  const std::size_t before = test_support::settled_thread_count();
  common::ProcessTaskPool lazy("test-lazy", [] { return std::size_t{2}; });
  EXPECT_EQ(lazy.stop_within(1s), 0u);
  EXPECT_EQ(test_support::thread_count_reaching(before), before);
  EXPECT_TRUE(lazy.get().stopped());
  lazy.get().stop_within(1s);
  EXPECT_EQ(test_support::thread_count_reaching(before), before);
}

}  // namespace
