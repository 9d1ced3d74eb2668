// Device sync's events as the windows receive them, through a recording
// application handle in the trace sink.
#include "device_sync/trace.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "common/asio.hpp"
#include "common/time_format.hpp"
#include "trace_events.hpp"

namespace {

using common::Json;
using device_sync::SyncActivity;
using trace_test::TraceEvents;

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

class Trace : public ::testing::Test {
 protected:
  void SetUp() override { events.clear(); }
  TraceEvents& events = TraceEvents::installed();
};

TEST_F(Trace, APhaseGuardClosesExactlyOnceDoneOnlyAfterDone) {
  {
    auto activity = SyncActivity::start("pull", "tasks", "dev-ok");
    device_sync::emit_progress("pull", "tasks", "running", "dev-ok", 5, 7);
    std::move(activity).done();
  }
  {
    auto dropped = SyncActivity::start("serve", "records", "dev-dropped");  // an early error return
  }
  {
    auto first = SyncActivity::start("pull", "documents", "dev-moved");
    std::optional<SyncActivity> moved(std::move(first));
    moved.reset();
  }
  try {
    auto activity = SyncActivity::start("pull", "records", "dev-thrown");
    throw std::runtime_error("the phase gave up");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(events.progress("pull", "tasks", "dev-ok"), (std::vector<std::string>{"running 0/0", "running 5/7", "done 0/0"}));
  EXPECT_EQ(events.progress("serve", "records", "dev-dropped"), (std::vector<std::string>{"running 0/0", "failed 0/0"}));
  EXPECT_EQ(events.progress("pull", "documents", "dev-moved"), (std::vector<std::string>{"running 0/0", "failed 0/0"}));
  EXPECT_EQ(events.progress("pull", "records", "dev-thrown"), (std::vector<std::string>{"running 0/0", "failed 0/0"}));

  const Json first = events.named("device-sync-progress").at(0);
  EXPECT_EQ(keys(first), (std::vector<std::string>{"role", "phase", "status", "device_id", "done", "total"}));
  EXPECT_TRUE(first["done"].is_number_unsigned());
}

// A task torn down while it waits, as a cancelled sync is, ends its phase
// as failed.
TEST_F(Trace, ATaskDestroyedWhileHoldingAGuardEmitsFailed) {
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        []() -> boost::asio::awaitable<void> {
          auto activity = SyncActivity::start("pull", "tasks", "dev-cancelled");
          boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
          co_await never.async_wait(boost::asio::use_awaitable);
          std::move(activity).done();
        },
        boost::asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(events.progress("pull", "tasks", "dev-cancelled"), std::vector<std::string>{"running 0/0"});
  }
  EXPECT_EQ(events.progress("pull", "tasks", "dev-cancelled"), (std::vector<std::string>{"running 0/0", "failed 0/0"}));
}

TEST_F(Trace, DataChangedAndFailureEntriesCarryTheirKeysInOrder) {
  device_sync::emit_data_changed({"facts", "postings", "files"}, "Synced from a paired device: 2 fact change(s), 0 application change(s)");
  device_sync::trace_sync_failure("task sync", "abc123", "failed to connect: timed out");
  device_sync::trace_sync_failure("records sync", "abc123", "");

  const auto changed = events.named("vault-data-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(keys(changed[0]), (std::vector<std::string>{"timestamp", "tool", "summary", "areas"}));
  EXPECT_EQ(changed[0]["tool"], "device_sync");
  EXPECT_EQ(changed[0]["areas"], Json::array({"facts", "postings", "files"}));
  EXPECT_TRUE(common::parse_rfc3339(changed[0]["timestamp"].get<std::string>()).has_value());

  const auto logged = events.named("mcp-agent-log");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(keys(logged[0]),
            (std::vector<std::string>{"timestamp", "agent", "ip_address", "tool", "arguments", "message", "response"}));
  EXPECT_EQ(logged[0]["agent"], "device-sync");
  EXPECT_EQ(logged[0]["ip_address"], "");
  EXPECT_EQ(logged[0]["tool"], "device_sync:task sync");
  EXPECT_EQ(logged[0]["arguments"], "abc123");
  EXPECT_EQ(logged[0]["message"], "task sync with abc123 failed");
  EXPECT_EQ(logged[0]["response"], "failed to connect: timed out");
  // An empty error is still a failure worth listing.
  EXPECT_EQ(logged[1]["message"], "records sync with abc123 failed");
  EXPECT_EQ(logged[1]["response"], "");
  EXPECT_TRUE(common::parse_rfc3339(logged[1]["timestamp"].get<std::string>()).has_value());
}

TEST(TraceSummary, SkippedFilesNameTheFirstThreeAndCountTheRest) {
  struct Case {
    std::vector<std::string> paths;
    const char* sentence;
  };
  const Case cases[] = {
      {{"a.md"}, "1 file(s) skipped: a.md"},
      {{"a", "b"}, "2 file(s) skipped: a; b"},
      {{"a", "b", "c"}, "3 file(s) skipped: a; b; c"},
      {{"a", "b", "c", "d"}, "4 file(s) skipped: a; b; c; and 1 more"},
      {{"a", "b", "c", "d", "e"}, "5 file(s) skipped: a; b; c; and 2 more"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_sync::summarize_failed_files(c.paths), c.sentence);
}

TEST_F(Trace, OnlyTheFirstFillOfTheSinkCounts) {
  int second_handle_calls = 0;
  device_sync::TRACE_SINK.fill(common::AppHandle([&](std::string_view, const Json&) { ++second_handle_calls; }));
  device_sync::emit_progress("serve", "documents", "running", "dev-fill", 0, 0);
  EXPECT_EQ(second_handle_calls, 0);
  EXPECT_EQ(events.progress("serve", "documents", "dev-fill").size(), 1u);
}

// A window that fails to take an event does not fail the sync.
TEST_F(Trace, AnEmissionErrorIsDropped) {
  events.fail_emissions(true);
  EXPECT_NO_THROW({
    auto activity = SyncActivity::start("pull", "tasks", "dev-throw");
    device_sync::trace_sync_failure("task sync", "dev-throw", "x");
    std::move(activity).done();
  });
  events.fail_emissions(false);
  EXPECT_EQ(events.progress("pull", "tasks", "dev-throw"), (std::vector<std::string>{"running 0/0", "done 0/0"}));
}

}  // namespace
