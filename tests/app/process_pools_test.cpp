// The three pools the process keeps for its whole life: each one's stop
// leaves no thread of it running, and a task of it that hangs holds the
// stop no longer than its bound. A stopped pool stays stopped for the rest
// of its process, so each case runs in a child process of its own (forked
// before the pool is made), and the other tests of this program keep theirs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "app/async_runtime.hpp"
#include "app/updates_runtime.hpp"
#include "desktop/bridge.hpp"
#include "desktop/commands/frame.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;

// One pool as the checks see it: executor gives the place to post work, and stop_within stops the
// pool within a time bound and returns how many of its threads are left.
struct ProcessPool {
  std::function<boost::asio::any_io_executor()> executor;
  std::function<std::size_t(std::chrono::milliseconds)> stop_within;
};

// Static, so the reference put into a CallEnv stays valid until the process ends.
const desktop::Host& no_host() {
  static const desktop::Host host{};  // no blocking pool of its own: the module's is used
  return host;
}

ProcessPool pool_named(std::string_view name) {
  if (name == "shared runtime") return {app::shared_runtime, app::stop_shared_runtime};
  if (name == "updates") return {updates::blocking_executor, updates::stop_blocking_executor};
  // "window commands" ends up here, as does any name not matched above. The pool is asked for when
  // executor is called, not while this struct is built.
  return {[] { return desktop::commands::blocking_pool(desktop::CallEnv{"test", no_host(), {}}); },
          desktop::commands::stop_blocking_pool};
}

// Runs `check` in a child process: what it found wrong, or "" (also
// when the child ended some other way, which is said then).
std::string in_child(const std::function<std::string()>& check) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return "no pipe";
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return "no child";
  if (child == 0) {
    ::close(pipe_ends[0]);
    const std::string failure = check();
    // The child leaves by _exit, so the exit handlers and static destructors it copied from the
    // test program do not run in it.
    if (!failure.empty()) (void)!::write(pipe_ends[1], failure.data(), failure.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::string said;
  char buffer[512];
  // Reads to end of file, which needs the parent's own write end closed first. Reading comes
  // before waitpid because a child blocked on a full pipe would not end.
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof(buffer))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A crash writes nothing to the pipe, so the wait status tells it apart from success. The number
  // shown is the raw status: an exit code of 1 reads as 256.
  if (said.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    said = "the child ended with status " + std::to_string(status);
  return said;
}

// Returns "" only on an exact match, so a thread too few fails as well as one too many.
std::string expect_threads(std::size_t expected, const char* when) {
  const std::size_t now = test_support::thread_count_reaching(expected);
  if (now == expected) return {};
  return std::string(when) + ": " + std::to_string(now) + " threads, not " + std::to_string(expected);
}

// Counts threads before the pool is first used, runs one task, stops the pool and expects the
// first count again.
std::string stop_leaves_no_thread(const ProcessPool& pool) {
  const std::size_t before = test_support::settled_thread_count();
  std::promise<void> ran;
  auto done = ran.get_future();
  boost::asio::post(pool.executor(), [&ran] { ran.set_value(); });
  if (done.wait_for(10s) != std::future_status::ready) return "a task posted did not run";
  // Without this check a pool that ran the task on no thread of its own would pass the final count
  // trivially.
  if (test_support::threads_of_this_process() <= before) return "the pool started no thread";
  if (const std::size_t left = pool.stop_within(10s); left != 0) return std::to_string(left) + " left after the stop";
  return expect_threads(before, "after the stop");
}

// Blocks one pool thread on a future, stops the pool with a short bound, then frees the thread and
// stops the pool again.
std::string hung_task_is_bounded(const ProcessPool& pool) {
  const std::size_t before = test_support::settled_thread_count();
  auto let_go = std::make_shared<std::promise<void>>();
  // The task holds its own copy of the shared future, so it can go on waiting without reference to
  // this function's locals.
  auto held = let_go->get_future().share();
  std::promise<void> begun;
  auto hung = begun.get_future();
  boost::asio::post(pool.executor(), [held, &begun] {
    begun.set_value();
    held.wait();
  });
  if (hung.wait_for(10s) != std::future_status::ready) return "the hanging task did not begin";
  const auto began = std::chrono::steady_clock::now();
  // One thread is stuck in the task, so exactly 1 must be reported; 0 would mean that the stop had
  // lost sight of it.
  if (const std::size_t left = pool.stop_within(300ms); left != 1)
    return std::to_string(left) + " threads left by the bounded stop, not 1";
  if (std::chrono::steady_clock::now() - began > 5s) return "the bounded stop waited past its bound";
  // The pool's idle threads must be gone by now, leaving the earlier count plus the hung one.
  if (auto wrong = expect_threads(before + 1, "with the hung task kept"); !wrong.empty()) return wrong;
  let_go->set_value();
  // A second stop has to pick up the thread that the first one left behind.
  if (const std::size_t left = pool.stop_within(10s); left != 0) return std::to_string(left) + " left once let go";
  return expect_threads(before, "once the hung task ended");
}

class ProcessPoolStop : public testing::TestWithParam<const char*> {};

// The pool is made and stopped inside the child; an empty string back means that the check passed.
TEST_P(ProcessPoolStop, LeavesNoThreadOfItRunning) {
  EXPECT_EQ(in_child([name = GetParam()] { return stop_leaves_no_thread(pool_named(name)); }), "");
}

TEST_P(ProcessPoolStop, AHungTaskHoldsItNoLongerThanItsBound) {
  EXPECT_EQ(in_child([name = GetParam()] { return hung_task_is_bounded(pool_named(name)); }), "");
}

INSTANTIATE_TEST_SUITE_P(EachPool, ProcessPoolStop, testing::Values("shared runtime", "updates", "window commands"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           // Test names may not contain spaces, so "shared runtime" becomes
                           // "sharedruntime".
                           std::erase(name, ' ');
                           return name;
                         });

// The first call shows that the pool works, so the failure of the second can be put down to the
// stop between them.
std::string late_work_is_cancelled() {
  const desktop::CallEnv env{"get_duplicate_report", no_host(), {}};
  if (!desktop::commands::run_blocking<int>(env, [] { return 1; })) return "work before the stop failed";
  if (desktop::commands::stop_blocking_pool(10s) != 0) return "the stop left a thread";
  auto late = desktop::commands::run_blocking<int>(env, [] { return 2; });
  if (late) return "work after the stop ran";
  // Only the end of the error text is compared.
  if (!late.error().ends_with(" was cancelled")) return "work after the stop ended with: " + late.error();
  return {};
}

TEST(WindowCommandsPool, WorkHandedOverAfterItsStopIsCancelledAtOnce) { EXPECT_EQ(in_child(late_work_is_cancelled), ""); }

}  // namespace
