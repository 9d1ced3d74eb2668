/*
 * Drives the service's device-sync task on a local io_context, over a temporary database and fake
 * back-end hooks, and checks its retries, its end on a retired version and its pairing from a code
 * file. The fixture spawns the task, turns the io_context in short slices until a condition or a
 * time limit is met, and returns what was printed. Tests replace single hooks before that, because
 * the task is given them when it is spawned. A task that still polls afterwards moves on only
 * while a test turns the io_context again.
 */
#include "app/service_device_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/schema.hpp"
#include "db/settings.hpp"
#include "fake_backend.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The task on a local io_context with short waits, over a real database.
class ServiceDeviceSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok());
    hooks = fake.hooks();
  }
  // Runs the task until `done` holds or the time is up; returns stdout+stderr.
  std::string run(std::optional<std::string> code_file, const std::function<bool()>& done,
                  std::chrono::milliseconds limit = 5s) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Detached drops the coroutine's result and any exception, so the tests judge the task by its
    // output, its hook calls, the files and the database.
    boost::asio::co_spawn(io, app::bootstrap_service_device_sync(vault.db_path(), code_file, hooks, timing),
                          boost::asio::detached);
    // A condition that is never true keeps the task turning for the whole limit, which is how
    // tests show that something does not happen.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
    // All of stdout comes before all of stderr, so the text does not tell how lines on the two
    // streams followed each other.
    return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  }
  // The search goes on one character after each hit, so overlapping hits count as well: "aa" is
  // found twice in "aaa".
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
  }

  test_support::TempVault vault;
  app_test::FakeBackend fake;
  app::BackendHooks hooks;
  app::ServiceDeviceSyncTiming timing{50ms, 50ms};
  // Declared last and so destroyed first: a task still suspended is dropped while the hooks, the
  // timing and the vault are alive.
  boost::asio::io_context io;
};

TEST_F(ServiceDeviceSync, RetriesUntilSyncStartsThenMarksItEnabled) {
  auto attempts = std::make_shared<int>(0);
  auto started_at = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
  hooks.device_sync_start = [attempts, started_at](std::string) -> boost::asio::awaitable<app::TextResult> {
    started_at->push_back(std::chrono::steady_clock::now());
    // Calls 1 and 2 fail and call 3 succeeds, which gives the two retry lines and three start
    // times checked below.
    if (++*attempts < 3) co_return common::Err(std::string("failed to bind device-sync endpoint: busy"));
    co_return app::TextResult{};
  };
  const std::string out = run(std::nullopt, [&] { return db::get_device_sync_enabled(vault.db_path()).value(); });

  EXPECT_EQ(*attempts, 3);
  // The expected text says 30s although the fixture's retry delay is 50 ms; the real wait is
  // measured by the start times.
  EXPECT_EQ(count(out, "[Vellumark] --service: device sync did not start (failed to bind device-sync endpoint: "
                       "busy); retrying in 30s\n"),
            2u)
      << out;
  EXPECT_EQ(count(out, "[Vellumark] --service: device sync is on\n"), 1u) << out;
  ASSERT_EQ(started_at->size(), 3u);
  EXPECT_GE((*started_at)[1] - (*started_at)[0], timing.retry_delay);
  EXPECT_TRUE(db::get_device_sync_enabled(vault.db_path()).value());
}

TEST_F(ServiceDeviceSync, RetiredVersionStaysOffAndNeverReadsTheCodeFile) {
  const std::string code_file = vault.dir().str("pair.txt");
  test_support::write_file(code_file, "CODE");
  auto attempts = std::make_shared<int>(0);
  hooks.version_retired = [] { return true; };
  hooks.device_sync_start = [attempts](std::string) -> boost::asio::awaitable<app::TextResult> {
    ++*attempts;
    co_return common::Err(std::string("this version is retired"));
  };
  // 300 ms is room for several 50 ms waits, so a single attempt shows that the task does not retry
  // after this refusal.
  const std::string out = run(code_file, [] { return false; }, 300ms);
  EXPECT_EQ(*attempts, 1);
  EXPECT_EQ(out, "[Vellumark] --service: device sync stays off: this version is retired\n");
  EXPECT_TRUE(fs::exists(code_file));
  EXPECT_EQ(fake.index_of("pair:"), -1);
}

TEST_F(ServiceDeviceSync, PairsWithEachCodeWrittenIntoTheFile) {
  const std::string code_file = vault.dir().str("pair.txt");
  auto codes = std::make_shared<std::vector<std::string>>();
  hooks.pair_device = [codes](std::string, std::string label, std::string code)
      -> boost::asio::awaitable<common::Result<common::Json, std::string>> {
    // Recorded before the code is judged, so failed attempts appear in the list too.
    codes->push_back(label + "|" + code);
    if (code == "WRONG") co_return common::Err(std::string("connected device's id didn't match the pairing code"));
    co_return common::Json{{"device_id", "dev-" + code}};
  };

  // Blank: left in place, no attempt, no message.
  test_support::write_file(code_file, " \n\t ");
  std::string out = run(code_file, [] { return false; }, 300ms);
  EXPECT_TRUE(codes->empty());
  EXPECT_TRUE(fs::exists(code_file));
  EXPECT_EQ(out, "[Vellumark] --service: device sync is on\n[Vellumark] --service: watching " + code_file +
                     " for a pairing code\n");

  // A wrong code: one failure line and the file goes away.
  test_support::write_file(code_file, "WRONG");
  // The task spawned by the run above is still polling, so turning the io_context is enough;
  // another run would spawn a second task. Failures are read from stderr, success further down
  // from stdout.
  testing::internal::CaptureStderr();
  while (fs::exists(code_file)) io.run_for(10ms);
  out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "[Vellumark] --service: pairing failed: connected device's id didn't match the pairing code\n");

  // A good code surrounded by white space pairs with the trimmed code.
  test_support::write_file(code_file, "\n  ABC-123 \r\n");
  testing::internal::CaptureStdout();
  while (fs::exists(code_file)) io.run_for(10ms);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[Vellumark] --service: paired ({\"device_id\":\"dev-ABC-123\"})\n");
  EXPECT_EQ(*codes, (std::vector<std::string>{"headless service|WRONG", "headless service|ABC-123"}));
}

TEST_F(ServiceDeviceSync, WithoutACodeFileTheTaskEndsOnceSyncRuns) {
  const std::string out = run(std::nullopt, [] { return false; }, 200ms);
  EXPECT_EQ(out, "[Vellumark] --service: device sync is on\n");
  // An io_context stops by itself only when it has no work left; a task waiting on a poll timer
  // would keep it from stopping.
  EXPECT_TRUE(io.stopped());  // nothing left to run
}

}  // namespace
