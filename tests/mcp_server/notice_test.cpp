// The notice replies and the connector-off notice server.
#include "mcp_server/notice.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/connector_commands.hpp"
#include "connector_test_support.hpp"
#include "mcp_server/hooks.hpp"

namespace {

using namespace connector_test;
using namespace std::chrono_literals;
namespace mcp = mcp_server;

// Written out in full, so any change to the wording the agents get fails here. The other tests
// compare against it in JSON form, with Json(...).dump() adding the quotes and escapes.
const std::string kOffText =
    "[connector_off] Rodazavur Adure is running, but its AI tool connector has been turned off. "
    "Your agent cannot use the vault until it is turned back on. Do not retry until your user "
    "confirms it is fixed. Tell your user: Open Rodazavur Adure and turn the AI tool connector back "
    "on (the plug icon in the top bar, or Agents > Connect > Start Connector).";

common::Json body_of(const mcp::http::Response& res) { return common::Json::parse(res.body()); }

// Calls the reply builder directly, with no server. Discovery methods succeed even though the
// connector is off, so that a client can connect and show the reason instead of just failing.
TEST(NoticeReply, AnswersTheDiscoveryMethodsAndRefusesTheRest) {
  const auto off = mcp::connector_off_notice();
  EXPECT_EQ(mcp::notice_text(off), kOffText);

  // The list holds a single status tool, whose description tells an agent when to call it.
  auto list = mcp::notice::mcp_reply(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})", off);
  EXPECT_EQ(list.result_int(), 200u);
  EXPECT_EQ(list.body(),
            R"({"jsonrpc":"2.0","result":{"tools":[{"name":"vellumark_drive_status","description":)"
            R"("Says whether Rodazavur Adure is currently available to agents and, if not, why and )"
            R"(what the user should do. Call this when other Rodazavur Adure tools are missing or )"
            R"(failing.","inputSchema":{"type":"object","properties":{}}}]},"id":7})");

  struct Init {
    std::string params;
    std::string version;
  };
  // A known protocol version is echoed back. An unknown one, a number instead of a string, or none
  // at all gives 2025-03-26, so a bad version never fails the handshake.
  for (const auto& c : {Init{R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
                        Init{R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
                        Init{R"({"protocolVersion":"2099-01-01"})", "2025-03-26"},
                        Init{R"({"protocolVersion":20250618})", "2025-03-26"}, Init{"{}", "2025-03-26"}}) {
    auto res = mcp::notice::mcp_reply(
        R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":)" + c.params + "}", off);
    EXPECT_EQ(res.result_int(), 200u);
    // Compared as text, so the order of the keys counts too. The notice goes into the instructions
    // field, where a client gets it without calling a tool.
    EXPECT_EQ(res.body(), R"({"jsonrpc":"2.0","result":{"protocolVersion":")" + c.version +
                              R"(","capabilities":{"tools":{}},"serverInfo":{"name":"Rodazavur Adure"},)"
                              R"("instructions":)" + common::Json(kOffText).dump() + R"(},"id":"i"})");
  }

  struct Call {
    std::string params;
    bool is_error;
  };
  // Asking for the status tool is a proper answer and not an error. Any other tool name, or none,
  // gets the same text marked as an error, still with HTTP 200.
  for (const auto& c : {Call{R"({"name":"vellumark_drive_status"})", false},
                        Call{R"({"name":"search_memory"})", true}, Call{"{}", true}}) {
    auto res = mcp::notice::mcp_reply(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + c.params + "}", off);
    EXPECT_EQ(res.result_int(), 200u);
    common::Json result = body_of(res)["result"];
    EXPECT_EQ(result["content"], common::Json::parse(R"([{"type":"text","text":)" +
                                                     common::Json(kOffText).dump() + "}]"));
    EXPECT_EQ(result["structuredContent"].dump(),
              R"({"status":"connector_off","vellumark_drive":"running","action":)" +
                  common::Json(off.action).dump() + "}");
    EXPECT_EQ(result["isError"], c.is_error) << c.params;
  }

  struct Simple {
    std::string method;
    std::string result;
  };
  // These get valid empty results, so clients that ask for them on connecting carry on.
  for (const auto& c : {Simple{"ping", "{}"}, Simple{"prompts/list", R"({"prompts":[]})"},
                        Simple{"resources/list", R"({"resources":[]})"}}) {
    auto res = mcp::notice::mcp_reply(R"({"jsonrpc":"2.0","id":2,"method":")" + c.method + "\"}", off);
    EXPECT_EQ(res.body(), R"({"jsonrpc":"2.0","result":)" + c.result + R"(,"id":2})");
  }

  // A notification expects no reply, hence 202 and an empty body.
  auto note = mcp::notice::mcp_reply(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", off);
  EXPECT_EQ(note.result_int(), 202u);
  EXPECT_EQ(note.body(), "");
}

// An id is echoed only if it is a number or a string; anything else, or a body that isn't a single
// JSON object, gives null. The id is kept even when the method is what's wrong, as with the
// numeric method 7.
TEST(NoticeReply, ErrorReplyEchoesOnlyNumberAndStringIds) {
  const auto off = mcp::connector_off_notice();
  struct Case {
    std::string body;
    std::string id;
  };
  // "notifications" without a slash is no notification and gets an error with its id 4. A batch
  // gets one error with a null id, although the request inside it would have been answered on its
  // own.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":"r1","method":"resources/read"})", "\"r1\""},
      {R"({"jsonrpc":"2.0","id":3,"method":"prompts/get"})", "3"},
      {R"({"jsonrpc":"2.0","id":2.5,"method":"unknown"})", "2.5"},
      {R"({"jsonrpc":"2.0","id":4,"method":"notifications"})", "4"},
      {R"({"jsonrpc":"2.0","id":true,"method":"nope"})", "null"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"nope"})", "null"},
      {R"({"jsonrpc":"2.0","id":5,"method":7})", "5"},
      {R"([{"jsonrpc":"2.0","id":6,"method":"tools/list"}])", "null"},
      {"", "null"},
      {"not json", "null"},
  };
  for (const auto& c : cases) {
    auto res = mcp::notice::mcp_reply(c.body, off);
    EXPECT_EQ(res.result_int(), 503u) << c.body;
    // 503 goes with a retry hint of 300 seconds, since the connector may be turned on again.
    EXPECT_EQ(res[mcp::http::bhttp::field::retry_after], "300");
    EXPECT_EQ(res.body(), R"({"jsonrpc":"2.0","error":{"code":-32001,"message":)" +
                              common::Json(kOffText).dump() +
                              R"(,"data":{"reason":"connector_off","vellumark_drive":"running","action":)" +
                              common::Json(off.action).dump() + R"(}},"id":)" + c.id + "}")
        << c.body;
  }

  // A notice with another reason brings its own status: here 403, and no Retry-After header.
  auto lan = mcp::notice::mcp_reply(R"({"id":1,"method":"resources/read"})", mcp::network_access_off_notice());
  EXPECT_EQ(lan.result_int(), 403u);
  EXPECT_EQ(lan.count(mcp::http::bhttp::field::retry_after), 0u);
  EXPECT_EQ(body_of(lan)["error"]["data"]["reason"], "network_access_off");
}

// Runs the notice server on a real port. That server, the retired source and the running flag are
// process-wide, so the destructor resets them after each test.
class NoticeServer : public ::testing::Test {
 protected:
  ~NoticeServer() override {
    mcp::stop_notice_server();
    mcp::hooks::set_retired_source({});
    mcp::IS_SERVER_RUNNING.store(false);
  }
  // Starts the notice server and answers its port (0 when none started).
  static unsigned short serve(const std::string& address) {
    // Shared because a promise can't be copied while the callback may be. The local pointer also
    // keeps the promise alive during the wait: a callback dropped without being called leads to
    // the timeout and 0, not to a broken-promise exception.
    auto bound = std::make_shared<std::promise<unsigned short>>();
    auto port = bound->get_future();
    mcp::serve_connector_off_notice(address, [bound](const tcp::endpoint& ep) { bound->set_value(ep.port()); });
    if (port.wait_for(5s) != std::future_status::ready) return 0;
    return port.get();
  }
};

// Only the health route has a reply of its own. On other paths the body decides: "/anything" with
// a tools/list request gets the list, and a GET without a body gets the error.
TEST_F(NoticeServer, HealthAnswers503AndEveryOtherRequestTheMcpNotice) {
  const unsigned short port = serve(kLocal);
  ASSERT_NE(port, 0);
  HttpReply health = get(port, "/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.header("retry-after"), "300");
  EXPECT_EQ(health.header("access-control-allow-origin"), "*");
  const auto off = mcp::connector_off_notice();
  // The version is part of the reply here because the caller is local; the next test shows it left
  // out.
  EXPECT_EQ(health.body, common::Json({{"status", "connector_off"},
                                       {"service", "Rodazavur Adure MCP Server"},
                                       {"vellumark_drive", "running"},
                                       {"message", off.message},
                                       {"action", off.action},
                                       {"version", "1.8.1"}})
                             .dump());

  HttpReply list = post(port, "/anything", R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.json()["result"]["tools"][0]["name"], "vellumark_drive_status");

  HttpReply stream = get(port, "/sse");  // an agent expecting a stream gets the error at once
  EXPECT_EQ(stream.status, 503);
  EXPECT_TRUE(stream.json()["id"].is_null());

  // The same method got a normal list above, but with 70000 bytes of padding the request isn't
  // answered as such. Its id 8 isn't echoed either, so the reply is the error with a null id.
  const std::string padded = R"({"jsonrpc":"2.0","id":8,"method":"tools/list","pad":")" +
                             std::string(70000, 'x') + "\"}";
  HttpReply big = post(port, "/mcp", padded);
  EXPECT_EQ(big.status, 503);
  EXPECT_TRUE(big.json()["id"].is_null());

  // The port has to be free when the stop returns, as a connector start may want it right away.
  mcp::stop_notice_server();
  EXPECT_FALSE(port_answers(port));
}

// A caller reached through kMappedLoopback doesn't count as local, so the version is held back
// while the status stays the same.
TEST_F(NoticeServer, HealthLeavesTheVersionOutForAnotherComputer) {
  const unsigned short port = serve(kMappedLoopback);
  ASSERT_NE(port, 0);
  HttpReply health = get(port, "/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_FALSE(health.json().contains("version"));
  EXPECT_EQ(health.json()["status"], "connector_off");
}

// The retired state is read anew for each request, so one running server switches its notice both
// ways.
TEST_F(NoticeServer, FollowsRetirementPerRequestWithoutARestart) {
  const unsigned short port = serve(kLocal);
  ASSERT_NE(port, 0);
  mcp::hooks::set_retired_source([] { return mcp::hooks::RetiredState{true, "Blocked."}; });
  HttpReply retired = get(port, "/health");
  EXPECT_EQ(retired.json()["status"], "app_retired");
  // For a retired version the action must tell the user where to get a new one, so it has to
  // contain the download page.
  EXPECT_NE(retired.json()["action"].get<std::string>().find(mcp::hooks::download_page_url()),
            std::string::npos);
  HttpReply call = post(port, "/mcp", R"({"id":1,"method":"resources/read"})");
  EXPECT_EQ(call.status, 503);
  EXPECT_EQ(call.json()["error"]["data"]["reason"], "app_retired");

  // An empty source counts as not retired, which brings the connector-off notice back on the next
  // request.
  mcp::hooks::set_retired_source({});
  EXPECT_EQ(get(port, "/health").json()["status"], "connector_off");
}

TEST_F(NoticeServer, StartingAgainReplacesTheOldOneButNeverRunsBesideTheConnector) {
  const unsigned short first = serve(kLocal);
  ASSERT_NE(first, 0);
  // No stop in between: starting again ends the earlier server by itself, so there is never more
  // than one.
  const unsigned short second = serve(kLocal);
  ASSERT_NE(second, 0);
  EXPECT_FALSE(port_answers(first));
  EXPECT_TRUE(port_answers(second));

  mcp::stop_notice_server();
  EXPECT_FALSE(port_answers(second));

  // With the flag set, the call returns without binding. The callback never fires, so the next
  // check takes the full five seconds of the wait.
  mcp::IS_SERVER_RUNNING.store(true);  // a connector answers on the port
  EXPECT_EQ(serve(kLocal), 0);         // nothing bound
}

// A failure while the context was locked may have left it half changed. The command then reports
// an error and starts nothing rather than work with such a context.
TEST(NoticeCommand, PoisonedContextStartsNothing) {
  auto context = app::make_app_context(app::AppContext{"db", "vault", 3001});
  try {
    auto guard = context->lock();
    // Thrown while guard is still alive, so the lock is released during unwinding, and that marks
    // the context as poisoned.
    throw std::runtime_error("a task failed while holding the context");
  } catch (const std::runtime_error&) {
  }
  auto result = app::connector_commands::serve_connector_off_notice(context);
  ASSERT_FALSE(result);
  // The error comes back as a value; the command neither throws nor waits on the lock.
  EXPECT_EQ(result.error(), "poisoned lock: another task failed inside");
}

}  // namespace
