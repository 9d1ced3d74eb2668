// The threads that index files: a rescan and a burst of watched changes take
// as many preparing threads as the cores the process may use, not one per
// file, and a preparing thread goes on to its next file while the writer
// has not committed its last. The real watcher over a temporary vault, a
// real database, the fallback embedder; the watcher is process-wide, so each
// case needs a process of its own (CTest runs every case that way).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "db/connection_pool.hpp"
#include "db/write_gate.hpp"
#include "ingestion/watcher/preparers.hpp"
#include "ingestion/watcher/status_event.hpp"
#include "watcher_test_util.hpp"

namespace {

using watcher_test::eventually;
using watcher_test::EventLog;
using watcher_test::StdoutFile;
using watcher_test::VaultEnv;
using namespace std::chrono_literals;

// Samples the process's thread count until stopped; the highest seen.
class ThreadPeak {
 public:
  ThreadPeak() : sampler_([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), test_support::threads_of_this_process());
        std::this_thread::sleep_for(2ms);
      }
    }) {}
  ~ThreadPeak() { stop(); }
  std::size_t stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread sampler_;
};

// Pins this thread (and so every thread it starts, and theirs) to two of
// the cores it may use.
bool pin_to_two_cores() {
  cpu_set_t allowed, two;
  CPU_ZERO(&two);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return false;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  return sched_setaffinity(0, sizeof two, &two) == 0;
}

// A folder of 200 notes rescanned at start, then 150 notes dropped in at
// once while the writer cannot commit (another writer holds the database):
// all 150 are prepared meanwhile by the two preparing threads, and the
// process never runs more than those two threads beyond a few of its own
// (the watcher's reader, the debounce, the writer, the sampler, the
// rescan), where it once ran one thread per file waiting for the writer.
TEST(PreparingThreads, RescanAndBurstOfChangesKeepToTheCores) {
  if (!pin_to_two_cores()) GTEST_SKIP() << "needs two cores";
  // Every file's "processing" is what shows it was prepared; paced events
  // would drop some of them once the rescan has spent the budget.
  ingestion::set_ingestion_status_budget(1u << 20, 1e6);
  VaultEnv env;
  EventLog events;
  StdoutFile out{env.scratch / "stdout.txt"};
  for (int i = 0; i < 200; ++i) env.file("old/note-" + std::to_string(i) + ".md", "Harbour ledger " + std::to_string(i) + ".");
  const std::size_t before = test_support::settled_thread_count();
  constexpr std::size_t kOwnThreads = 6;
  ThreadPeak peak;
  ASSERT_TRUE(ingestion::start_watcher(env.vault_dir, env.db, events.handle()).ok());
  ASSERT_TRUE(eventually([&] { return out.has("Vault rescan completed for 1 root(s)"); }, 120s)) << out.text();
  std::vector<std::string> burst;
  {
    const db::WriteGateTurn held(db::write_gate_for(env.db));
    for (int i = 0; i < 150; ++i) burst.push_back(env.file("new/note-" + std::to_string(i) + ".md", "Tide table " + std::to_string(i) + "."));
    const bool all_prepared = eventually([&] {
      return std::all_of(burst.begin(), burst.end(), [&](const std::string& p) { return events.count(p, "processing") >= 1; });
    }, 60s);
    EXPECT_TRUE(all_prepared) << "preparing threads waited for the writer's commit";
  }
  ASSERT_TRUE(eventually([&] {
    return std::all_of(burst.begin(), burst.end(), [&](const std::string& p) { return events.count(p, "completed") >= 1; });
  }, 120s));
  EXPECT_LE(peak.stop(), before + 2 + kOwnThreads);
  if (auto slot = ingestion::active_watcher().lock(); slot && **slot) (void)(**slot)->unwatch(env.vault_dir);
  VaultEnv::settle();
}

// Preparing holds no turn anyone waits for: on busy cores an agent's
// request and the writer holding the write turn must run before it, where
// every preparing thread once ran at the agents' own priority.
TEST(PreparingThreads, RunBelowThePriorityOfTheThreadsWaitedFor) {
  const int ours = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (ours >= 19) GTEST_SKIP() << "already at the lowest priority";
  std::atomic<int> theirs{-100};
  ingestion::post_preparation([&] { theirs = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
  ASSERT_TRUE(eventually([&] { return theirs.load() != -100; }, 5s));
  EXPECT_GT(theirs.load(), ours);
}

}  // namespace
