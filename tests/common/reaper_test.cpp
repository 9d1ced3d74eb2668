// Children started and not waited for (an agent's tool reopened, a program
// opened for the user) are reaped on a thread of the reaper's own, which its
// stop joins; real child processes.
#include "common/reaper.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "test_support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

pid_t start_child(const char* script) {
  const char* argv[] = {"/bin/sh", "-c", script, nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  return pid;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A zombie keeps its /proc entry until it is reaped.
bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(Reaper, AChildThatEndedIsReapedAndTheThreadEndsAndIsJoined) {
  const std::size_t before = test_support::settled_thread_count();
  const pid_t child = start_child("exit 0");
  ASSERT_GT(child, 0);
  common::reap_when_done(child);
  EXPECT_TRUE(eventually([&] { return gone(child); })) << "the ended child was left a zombie";
  // With none left to look at, the thread ends on its own.
  EXPECT_TRUE(eventually([&] { return test_support::threads_of_this_process() == before; }));
  common::stop_reaping();
  EXPECT_EQ(test_support::thread_count_reaching(before), before);
}

// A child that goes on running holds neither the stop nor the child: the
// stop joins the thread at once and leaves the child to run.
TEST(Reaper, AChildThatNeverEndsHoldsNotTheStop) {
  const std::size_t before = test_support::settled_thread_count();
  const pid_t child = start_child("exec sleep 60");
  ASSERT_GT(child, 0);
  common::reap_when_done(child);
  EXPECT_EQ(test_support::thread_count_reaching(before + 1), before + 1);
  const auto asked = std::chrono::steady_clock::now();
  common::stop_reaping();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_EQ(test_support::thread_count_reaching(before), before);
  EXPECT_FALSE(gone(child)) << "the stop ended the child";
  ::kill(child, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace
