// Every thread the watcher's parts start is joined before the test program
// ends: the cases here check that the threads of a watched vault (reader,
// debounce, walk, preparing threads, writer) are all gone after
// end_watcher_threads, and the environment below ends them after every
// other case of this program, so none is alive at exit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "common/log.hpp"
#include "ingestion/watcher/preparers.hpp"
#include "ingestion/watcher/retried_writes.hpp"
#include "watcher_test_util.hpp"

namespace {

using watcher_test::eventually;
using watcher_test::EventLog;
using watcher_test::StdoutFile;
using watcher_test::VaultEnv;
using namespace std::chrono_literals;

class EndWatcherThreads : public ::testing::Environment {
 public:
  void TearDown() override { ingestion::end_watcher_threads(); }
};
const auto* const registered = ::testing::AddGlobalTestEnvironment(new EndWatcherThreads);


// The threads alive now, by id, with their names.
std::map<std::string, std::string> threads_by_id() {
  std::map<std::string, std::string> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = test_support::read_file(entry.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    threads[entry.path().filename().string()] = std::move(name);
  }
  return threads;
}

TEST(WatcherThreads, AllEndedAndJoinedAfterAWatchedVaultWasIndexed) {
  // Libraries may run threads of their own from the start (a math
  // library's pool): only those started after this point count.
  const std::map<std::string, std::string> at_start = threads_by_id();
  const std::size_t before = at_start.size();
  {
    VaultEnv env;
    EventLog events;
    StdoutFile out{env.scratch / "stdout.txt"};
    for (int i = 0; i < 40; ++i) env.file("note-" + std::to_string(i) + ".md", "Lantern log " + std::to_string(i) + ".");
    ASSERT_TRUE(ingestion::start_watcher(env.vault_dir, env.db, events.handle()).ok());
    ASSERT_TRUE(eventually([&] { return out.has("Vault rescan completed for 1 root(s)"); }, 120s)) << out.text();
    // A change seen live, so the debounce thread runs too.
    const std::string late = env.file("late.md", "Signal flags.");
    ASSERT_TRUE(eventually([&] { return events.count(late, "completed") >= 1; }, 60s));
    EXPECT_GT(test_support::threads_of_this_process(), before);
    VaultEnv::settle();
    ingestion::end_watcher_threads();
    EXPECT_EQ(ingestion::preparing_threads(), 0u);
  }
  // Only threads of the database layer (its checkpoints, its warm-ups, its search
  // helpers), which end at exit, may remain.
  for (const auto& [id, name] : threads_by_id()) {
    if (!at_start.contains(id)) {
      EXPECT_TRUE(name == "ra-checkpoint" || name == "ra-warm-reads" || name == "ra-spread") << "still running: " << name;
    }
  }
}

// A full disk fails the manifest change of every file seen meanwhile: the
// console said a line per file while full and another per file once it
// landed. The failure is said once, then once more that others fail the
// same way, and their landing once.
TEST(WatcherThreads, WritesFailingTheSameWayAreSaidOnceAndTheirLandingOnce) {
  const test_support::TempDir scratch;
  common::set_detail_sink([](std::string_view) {});  // as in the program: detail goes to the debug log
  auto full = std::make_shared<std::atomic<bool>>(true);
  {
    StdoutFile out{scratch.path() / "stdout.txt"};
    StdoutFile err{scratch.path() / "stderr.txt", 2};
    for (int n = 0; n < 20; ++n)
      ingestion::write_until_it_lands("manifest:full-" + std::to_string(n), "Updating the sync manifest for n" +
                                                                                std::to_string(n) + ".md",
                                      [full] {
                                        if (*full)
                                          return common::Result<void, std::string>(
                                              common::Err(std::string("database or disk is full")));
                                        return common::Result<void, std::string>();
                                      });
    EXPECT_EQ(err.occurrences("failed: database or disk is full; trying again"), 1u) << err.text();
    EXPECT_EQ(err.occurrences("fail the same way"), 1u) << err.text();
    full->store(false);
    ASSERT_TRUE(eventually([] { return ingestion::writes_waiting_for_retry("manifest:full-") == 0; }, 20s));
    EXPECT_TRUE(eventually([&] { return out.has("succeeded on a later try"); }, 5s)) << out.text();
    EXPECT_EQ(out.occurrences("succeeded on a later try"), 1u) << out.text();
    EXPECT_TRUE(out.has("20 writes that had failed succeeded on a later try")) << out.text();
  }
  common::set_detail_sink(nullptr);
  ingestion::end_retries();
}

TEST(WatcherThreads, RetriesEndWhenAskedAndTheWriteKeepsWaiting) {
  const std::size_t before = test_support::settled_thread_count();
  ingestion::write_until_it_lands("manifest:test", "A test write",
                                  [] { return common::Result<void, std::string>(common::Err(std::string("refused"))); });
  EXPECT_EQ(test_support::thread_count_reaching(before + 1), before + 1);
  ingestion::end_retries();
  EXPECT_EQ(test_support::thread_count_reaching(before), before);
  EXPECT_EQ(ingestion::writes_waiting_for_retry("manifest:"), 1u);
}

// A retried write that hangs (a database that does not answer) holds the
// end of the retries no longer than its bound; the console names the write,
// and its thread, left to finish, is joined by a later end once it has.
TEST(WatcherThreads, RetriesEndWithinTheirBoundWhileAWriteHangsAndSayWhichWrite) {
  const test_support::TempDir scratch;
  const std::size_t before = test_support::settled_thread_count();
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  {
    StdoutFile err{scratch.path() / "stderr.txt", 2};
    ingestion::write_until_it_lands("purge:hanging", "Removing the records of hanging.md", [calls, released] {
      if (++*calls > 1) released.wait();
      return common::Result<void, std::string>(common::Err(std::string("database is locked")));
    });
    ASSERT_TRUE(eventually([&] { return calls->load() == 2; }, 20s)) << "the write was not tried again";
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(ingestion::end_retries(300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_TRUE(eventually([&] {
      return err.has("Removing the records of hanging.md is still being tried 0.3 s after the retries were asked to "
                     "end; it is left to finish on its own");
    }, 10s)) << err.text();
    // A thread just joined may still be listed for a moment.
    EXPECT_TRUE(eventually([&] { return test_support::threads_of_this_process() == before + 1; }, 5s))
        << test_support::threads_of_this_process() << " threads, not " << before + 1;
  }
  let_go.set_value();
  EXPECT_TRUE(ingestion::end_retries(10s));
  EXPECT_TRUE(eventually([&] { return test_support::threads_of_this_process() == before; }, 5s))
      << test_support::threads_of_this_process() << " threads, not " << before;
  EXPECT_EQ(calls->load(), 2) << "a retry ran after the end";
  EXPECT_EQ(ingestion::writes_waiting_for_retry("purge:hanging"), 1u);
}

}  // namespace
