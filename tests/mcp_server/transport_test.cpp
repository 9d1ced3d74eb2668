// The event-stream transports on a real connector router: GET "/sse" and
// "/" sessions, the streamable GET "/mcp" stream, and how replies and
// notifications reach an open stream.
#include <gtest/gtest.h>

#include "common/runtime_paths.hpp"
#include "connector_test_support.hpp"
#include "db/agent_scopes.hpp"
#include "db/schema.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/dispatcher.hpp"
#include "mcp_server/identity.hpp"
#include "mcp_server/routes.hpp"
#include "mcp_server/sse.hpp"
#include "test_support.hpp"

namespace {

using namespace connector_test;
using namespace std::chrono_literals;
namespace mcp = mcp_server;

// It carries an id, so it is a request and must be answered; the 7 is what the tests look for in
// the reply to tell that it belongs to this call.
const std::string kPing = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";

// Runs each test against a connector served on its own thread. The table of open streams is
// reached through shared_sse_sessions() and not through the fixture, so it is emptied before and
// after each test; otherwise entries left by one test would upset the counts of the next.
class Transport : public ::testing::Test {
 protected:
  // The dispatcher is in place and the table empty before the server starts, so the first request
  // already finds both.
  void SetUp() override {
    mcp::install_message_dispatcher();
    clear_sessions();
    server_ = std::make_unique<RunningServer>(mcp::build_connector_router(state_), kLocal);
  }
  // The server goes first, so the dispatcher it calls into is not taken away while it is still
  // serving.
  void TearDown() override {
    server_.reset();
    mcp::set_message_dispatcher({});
    clear_sessions();
  }
  static void clear_sessions() {
    auto sessions = mcp::shared_sse_sessions();
    std::lock_guard<std::mutex> lock(sessions->mutex);
    sessions->streams.clear();
  }
  // Counts table entries, not live connections: a stream whose client has gone still counts until
  // something removes its entry.
  static std::size_t session_count() {
    auto sessions = mcp::shared_sse_sessions();
    std::lock_guard<std::mutex> lock(sessions->mutex);
    return sessions->streams.size();
  }
  unsigned short port() const { return server_->port(); }
  // Opens GET /sse and answers the session id its endpoint names.
  std::string open_sse(std::unique_ptr<StreamClient>& stream) {
    // The caller owns the client, because the session's stream lasts only as long as this
    // connection stays open.
    stream = std::make_unique<StreamClient>(port(), "/sse");
    auto endpoint = stream->next_event();
    if (!endpoint) return {};
    return endpoint->data.substr(endpoint->data.find("session_id=") + 11);
  }


  mcp::McpState state_ = mcp::McpState::create("db", "vault", common::AppHandle());
  std::unique_ptr<RunningServer> server_;
};

TEST_F(Transport, SseAnnouncesItsPostEndpointFromHostAndForwardedScheme) {
  struct Case {
    HeaderList headers;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {{{"Host", "127.0.0.1:4000"}}, "http://127.0.0.1:4000/message?session_id="},
      {{{"Host", "127.0.0.1:4000"}, {"x-forwarded-proto", "https"}}, "https://127.0.0.1:4000/message?session_id="},
      {{{"", ""}}, "http://127.0.0.1:3001/message?session_id="},  // no Host at all
  };
  for (const auto& c : cases) {
    for (const std::string target : {"/sse", "/"}) {
      StreamClient stream(port(), target, c.headers);
      EXPECT_EQ(stream.status, 200);
      EXPECT_EQ(stream.header("content-type"), "text/event-stream");
      EXPECT_EQ(stream.header("cache-control"), "no-cache");
      auto endpoint = stream.next_event();
      ASSERT_TRUE(endpoint) << target;
      EXPECT_EQ(endpoint->event, "endpoint");
      // rfind with position 0 can match only at the very start, so 0 means "begins with". It is an
      // ASSERT because the id is cut out by the prefix's length just below.
      ASSERT_EQ(endpoint->data.rfind(c.prefix, 0), 0u) << endpoint->data;
      const std::string id = endpoint->data.substr(c.prefix.size());
      EXPECT_EQ(id.size(), 36u);
      EXPECT_EQ(common::ascii_lower(id), id);
    }
  }
}

TEST_F(Transport, RepliesTravelOnTheOpenStreamAndComeBackInTheBodyOnceItClosed) {
  std::unique_ptr<StreamClient> first, second;
  const std::string id = open_sse(first);
  const std::string other = open_sse(second);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_NE(id, other);

  // 202 with an empty body says the answer went to the stream; 200 says the answer is in the body
  // itself.
  HttpReply routed = post(port(), "/message?session_id=" + id, kPing);
  EXPECT_EQ(routed.status, 202);
  EXPECT_EQ(routed.body, "");
  auto reply = first->next_event();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->event, "message");
  EXPECT_EQ(reply->data, R"({"jsonrpc":"2.0","result":{},"id":7})");
  EXPECT_FALSE(second->next_event(300ms)) << "the other session's stream stays quiet";

