// The sync scheduler: the due rule and the loop on injected clocks (no test
// waits for a tick), the loop's tie to the start that spawned it, the repeat
// filter of failure entries, and real passes of the running service against
// a peer on loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "db/record_changes.hpp"
#include "db/tasks/task_sync_store.hpp"
#include "db/tasks/task_writes.hpp"
#include "device_sync/pull/frame.hpp"
#include "device_sync/scheduled_result.hpp"
#include "device_sync/scheduler/change_notice.hpp"
#include "device_sync/scheduler/local_change.hpp"
#include "device_sync/scheduler/loop.hpp"
#include "device_sync/scheduler/pass.hpp"
#include "device_sync/scheduler/wake.hpp"
#include "device_sync/service.hpp"
#include "running_sync_fixture.hpp"
#include "two_devices.hpp"

namespace {

using namespace device_sync;
using namespace std::chrono_literals;
using common::Json;
namespace fs = std::filesystem;

// A loop on a fake clock: each sleep moves both clocks on; local changes
// happen at given seconds after the loop started; the wall clock may jump.
struct Scenario {
  std::vector<std::int64_t> changes;  // seconds after the start
  std::int64_t jump_at, jump_by;      // the wall clock moves by jump_by at jump_at (-1: never)
  bool before_1970;
};

constexpr std::int64_t kWall0 = 1'800'000'000;

// The seconds after the start at which passes began, over 45 ticks, and the
// attempt stamp after the last one.
std::pair<std::vector<std::int64_t>, std::int64_t> run_fake_loop(const Scenario& scenario) {
  std::int64_t t = 0, change = 0, last_attempt = 0;
  int ticks_left = 45;
  std::vector<std::int64_t> passes;
  auto wall_at = [&](std::int64_t at) {
    if (scenario.before_1970) return std::int64_t{0};
    return kWall0 + at + (scenario.jump_at >= 0 && at >= scenario.jump_at ? scenario.jump_by : 0);
  };
  scheduler::LoopDeps deps;
  deps.sleep = [&](std::chrono::seconds s) {
    for (std::int64_t step = 0; step < s.count(); ++step) {
      ++t;
      for (auto at : scenario.changes)
        if (at == t) change = wall_at(t);
    }
  };
  deps.steady_seconds = [&] { return 5'000 + t; };
  deps.unix_seconds = [&] { return wall_at(t); };
  deps.last_change = [&] { return change; };
  deps.still_current = [&] { return ticks_left-- > 0; };
  deps.pass = [&] {
    passes.push_back(t);
    last_attempt = scheduler::LAST_SYNC_ATTEMPT_AT.load();
  };
  scheduler::DueState state;
  scheduler::run_loop(deps, state);
  return {passes, last_attempt};
}

TEST(SchedulerLoop, PassesFollowTheDueRuleOnTheMonotonicClock) {
  const struct {
    const char* name;
    Scenario scenario;
    std::vector<std::int64_t> expected;
  } cases[] = {
      // First tick always; then every 300 s.
      {"idle", {{}, -1, 0, false}, {15, 315, 615}},
      // 3 s after a tick: 12 s later. 10 s after a tick: only 5 s old at the
      // next one, so 20 s later.
      {"change 3 s after a tick", {{18}, -1, 0, false}, {15, 30, 330, 630}},
      {"change 10 s after a tick", {{25}, -1, 0, false}, {15, 45, 345, 645}},
      // The 300 s count starts again from a pass a change brought.
      {"late change", {{200}, -1, 0, false}, {15, 210, 510}},
      // The wall clock set back an hour: passes go on by the monotonic clock,
      // and a change after the jump is picked up as usual.
      {"clock set back", {{93}, 20, -3600, false}, {15, 105, 405}},
      // A change stamped before the jump looks an hour in the future; it is
      // picked up once the loop has seen it for 10 s.
      {"change before the jump", {{18}, 20, -3600, false}, {15, 45, 345, 645}},
      {"clock before 1970", {{}, -1, 0, true}, {15, 315, 615}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_fake_loop(c.scenario).first, c.expected) << c.name;
  EXPECT_EQ(run_fake_loop({{}, -1, 0, false}).second, kWall0 + 615);
}

// The due state outlives a loop: a new loop after a restart counts from the
// old loop's last pass instead of starting afresh.
TEST(SchedulerLoop, ANewLoopFollowsThePassesOfTheLastOne) {
  scheduler::DueState state;
  EXPECT_TRUE(scheduler::take_due_pass(state, 100, 1000, 0));
  EXPECT_FALSE(scheduler::take_due_pass(state, 115, 1015, 0));
  EXPECT_FALSE(scheduler::take_due_pass(state, 399, 1299, 0));
  EXPECT_TRUE(scheduler::take_due_pass(state, 400, 1300, 0));
}

TEST(SchedulerRepeatFilter, AFailureIsReportedOncePerSignatureUntilASuccess) {
  RepeatFilter filter;
  const std::optional<std::string> ok;
  const struct {
    std::string operation, device;
    std::optional<std::string> error;
    bool reported;
  } steps[] = {
      {"task sync", "d1", "failed to connect: timed out [dialed relay=http://a/ direct=[1.2.3.4:5]]", true},
      {"task sync", "d1", "failed to connect: timed out [dialed relay=http://b/ direct=[]]", false},
      {"task sync", "d1", "failed to connect: timed out", false},
      {"records sync", "d1", "failed to connect: timed out", true},  // another operation
      {"task sync", "d2", "failed to connect: timed out", true},     // another device
      {"task sync", "d1", "payload too large", true},                // another text
      {"task sync", "d1", "failed to connect: timed out", true},     // changed back
      {"task sync", "d1", ok, false},                                // success forgets it
      {"task sync", "d1", "failed to connect: timed out", true},
      {"document sync", "d1", "3 file(s) skipped: a; b; c", true},
      {"document sync", "d1", "3 file(s) skipped: a; b; c", false},
      {"document sync", "d1", "4 file(s) skipped: a; b; c; and 1 more", true},
      {"document sync", "d1", "", true},  // an empty text is a failure too
      {"document sync", "d1", "", false},
  };
  int index = 0;
  for (const auto& s : steps)
    EXPECT_EQ(filter.admit(s.operation, s.device, s.error), s.reported) << "step " << index++;
}

TEST(SchedulerRepeatFilter, AdmittedFailuresReachTheActivityListWhole) {
  auto& events = trace_test::TraceEvents::installed();
  events.clear();
  const std::string device = "filter-device";
  trace_scheduled_result("task sync", device, std::string("refused [dialed relay=none direct=[]]"));
  trace_scheduled_result("task sync", device, std::string("refused [dialed relay=http://r/ direct=[]]"));
  trace_scheduled_result("task sync", device, std::nullopt);
  trace_scheduled_result("task sync", device, std::string("refused"));
  const auto logged = events.named("mcp-agent-log");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0]["tool"], "device_sync:task sync");
  EXPECT_EQ(logged[0]["response"], "refused [dialed relay=none direct=[]]");
  EXPECT_EQ(logged[1]["response"], "refused");
}

using SchedulerService = running_sync_test::RunningSync;

// A stop and a start within one tick used to leave the old loop running
// beside the new one.
TEST_F(SchedulerService, ALoopEndsWhenItsStartIsStoppedEvenIfSyncRestartedWithinTheTick) {
  ASSERT_TRUE(start(db).ok());
  const std::uint64_t first = running_generation();
  ASSERT_NE(first, 0u);

  std::promise<void> tick;
  auto ticked = tick.get_future().share();
  int passes = 0;
  scheduler::LoopDeps deps;
  deps.sleep = [ticked](std::chrono::seconds) { ticked.wait(); };
  deps.steady_seconds = [] { return std::int64_t{1}; };
  deps.unix_seconds = [] { return std::int64_t{1}; };
  deps.last_change = [] { return std::int64_t{0}; };
  deps.still_current = [first] { return running_generation() == first; };
  deps.pass = [&passes] { ++passes; };
  scheduler::DueState state;
  auto loop = std::async(std::launch::async, [&] { scheduler::run_loop(deps, state); });

  stop();
  EXPECT_EQ(running_generation(), 0u);
  ASSERT_TRUE(start(db).ok());
  EXPECT_TRUE(is_running());
  EXPECT_NE(running_generation(), first);
  tick.set_value();
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(passes, 0);
}

TEST_F(SchedulerService, APassWithNoUsableDeviceDoesNothing) {
  const std::string revoked(64, 'd');
  test_support::CaptureStdout out;
  scheduler::sync_all_paired_devices(db);  // no devices at all
  ASSERT_TRUE(db::upsert_paired_device(db, revoked, std::string("old"), std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(db::revoke_paired_device(db, revoked).ok());
  scheduler::sync_all_paired_devices(db);
  EXPECT_EQ(out.finish(), "");
  EXPECT_EQ(runs(), Json::object());
  EXPECT_TRUE(events.named("device-sync-progress").empty());
  EXPECT_TRUE(events.named("mcp-agent-log").empty());
}

// Sync stopped before (or during) a pass: every phase still runs, fails
// with the running check's text before any progress event, is recorded and
// reported once, and the pass goes on to the next device.
TEST_F(SchedulerService, WithSyncStoppedEveryPhaseOfEveryDeviceFailsAndIsRecorded) {
  const std::string first(64, '1'), second(64, '2');
  for (const auto& id : {first, second})
    ASSERT_TRUE(db::upsert_paired_device(db, id, std::string("peer"), std::nullopt, std::nullopt).ok());
  const std::string off = "device sync is not enabled \u2014 call enable_device_sync first";
  std::string printed;
  {
    test_support::CaptureStdout out;
    scheduler::sync_all_paired_devices(db);
    scheduler::sync_all_paired_devices(db);
    printed = out.finish();
  }
  for (const auto& id : {first, second}) {
    const Json device = runs()[id];
    for (const char* phase : {"documents", "tasks", "records"}) EXPECT_EQ(device[phase]["error"], off) << phase;
    for (const char* line : {"scheduled device-sync with ", "scheduled task-sync with ", "scheduled records-sync with "})
      EXPECT_NE(printed.find(std::string("[Vellumark] ") + line + id + " skipped: " + off + "\n"), std::string::npos)
          << line << id;
  }
  EXPECT_TRUE(events.named("device-sync-progress").empty());
  EXPECT_EQ(events.named("mcp-agent-log").size(), 6u);  // two passes, reported once
}

// A peer that serves its tasks and records but not its files: the documents
// phase fails, and the tasks and records phases still run in the same pass.
TEST_F(SchedulerService, AFailedDocumentsPhaseStillRunsTasksAndRecords) {
  auto peer = start_with_peer(false);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(db::create_task(peer->db, "Renew the passport", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt,
                              std::nullopt)
                  .ok());

  std::string printed;
  {
    test_support::CaptureStdout out;
    scheduler::sync_all_paired_devices(db);
    scheduler::sync_all_paired_devices(db);
    printed = out.finish();
  }
  const Json device = runs()[peer->id()];
  EXPECT_EQ(device["documents"]["ok"], false);
  EXPECT_TRUE(device["documents"]["error"].is_string());
  EXPECT_EQ(device["tasks"]["ok"], true) << device.dump();
  EXPECT_EQ(device["records"]["ok"], true) << device.dump();
  EXPECT_NE(printed.find("[Vellumark] scheduled device-sync with " + peer->id() + " skipped: "), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("[Vellumark] scheduled task-sync with " + peer->id() +
                         ": 1 inserted, 0 updated, 0 deleted, 0 conflict(s), 0 outcome(s) inserted\n"),
            std::string::npos)
      << printed;
  // Two passes, the same failure: one entry.
  std::vector<std::string> failures;
  for (const auto& entry : events.named("mcp-agent-log")) failures.push_back(entry["tool"]);
  EXPECT_EQ(failures, std::vector<std::string>{"device_sync:document sync"});
  EXPECT_EQ(events.progress("pull", "tasks", peer->id()),
            (std::vector<std::string>{"running 0/0", "done 0/0", "running 0/0", "done 0/0"}));
}

// A write through the store (an agent's task, say) is a local change to
// announce; the merge of what a paired device sent is not, or the two would
// wake each other for ever.
TEST(LocalChanges, StoreWritesCountAndMergesOfAPeersChangesDoNot) {
  test_support::TempVault vault;
  {
    test_support::CaptureStdout quiet;
    ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok());
  }
  db::set_record_change_listener(&scheduler::note_local_change);
  const auto before = scheduler::LOCAL_CHANGE_COUNT.load();
  ASSERT_TRUE(db::create_task(vault.db_path(), "Call the plumber", std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false,
                              std::nullopt, std::nullopt)
                  .ok());
  const auto after_write = scheduler::LOCAL_CHANGE_COUNT.load();
  EXPECT_GT(after_write, before);
  {
    db::PeerChangesBeingApplied merging;
    ASSERT_TRUE(db::apply_synced_task(vault.db_path(), Json{{"id", "task-peer"}, {"title", "From the peer"}}).ok());
  }
  EXPECT_EQ(scheduler::LOCAL_CHANGE_COUNT.load(), after_write);
  db::set_record_change_listener(nullptr);
}

// A notice from a paired device wakes the loop at once; one from a device
// that is not paired is refused and wakes nothing.
TEST(ChangeNotice, APairedDevicesNoticeWakesTheLoopAndAStrangersDoesNot) {
  test_support::TempVault vault;
  const std::string db_a = vault.dir().str("a.db"), db_b = vault.dir().str("b.db"), db_s = vault.dir().str("s.db");
  {
    test_support::CaptureStdout quiet;
    for (const auto& db : {db_a, db_b, db_s}) ASSERT_TRUE(db::initialize_schema(db).ok());
  }
  auto a = two_devices::bind_endpoint(), b = two_devices::bind_endpoint(), stranger = two_devices::bind_endpoint();
  two_devices::trust(db_a, *b);
  two_devices::trust(db_s, *b);
  two_devices::trust(db_b, *a);
  auto router = std::make_shared<transport::Router>(b);
  router->add(scheduler::kChangeNoticeAlpn, std::make_shared<scheduler::ChangeNoticeProtocol>(db_b));
  router->spawn();
  (void)scheduler::take_wake();
  EXPECT_FALSE(scheduler::send_change_notice(stranger, db_s, b->id()).ok());
  EXPECT_FALSE(scheduler::take_wake());
  auto sent = scheduler::send_change_notice(a, db_a, b->id());
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_TRUE(scheduler::take_wake());
  EXPECT_FALSE(scheduler::take_wake()) << "a notice wakes once";
  router->shutdown();
  a->close();
  stranger->close();
}

// A paired device that takes the change notice and never answers, and one
// whose endpoint is gone: the notice's thread is still in its call when sync
// stops; the stop closes this device's endpoint, which ends the call, and
// joins it at once.
TEST_F(SchedulerService, ANoticeToADeviceThatNeverAnswersOrIsGoneEndsWithTheStop) {
  struct Silent : transport::ProtocolHandler {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false, ending = false;
    std::string debug() const override { return "Silent"; }
    common::Result<void, std::string> accept(transport::Connection conn) override {
      auto request = pull::accept_request(conn);
      std::unique_lock<std::mutex> lock(mutex);
      reached = request.ok();
      changed.notify_all();
      changed.wait(lock, [&] { return ending; });
      return {};
    }
    void shutdown() override {
      std::lock_guard<std::mutex> lock(mutex);
      ending = true;
      changed.notify_all();
    }
  };
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "the device is gone" : "the device never answers");
    ASSERT_TRUE(device_sync::start(db).ok());
    auto endpoint = two_devices::bind_endpoint();
    auto silent = std::make_shared<Silent>();
    auto router = std::make_shared<transport::Router>(endpoint);
    router->add(scheduler::kChangeNoticeAlpn, silent);
    router->spawn();
    two_devices::trust(db, *endpoint);
    if (gone) router->shutdown();
    scheduler::announce_change(db);
    if (!gone) {
      std::unique_lock<std::mutex> lock(silent->mutex);
      ASSERT_TRUE(silent->changed.wait_for(lock, 20s, [&] { return silent->reached; })) << "no notice came";
    }
    const auto asked = std::chrono::steady_clock::now();
    device_sync::stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_EQ(scheduler::sync_threads().running(), 0u);
    router->shutdown();
    ASSERT_TRUE(db::revoke_paired_device(db, endpoint->id()).ok());  // the next round has its own
  }
}

// A thread of device sync stuck in work that heeds no stop holds the stop
// no longer than its bound, and the console says so; a later end joins it.
TEST_F(SchedulerService, AThreadStuckInItsWorkHoldsTheStopNoLongerThanItsBoundAndTheStopSaysSo) {
  ASSERT_TRUE(device_sync::start(db).ok());
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  scheduler::sync_threads().start([released] { released.wait(); });
  {
    test_support::CaptureStderrFile err;
    const auto asked = std::chrono::steady_clock::now();
    device_sync::stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, scheduler::kSyncThreadsEndWithin + 10s);
    // Ours at least: on a loaded machine one of sync's own may not have
    // ended within the bound either.
    EXPECT_TRUE(err.wait_for(" device sync thread(s) still run 5 s after sync was stopped; the stop goes on without "
                             "them\n"))
        << err.text();
    EXPECT_EQ(err.text().find("[Vellumark] 0 device sync"), std::string::npos) << err.text();
  }
  EXPECT_GE(scheduler::sync_threads().running(), 1u);
  let_go.set_value();
  scheduler::end_sync_threads();
  EXPECT_EQ(scheduler::sync_threads().running(), 0u);
}

}  // namespace
