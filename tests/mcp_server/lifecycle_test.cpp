// Starting and stopping the real connector on a loopback port: duplicate
// starts, another instance's connector, the notice server's turns on the
// port, the open streams at a stop, and a server thread that cannot be made.
#include <gtest/gtest.h>

#include "connector_test_support.hpp"
#include "mcp_server/debug_log.hpp"
#include "mcp_server/hooks.hpp"
#include "mcp_server/lifecycle.hpp"
#include "mcp_server/notice.hpp"
#include "mcp_server/routes.hpp"
#include "mcp_server/state.hpp"
#include "test_support.hpp"

namespace {

using namespace connector_test;
using namespace std::chrono_literals;
namespace mcp = mcp_server;

// The id 3 comes back in the reply, which the first test compares as a whole string.
const std::string kPing = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";

// Each test gets a free port of its own, but the running flag, the server control, the notice
// server and the hooks belong to the whole process. TearDown has to put all of them back, or the
// next test would start from this one's state.
class Lifecycle : public ::testing::Test {
 protected:
  // Works after any outcome, including a test that failed halfway. The result of the stop is
  // dropped because it is an error when the flag stands for another instance's connector.
  void TearDown() override {
    test_support::CaptureStdout quiet;
    (void)mcp::stop_mcp_server();
    mcp::stop_notice_server();
    // A refused stop leaves the flag set, so it is cleared by hand; otherwise the next test's
    // start would be skipped as a duplicate.
    mcp::IS_SERVER_RUNNING.store(false);
    // An empty function brings back the normal way of creating the server thread.
    mcp::set_server_spawner({});
    mcp::hooks::set_retired_source([] { return mcp::hooks::RetiredState{}; });
    mcp::set_message_dispatcher({});
  }
  // Starts and waits until the connector answers its health route.
  std::string start(std::string* console = nullptr) {
    test_support::CaptureStdout out;
    auto started = mcp::start_mcp_server("db", "vault", address_, common::AppHandle());
    EXPECT_TRUE(started) << (started ? "" : started.error().display());
    // Polls the health route, so a test that goes on from here can send requests at once.
    EXPECT_TRUE(eventually([&] { return mcp::probe_vellumark_mcp(address_); }));
    std::string text = out.finish();
    if (console) *console = text;
    return text;
  }
  // Returns what the stop printed, which is empty when there was nothing to stop, and checks that
  // it reported success either way.
  std::string stop_line() {
    test_support::CaptureStdout out;
    auto stopped = mcp::stop_mcp_server();
    EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error());
    return out.finish();
  }

  // Must stay declared before address_, since members are initialized in that order and the
  // address is built from the port.
  unsigned short port_ = free_port();
  std::string address_ = "127.0.0.1:" + std::to_string(port_);
};

TEST_F(Lifecycle, StartServesTheRouterAndASecondStartIsSkipped) {
  const std::string first = start();
  EXPECT_NE(first.find("[Vellumark] Trace logs are being written to: " + mcp::debug_log_path()), std::string::npos);
  EXPECT_NE(first.find("[Vellumark] MCP Server listening on " + address_), std::string::npos) << first;
  EXPECT_TRUE(mcp::IS_SERVER_RUNNING.load());
  // The flag says that a connector is up; the control says that this process owns its thread. The
  // two differ when another instance serves the port.
  EXPECT_TRUE(mcp::server_control_held());

  // The running connector answers with the real dispatcher.
  HttpReply pong = post(port_, "/mcp", kPing);
  EXPECT_EQ(pong.status, 200);
  EXPECT_EQ(pong.body, R"({"jsonrpc":"2.0","result":{},"id":3})");

  test_support::CaptureStdout out;
  // A duplicate start is a success, not an error, and leaves the running server alone.
  EXPECT_TRUE(mcp::start_mcp_server("db", "vault", address_, common::AppHandle()));
  EXPECT_EQ(out.finish(), "[Vellumark] MCP Server is already running. Skipping duplicate startup.\n");

  EXPECT_EQ(stop_line(), "[Vellumark] MCP server stopped.\n");
  EXPECT_FALSE(mcp::IS_SERVER_RUNNING.load());
  EXPECT_FALSE(mcp::server_control_held());
  EXPECT_FALSE(port_answers(port_));
  EXPECT_EQ(stop_line(), "") << "nothing runs: success without a line";
}

TEST_F(Lifecycle, StartRefusesASecondConnectorWhereOneAlreadyAnswersTheHealthRoute) {
  // Another instance's connector on the port.
  RunningServer other(mcp::build_connector_router(mcp::McpState::create("x", "y", common::AppHandle())), address_);
  // With the flag clear, the start has to find the other connector by its health answer on the
  // port.
  mcp::IS_SERVER_RUNNING.store(false);

  test_support::CaptureStdout out;
  EXPECT_TRUE(mcp::start_mcp_server("db", "vault", address_, common::AppHandle()));
  EXPECT_EQ(out.finish(),
            "[Vellumark] MCP server already reachable at " + address_ + " (another Rodazavur Adure instance). Reusing.\n");
  EXPECT_TRUE(mcp::IS_SERVER_RUNNING.load());
  EXPECT_FALSE(mcp::server_control_held()) << "no second server thread";

  // The flag is set but no control is held, so there is no thread to stop. The stop reports that
  // as an error and changes neither the flag nor the other connector.
  auto stopped = mcp::stop_mcp_server();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), mcp::kAnotherInstanceStopError);
  EXPECT_TRUE(mcp::IS_SERVER_RUNNING.load());
  EXPECT_TRUE(port_answers(other.port()));
}

TEST_F(Lifecycle, StartReportsFailureAndLeavesTheFlagClearWhenNoThreadCanBeCreated) {
  // Fails without calling either bind callback, so the start has to take the failure from the
  // returned error and not wait for word about the port.
  mcp::set_server_spawner([](std::string, std::shared_ptr<const mcp::http::Router>, mcp::ShutdownReceiver,
                             mcp::OnBound, mcp::OnBindFailed) -> common::Result<std::thread, std::string> {
    return common::Err(std::string("failed to spawn thread"));
  });
  common::Result<void, mcp::McpServerError> started;
  {
    test_support::CaptureStdout quiet;
    started = mcp::start_mcp_server("db", "vault", address_, common::AppHandle());
  }
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "MCP server failed to start: failed to spawn thread");
  EXPECT_FALSE(mcp::IS_SERVER_RUNNING.load());
  EXPECT_FALSE(mcp::server_control_held());

  // With threads available again the next start succeeds at once.
  mcp::set_server_spawner({});
  // Nothing left by the failed start may get in the way here: a flag still set would make this
  // start skip as a duplicate.
  start();
  EXPECT_TRUE(mcp::server_control_held());
}

// The start counts as a success although no connector runs: the notice server takes the port and
// tells agents why.
TEST_F(Lifecycle, RetiredVersionGetsTheNoticeServerInsteadOfAConnector) {
  mcp::hooks::set_retired_source([] { return mcp::hooks::RetiredState{true, "retired"}; });
  test_support::CaptureStdout out;
  EXPECT_TRUE(mcp::start_mcp_server("db", "vault", address_, common::AppHandle()));
  EXPECT_NE(out.finish().find("[Vellumark] This version has been retired; the connector will not start on " +
                              address_ + ". Update Rodazavur Adure.\n"),
            std::string::npos);
  EXPECT_FALSE(mcp::server_control_held());
  ASSERT_TRUE(eventually([&] { return port_answers(port_); }));
  HttpReply health = get(port_, "/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.json()["status"], "app_retired");
}

TEST_F(Lifecycle, StartTakesThePortFromTheNoticeServerAndStopEndsEveryStream) {
  // The 503 on the health route shows that the notice server holds the port before the connector
  // starts on the same address.
  mcp::serve_connector_off_notice(address_);
  ASSERT_TRUE(eventually([&] { return port_answers(port_); }));
  EXPECT_EQ(get(port_, "/health").status, 503);

  // The start has to get the notice server off the port first, as both use the same address.
  // "healthy" in place of 503 proves the change.
  start();
  EXPECT_EQ(get(port_, "/health").json()["status"], "healthy");

  StreamClient sse(port_, "/sse");
  auto endpoint = sse.next_event();
  ASSERT_TRUE(endpoint);
  // "session_id=" is 11 characters long, so this takes what follows it: data ending in
  // "session_id=abc" gives "abc".
  const std::string sid = endpoint->data.substr(endpoint->data.find("session_id=") + 11);
  HttpReply init = post(port_, "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  const std::string streamable = init.header("mcp-session-id");
  // A GET with the session id opens the second kind of stream, so the stop below has one of each
  // to end.
  StreamClient listening(port_, "/mcp", {{"mcp-session-id", streamable}});
  ASSERT_EQ(listening.status, 200);

  EXPECT_EQ(stop_line(), "[Vellumark] MCP server stopped.\n");
  EXPECT_TRUE(sse.ends_within(3s));
  EXPECT_TRUE(listening.ends_within(3s));
  {
    auto sessions = mcp::shared_sse_sessions();
    // The session table is shared with the server, so it is read only under its mutex, here as
    // elsewhere.
    std::lock_guard<std::mutex> lock(sessions->mutex);
    EXPECT_TRUE(sessions->streams.empty());
  }

  // A restart forgets the sessions handed out before it, streamable and
  // event-stream alike: both are not found, the client's cue to start anew.
  start();
  StreamClient forgotten(port_, "/mcp", {{"mcp-session-id", streamable}});
  EXPECT_EQ(forgotten.status, 404);
  HttpReply old = post(port_, "/message?session_id=" + sid, kPing);
  EXPECT_EQ(old.status, 404);
}

// The start answers only once the port is bound: a port another program
// holds is a failure that says why, never a "started" that is not.
TEST_F(Lifecycle, StartOnAPortHeldByAnotherProgramFailsWithTheReason) {
  asio::io_context ioc;
  // Binds and listens but accepts nothing, so no health answer ever comes and the start can't take
  // it for another instance's connector.
  tcp::acceptor squatter(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  common::Result<void, mcp::McpServerError> started;
  {
    test_support::CaptureStdout quiet;
    started = mcp::start_mcp_server("db", "vault", address_, common::AppHandle());
  }
  ASSERT_FALSE(started) << "a start reported on a port it never bound";
  EXPECT_EQ(started.error().display(), "MCP server failed to start: port " + std::to_string(port_) + " is in use");
  EXPECT_FALSE(mcp::IS_SERVER_RUNNING.load());
  EXPECT_FALSE(mcp::server_control_held()) << "nothing of the failed start is kept";
  // After a failed start there is nothing to stop, and that is a success.
  EXPECT_TRUE(mcp::stop_mcp_server());

  // Once the port is free the same start serves.
  squatter.close();
  start();
  EXPECT_TRUE(mcp::server_control_held());
}

}  // namespace