  // The mcp-session-id header never routes onto a stream; only the query does.
  HttpReply by_header = post(port(), "/mcp", kPing, {{"mcp-session-id", id}});
  EXPECT_EQ(by_header.status, 200);
  EXPECT_EQ(by_header.json()["id"], 7);

  first->close();
  // The server learns of the hang-up on its own thread some time after close(). Posting before it
  // has marked the sender closed could still be answered with 202, so the test waits for the mark.
  ASSERT_TRUE(eventually([&] {
    auto sessions = mcp::shared_sse_sessions();
    std::lock_guard<std::mutex> lock(sessions->mutex);
    auto found = sessions->streams.find(id);
    return found != sessions->streams.end() && found->second->is_closed();
  })) << "a disconnected agent's stream is seen as closed";
  HttpReply fallback = post(port(), "/message?session_id=" + id, kPing);
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(fallback.json()["result"], common::Json::object());
  EXPECT_EQ(session_count(), 2u) << "a reply leaves the closed entry in the map";

  // A notification is acknowledged with or without a stream.
  for (const std::string& target : std::vector<std::string>{"/message?session_id=" + other, "/mcp"}) {
    HttpReply ack = post(port(), target, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(ack.status, 202) << target;
    EXPECT_EQ(ack.body, "");
  }
}

TEST_F(Transport, StreamableGetNeedsAKnownSessionAndTheNewestStreamWins) {
  StreamClient unknown(port(), "/mcp", {{"mcp-session-id", "no-such-session"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body(), "GET /mcp rejected: unknown session no-such-session");

  StreamClient anonymous(port(), "/mcp");
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_EQ(anonymous.header("content-type"), "text/event-stream");
  // Unlike "/sse", this stream does not announce an endpoint, so silence is the expected result.
  EXPECT_FALSE(anonymous.next_event(200ms)) << "nothing is queued at opening";

  // A session the dispatcher handed out at initialize.
  HttpReply init = post(port(), "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  const std::string sid = init.header("mcp-session-id");
  ASSERT_EQ(sid.size(), 36u);
  StreamClient older(port(), "/mcp", {{"mcp-session-id", sid}});
  EXPECT_EQ(older.status, 200);
  StreamClient newer(port(), "/mcp", {{"mcp-session-id", sid}});
  EXPECT_EQ(newer.status, 200);
  EXPECT_TRUE(older.ends_within(5s)) << "the replaced stream ends";
  // The session's entry now belongs to the newer stream, so a reply routed by the query must come
  // out there.
  HttpReply routed = post(port(), "/message?session_id=" + sid, kPing);
  EXPECT_EQ(routed.status, 202);
  auto reply = newer.next_event();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->event, "message");

  // Naming an SSE session takes its entry over and ends the /sse stream.
  std::unique_ptr<StreamClient> sse;
  const std::string sse_id = open_sse(sse);
  StreamClient takeover(port(), "/mcp", {{"mcp-session-id", sse_id}});
  EXPECT_EQ(takeover.status, 200);
  // A session has one entry in the table, so the new stream displaces the sender that fed "/sse",
  // and that stream ends.
  EXPECT_TRUE(sse->ends_within(5s));
}

TEST_F(Transport, BroadcastFromAnotherThreadReachesEveryOpenStreamAndSweepsClosedOnes) {
  std::unique_ptr<StreamClient> open, gone;
  const std::string open_id = open_sse(open);
  const std::string gone_id = open_sse(gone);
  // The streams' agents may read the notification: bind both sessions to
  // an agent that holds the communication tier in a real database.
  test_support::TempVault vault;
  {
    test_support::CaptureStdout quiet;
    ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok());
  }
  ASSERT_TRUE(db::update_agent_scope(vault.db_path(), "reader", false, true, false).ok());
  auto state = mcp::McpState::create(vault.db_path(), "vault", common::AppHandle());
  // The bindings go into this new state, not the fixture's state_, because this is the one handed
  // over as the notification audience next.
  for (const auto& id : {open_id, gone_id}) (*state.session_agents).value[id] = "reader";
  mcp::set_notification_audience(state);
  common::set_runtime_paths(vault.db_path(), "vault");  // whatever an earlier test recorded

  // The broadcast must find this sender already marked closed, so the test waits for that first.
  // The entry itself stays in the table meanwhile, which is why at() can look it up.
  gone->close();
  ASSERT_TRUE(eventually([&] {
    auto sessions = mcp::shared_sse_sessions();
    std::lock_guard<std::mutex> lock(sessions->mutex);
    return sessions->streams.at(gone_id)->is_closed();
  }));
  // Joined at once, so the broadcast has returned before the table is counted: two entries before
  // it, one after.
  std::thread([] { mcp::broadcast_notification("notifications/chat_message", {{"text", "hello"}}); }).join();
  auto pushed = open->next_event();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->event, "message");
  EXPECT_EQ(common::Json::parse(pushed->data)["method"], "notifications/chat_message");
  EXPECT_EQ(session_count(), 1u) << "the closed stream's entry is removed";
}

TEST_F(Transport, RemovingTheMapEntryEndsItsStream) {
  std::unique_ptr<StreamClient> stream;
  const std::string id = open_sse(stream);
  {
    auto sessions = mcp::shared_sse_sessions();
    std::lock_guard<std::mutex> lock(sessions->mutex);
    // Erasing drops the table's hold on the sender without telling the client or the stream
    // anything; that alone has to end the connection.
    sessions->streams.erase(id);
  }
  EXPECT_TRUE(stream->ends_within(5s));
}

TEST(SseWireFormat, EventsAndMultiLineData) {
  EXPECT_EQ(mcp::sse_event_text("message", R"({"a":1})"), "event: message\ndata: {\"a\":1}\n\n");
  // A line break inside the data would otherwise end the field, so each line gets its own "data: "
  // prefix, and the blank line closes the event.
  EXPECT_EQ(mcp::sse_event_text("x", "one\ntwo"), "event: x\ndata: one\ndata: two\n\n");
}

TEST(ResolveSessionId, QueryFirstThenUsableHeader) {
  mcp::http::Headers headers;
  EXPECT_EQ(mcp::resolve_session_id(std::nullopt, headers), std::nullopt);
  headers.set("mcp-session-id", "from-header");
  EXPECT_EQ(mcp::resolve_session_id(std::string("from-query"), headers), "from-query");
  EXPECT_EQ(mcp::resolve_session_id(std::nullopt, headers), "from-header");
  // The escape stops at "v", which is no hex digit, so the value holds one control character. Such
  // a header counts as absent, giving nullopt and not a damaged id.
  headers.set("mcp-session-id", "bad\x01value");
  EXPECT_EQ(mcp::resolve_session_id(std::nullopt, headers), std::nullopt);
}

}  // namespace
