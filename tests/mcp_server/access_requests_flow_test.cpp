// A refusal becomes an access request the user sees; once approved, the
// agent's retry goes through. Over real HTTP with a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "agent_server_fixture.hpp"
#include "db/access_requests/requests.hpp"

namespace {

using common::Json;

// Follows an access request from refusal to approval, mostly by posting tool calls to the
// fixture's server and then reading the database, the recorded UI events, the notifier and the
// shell. A refused call leaves one pending request per agent and need, and repeats only raise its
// attempts. The last test skips HTTP and calls the handler from several threads, to show that the
// same holds when first calls race.
class AccessRequestFlow : public agent_server_test::AgentServer {};

TEST_F(AccessRequestFlow, RefusalIsAnnouncedApprovedAndThenHonoured) {
  register_echo_tool("search_memory");
  const connector_test::HeaderList ua = {{"User-Agent", "claude-code/2.0"}};
  const std::string call =
      request("tools/call", Json::parse(R"({"name":"search_memory","arguments":{"query":"taxes"}})"), 21);

  auto refused = post(call, ua).json();
  EXPECT_EQ(refused["error"]["code"], -32001);
  EXPECT_EQ(refused["id"], 21);
  // The reply does not prove that the notifier has been called yet, so this waits, up to ten
  // seconds, before shown()[0] is read.
  ASSERT_TRUE(notifier_->wait_for(1));
  auto shown = notifier_->shown()[0];
  EXPECT_EQ(shown.summary, "Agent requesting access");
  EXPECT_EQ(shown.body, "\"claude-code/2.0\" wants communication access (search, facts, tasks). Click to review.");
  EXPECT_EQ(shown.sound_name, "message-new-instant");
  EXPECT_EQ(shown.actions, (std::vector<std::pair<std::string, std::string>>{{"default", "Review"}}));
  EXPECT_EQ(shown.icon, mcp_server::running_executable_name());
  EXPECT_EQ(shell_->tooltips(), (std::vector<std::string>{"Rodazavur Adure \u2014 1 access request waiting"}));

  // Asking again soon after adds an attempt and refreshes the UI, quietly.
  post(call, ua);
  auto announced = events_->named("access-request");
  // One event per refusal. The second carries only the count, still 1 because the repeat joined
  // the waiting request instead of opening another.
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[1].dump(), R"({"pending":1})");
  EXPECT_EQ(notifier_->shown().size(), 1u);

  auto pending = db::access_requests::list_pending(db()).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["agent_id"], "claude-code/2.0");
  EXPECT_EQ(pending[0]["attempts"], 2);
  // Approval works on the database alone and is given no application handle, so the tray keeps its
  // old text until the announcement below passes a count of 0.
  auto approved = db::access_requests::approve(db(), pending[0]["id"].get<std::string>(), std::nullopt);
  ASSERT_TRUE(approved.ok()) << approved.error().display();
  mcp_server::announce_access_requests(state_.app_handle, 0, std::nullopt);
  EXPECT_EQ(shell_->tooltips().back(), "Rodazavur Adure");

  // The very same body is sent again, so only the approval can explain the different outcome. The
  // echo tool reports the agent name it was handed, which here came from the User-Agent header.
  auto served = post(call, ua).json();
  EXPECT_EQ(served["id"], 21);
  EXPECT_EQ(served["result"]["structuredContent"]["agent"], "claude-code/2.0");
  EXPECT_EQ(served["result"]["structuredContent"]["arguments"], Json::parse(R"({"query":"taxes"})"));
  EXPECT_TRUE(db::access_requests::list_pending(db()).value().empty());
}

TEST_F(AccessRequestFlow, UnknownToolAsksForFullReadWriteBeforeItIsFoundUnknown) {
  // The flags are profile, communication and full_rw in that order. Communication alone is not
  // enough here, since a name the server does not know is held to the widest scope.
  grant("claude", false, true, false);
  const connector_test::HeaderList ua = {{"User-Agent", "claude"}};
  auto refused = post(request("tools/call", Json::parse(R"({"name":"Search_Memory"})")), ua).json();
  EXPECT_EQ(refused["error"]["message"],
            "Access denied: agent 'claude' lacks 'full_rw' scope for 'Search_Memory'. Grant it in Rodazavur Adure's Agents "
            "page (Access tab).");
  auto pending = db::access_requests::list_pending(db()).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["target"], "full_rw");
  // With full_rw granted, the same call passes the scope check and gets as far as the lookup,
  // which answers -32601 instead of a refusal.
  grant("claude", false, false, true);
  EXPECT_EQ(post(request("tools/call", Json::parse(R"({"name":"Search_Memory"})")), ua).body,
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Tool 'Search_Memory' not found"},"id":1})");
}

TEST_F(AccessRequestFlow, SimultaneousFirstCallsOfANewAgentAreAllRefusedIntoOneRequest) {
  register_echo_tool("search_memory");
  constexpr int kCallers = 8;
  mcp_server::http::Headers headers;
  headers.set(boost::beast::http::field::user_agent, "racer/1.0");
  // The handler is called directly, so this endpoint is just a value handed to it and no
  // connection is made from it.
  const auto client = mcp_server::http::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 40000);
  const std::string call = request("tools/call", Json::parse(R"({"name":"search_memory"})"));
  std::vector<std::string> replies(kCallers);
  {
    // The threads are joined inside this block, so the capture outlasts whatever they print.
    test_support::CaptureStdout quiet;
    std::atomic<int> ready{0};
    std::vector<std::thread> callers;
    for (int idx = 0; idx < kCallers; ++idx)
      callers.emplace_back([&, idx] {
        // Each thread counts itself in and then yields until all eight have arrived, so that the
        // calls start as close together as possible.
        ++ready;
        while (ready.load() < kCallers) std::this_thread::yield();
        // The vector already has its full size and each thread writes only its own element, so no
        // lock is needed. The index is captured by value because the loop goes on changing it.
        replies[idx] = mcp_server::mcp_message_handler(state_, headers, client, {}, call).body();
      });
    for (auto& caller : callers) caller.join();
  }
  for (const auto& reply : replies) EXPECT_EQ(Json::parse(reply)["error"]["code"], -32001) << reply;
  auto pending = db::access_requests::list_pending(db()).value();
  ASSERT_EQ(pending.size(), 1u);
  // Eight refusals must give exactly 8 attempts; a lost update would show as a smaller number.
  EXPECT_EQ(pending[0]["attempts"], kCallers);
  auto rows = db::list_agent_scopes(db()).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["agent_id"], "racer/1.0");
  // Every refusal refreshed the count; only one told the user.
  auto announced = events_->named("access-request");
  ASSERT_EQ(announced.size(), static_cast<std::size_t>(kCallers));
  EXPECT_EQ(std::count_if(announced.begin(), announced.end(), [](const Json& e) { return e.contains("wants"); }), 1);
  ASSERT_TRUE(notifier_->wait_for(1));
  EXPECT_EQ(notifier_->shown().size(), 1u);
}

}  // namespace
