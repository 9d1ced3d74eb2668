#include "common/owned_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;

// A joined thread can still be listed for a moment while the kernel ends
// it; a thread left running stays listed.
void expect_thread_count(std::size_t expected) {
  EXPECT_EQ(test_support::thread_count_reaching(expected, std::chrono::seconds(2)), expected);
}

TEST(OwnedThreads, StopAsksEveryThreadToStopAndJoinsThemAll) {
  const std::size_t before = test_support::settled_thread_count();
  common::OwnedThreads threads;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 4; ++i) {
    threads.start([&](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, stop, [] { return false; });
      ++stopped;
    });
  }
  EXPECT_EQ(threads.running(), 4u);
  expect_thread_count(before + 4);
  threads.stop();
  EXPECT_EQ(stopped.load(), 4);
  EXPECT_EQ(threads.running(), 0u);
  expect_thread_count(before);
}

TEST(OwnedThreads, ThreadsThatEndedOnTheirOwnAreJoinedByTheNextStart) {
  common::OwnedThreads threads;
  for (int i = 0; i < 50; ++i) {
    std::promise<void> ran;
    auto done = ran.get_future();
    threads.start([&ran] { ran.set_value(); });
    done.wait();
    // The ones before have ended, the last one or two perhaps not yet
    // marked so: ended threads do not pile up.
    EXPECT_LE(threads.running(), 3u);
  }
}

TEST(OwnedThreads, DestructorJoinsAndAStopFromOneOfItsThreadsDoesNotWaitForItself) {
  const std::size_t before = test_support::settled_thread_count();
  std::atomic<bool> second_stopped{false};
  {
    common::OwnedThreads threads;
    std::promise<void> asked;
    auto stop_done = asked.get_future();
    threads.start([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      second_stopped = true;
    });
    threads.start([&] {
      threads.stop();  // joins the other one, not itself
      asked.set_value();
    });
    ASSERT_EQ(stop_done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(second_stopped.load());
  }
  expect_thread_count(before);
}

// A thread whose work hangs (it heeds no stop) holds stop_within no longer
// than its limit; the ones that heed it are joined, the hung one is kept and
// joined by a later stop once it has let go.
TEST(OwnedThreads, StopWithinJoinsTheThreadsThatEndAndKeepsAHungOneForALaterStop) {
  const std::size_t before = test_support::settled_thread_count();
  common::OwnedThreads threads;
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  std::promise<void> hanging;
  threads.start([released, &hanging] {
    hanging.set_value();
    released.wait();
  });
  hanging.get_future().wait();
  for (int i = 0; i < 3; ++i) {
    threads.start([](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    });
  }
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(threads.stop_within(300ms), 1u);
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(threads.running(), 1u);
  expect_thread_count(before + 1);
  let_go.set_value();
  EXPECT_EQ(threads.stop_within(10s), 0u);
  expect_thread_count(before);
}

// Threads that all heed the stop end it as soon as the last has left, not
// at the limit.
TEST(OwnedThreads, StopWithinReturnsOnceTheLastThreadHasEnded) {
  common::OwnedThreads threads;
  for (int i = 0; i < 3; ++i) {
    threads.start([](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    });
  }
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(threads.stop_within(60s), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ(threads.running(), 0u);
}

}  // namespace
