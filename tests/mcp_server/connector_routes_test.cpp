// The connector's router on a real server: routes, layers, the gate with the
// pairing code and the lockout, and the health route.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "connector_test_support.hpp"
#include "mcp_server/gate.hpp"
#include "mcp_server/pairing_code.hpp"
#include "mcp_server/routes.hpp"
#include "test_support.hpp"

namespace {

using namespace connector_test;
using namespace std::chrono_literals;
namespace mcp = mcp_server;

// Sends real HTTP requests to the connector's router and checks which ones get through the gate,
// the body limit and the query parsing. start() serves the router on a loopback address, and a
// recording dispatcher takes the place of the real one, so calls() shows what got through. The
// address passed to start() decides how the gate sees the client: kLocal is this computer,
// kMappedLoopback another one. The dispatcher, the cached code, the LAN switch and the gate's
// clock are process-wide, so the fixture sets them up and resets them around each test.
constexpr const char* kCode = "0123456789abcdef";
// The numeric id 5 matters: a refusal that answers with a null id shows that the body was not read
// for it.
const std::string kToolsList = R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})";

// What the dispatcher was given for one message; session_id stays empty when the query has none,
// and client is the address without its port.
struct DispatchCall {
  std::optional<std::string> session_id;
  std::string body;
  std::string client;
};

class ConnectorRoutes : public ::testing::Test {
 protected:
  // The environment points to the code file before the cached code is dropped, so a code kept from
  // an earlier test cannot be used in its place.
  ConnectorRoutes()
      : code_env_("VELLUMARK_PAIRING_CODE_FILE", dir_.str("code")),
        origins_env_("VELLUMARK_MCP_ALLOWED_ORIGINS", nullptr) {
    test_support::write_file(dir_.path() / "code", kCode);
    mcp::pairing::forget_cached_code();
    mcp::LAN_ACCESS_ALLOWED.store(false);
    // Runs on the server's thread, hence the lock. The fixed "dispatched" result lets a test tell
    // a dispatched reply from one the gate wrote itself.
    mcp::set_message_dispatcher([this](const mcp::McpState& state, const mcp::http::Headers&,
                                       const tcp::endpoint& client, const mcp::MessageParams& params,
                                       const std::string& body) {
      EXPECT_EQ(state.db_path, "/vault/db");
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({params.session_id, body, client.address().to_string()});
      return mcp::http::json_response(mcp::http::bhttp::status::ok,
                                      common::Json{{"jsonrpc", "2.0"}, {"result", "dispatched"}, {"id", 5}});
    });
  }
  // The dispatcher captures this, so it is removed before the members go. The servers are locals
  // of the test body and are already stopped and joined by now, so no request can still be inside
  // it.
  ~ConnectorRoutes() override {
    mcp::set_message_dispatcher({});
    mcp::LAN_ACCESS_ALLOWED.store(false);
    mcp::pairing::forget_cached_code();
  }

  // Port 0 in the address gives each server a free port of its own, so two can run side by side;
  // ask port() for the number.
  std::unique_ptr<RunningServer> start(const std::string& address) {
    auto state = mcp::McpState::create("/vault/db", "/vault", common::AppHandle());
    return std::make_unique<RunningServer>(mcp::build_connector_router(state), address);
  }
  std::vector<DispatchCall> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  static std::string reason_of(const HttpReply& r) { return r.json()["error"]["data"]["reason"]; }

  test_support::TempDir dir_;
  test_support::ScopedEnv code_env_;
  test_support::ScopedEnv origins_env_;
  // Stands still unless a test advances it, so failed codes within a test fall into one window
  // however slowly it runs.
  ManualGateClock clock_;
  std::mutex mutex_;
  std::vector<DispatchCall> calls_;
};

TEST_F(ConnectorRoutes, HealthAnswersCompactJsonWithMoreForThisComputer) {
  auto server = start(kLocal);
  HttpReply local = get(server->port(), "/health", {{"Origin", "https://any.example"}});
  EXPECT_EQ(local.status, 200);
  // Compared as text, so key order and the lack of spaces are part of the check.
  EXPECT_EQ(local.body,
            R"({"status":"healthy","service":"Rodazavur Adure MCP Server","version":"1.8.1",)"
            R"("network_access":"this_computer_only"})");
  EXPECT_EQ(local.header("access-control-allow-origin"), "*");
  EXPECT_EQ(local.header("content-type"), "application/json");

  mcp::LAN_ACCESS_ALLOWED.store(true);  // no restart needed
  EXPECT_EQ(get(server->port(), "/health").json()["network_access"], "on");

  mcp::LAN_ACCESS_ALLOWED.store(false);
  // The same route leaves out the version and the network state for a client that counts as
  // another computer.
  auto remote_server = start(kMappedLoopback);
  HttpReply remote = get(remote_server->port(), "/health");
  EXPECT_EQ(remote.status, 200);  // no gate in front, even with network access off
  EXPECT_EQ(remote.body, R"({"status":"healthy","service":"Rodazavur Adure MCP Server"})");
}

TEST_F(ConnectorRoutes, EveryPostRouteReachesTheDispatcherWithItsInputs) {
  auto server = start(kLocal);
  for (const char* path : {"/", "/sse", "/message", "/mcp", "/rpc"}) {
    HttpReply r = post(server->port(), path, kToolsList);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.json()["result"], "dispatched") << path;
  }
  // Shows form decoding: "+" becomes a space and "%21" becomes "!", so a+b%21 arrives as "a b!".
  // The wrong pairing code does no harm because a local client needs none.
  post(server->port(), "/message?session_id=a+b%21&pairing_code=x", "{}");
  auto seen = calls();
  ASSERT_EQ(seen.size(), 6u);
  // Each post waits for its reply before the next is sent, so the first five entries are the
  // loop's calls in order.
  for (std::size_t idx = 0; idx < 5; ++idx) {
    EXPECT_EQ(seen[idx].body, kToolsList);
    EXPECT_FALSE(seen[idx].session_id.has_value());
    EXPECT_EQ(seen[idx].client, "127.0.0.1");
  }
  EXPECT_EQ(seen[5].session_id, std::optional<std::string>("a b!"));
}

TEST_F(ConnectorRoutes, PathsMatchExactlyAndUnservedMethodsGet405) {
  auto server = start(kLocal);
  using bhttp::verb;
  struct Case {
    verb method;
    std::string target;
    int status;
    // Compared exactly, order included; an empty string means that no Allow header came, since
    // header() returns "" for a missing one.
    std::string allow;
  };
  const std::vector<Case> cases = {
      {verb::get, "/message", 405, "POST"},
      {verb::get, "/rpc", 405, "POST"},
      {verb::put, "/mcp", 405, "GET,HEAD,POST"},
      {verb::options, "/mcp", 405, "GET,HEAD,POST"},  // gated routes answer no preflight
      {verb::delete_, "/sse", 405, "GET,HEAD,POST"},
      {verb::get, "/nope", 404, ""},
      {verb::get, "/MCP", 404, ""},
      {verb::post, "/mcp/", 404, ""},
      {verb::get, "/health", 200, ""},
      {verb::post, "/health", 405, "GET,HEAD"},
  };
  for (const auto& c : cases) {
    HttpReply r = send_request(server->port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("allow"), c.allow) << c.target;
    if (c.status != 200) {
      EXPECT_EQ(r.body, "") << c.target;
    }
  }
  // The GET handlers of the stream routes are reached: their streams open.
  for (const char* path : {"/", "/sse", "/mcp"}) {
    // An ordinary get() would wait for the end of a body that stays open; StreamClient returns
    // once the headers are in, and its destructor closes the connection.
    StreamClient stream(server->port(), path);
    EXPECT_EQ(stream.status, 200) << path;
    EXPECT_EQ(stream.header("content-type"), "text/event-stream") << path;
  }
}

TEST_F(ConnectorRoutes, HealthCorsAnswersPreflightItselfAndMarksEveryAnswer) {
  auto server = start(kLocal);
  HttpReply preflight = send_request(server->port(), bhttp::verb::options, "/health",
                                     {{"Origin", "https://page.example"},
                                      {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET");
  EXPECT_EQ(preflight.header("access-control-allow-headers"), "*");
  EXPECT_NE(preflight.header("vary").find("origin"), std::string::npos);

  HttpReply put = send_request(server->port(), bhttp::verb::put, "/health");
  EXPECT_EQ(put.status, 405);
  // The header is there on a refused method too, and although the request named no Origin.
  EXPECT_EQ(put.header("access-control-allow-origin"), "*");

  HttpReply full = get(server->port(), "/health");
  HttpReply head = send_request(server->port(), bhttp::verb::head, "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD announces the length of the body GET would send. Both requests must come from the same
  // kind of client, as the health body is shorter for another computer.
  EXPECT_EQ(head.header("content-length"), std::to_string(full.body.size()));
}

TEST_F(ConnectorRoutes, BodiesAndQueriesThatCannotBeReadNeverReachTheDispatcher) {
  auto server = start(kLocal);
  // Spaces are enough: the recording dispatcher never parses the body, so only its size and
  // encoding matter here.
  const std::string at_limit(mcp::kMaxMessageBody, ' ');
  {
    // The server answers an announced length past the limit without reading
    // the body, and closes: the rest of the body may meet a closed socket.
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    // Written by hand because send_request() throws when a write fails, and here the server may
    // close while the body is still being sent. The announced length is one byte over the limit.
    const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(at_limit.size() + 1) + "\r\n\r\n";
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(head), ec);
    // An error here is expected at times and is overwritten by the read below, which looks for the
    // reply already sent.
    asio::write(socket, asio::buffer(at_limit + "x"), ec);
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> reply;
    bhttp::read(socket, buffer, reply, ec);
    EXPECT_EQ(reply.result_int(), 413u) << ec.message();
  }
  // The bytes ff fe are not valid UTF-8.
  EXPECT_EQ(post(server->port(), "/mcp", "{\"bad\":\"\xff\xfe\"}").status, 400);
  // A repeated session_id is refused; neither value is picked.
  EXPECT_EQ(post(server->port(), "/mcp?session_id=a&session_id=b", "{}").status, 400);
  EXPECT_TRUE(calls().empty());
  // A body of exactly the limit passes, which also shows that the recorder works and the empty
  // list above means something.
  EXPECT_EQ(post(server->port(), "/mcp", at_limit).status, 200);
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(ConnectorRoutes, WebPagesAreRefusedUnlessTheirOriginIsListed) {
  auto server = start(kLocal);
  HttpReply refused = post(server->port(), "/mcp", kToolsList, {{"Origin", "https://evil.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(reason_of(refused), "browser_origin_refused");
  EXPECT_EQ(refused.json()["error"]["code"], -32001);
  EXPECT_TRUE(refused.json()["id"].is_null());  // the body's id 5 is not read
  EXPECT_NE(refused.json()["error"]["message"].get<std::string>().find("VELLUMARK_MCP_ALLOWED_ORIGINS."),
            std::string::npos);
  EXPECT_EQ(get(server->port(), "/sse", {{"Origin", "https://evil.example"}}).status, 403);

  test_support::ScopedEnv listed("VELLUMARK_MCP_ALLOWED_ORIGINS",
                                 std::string("https://first.example, HTTPS://Agent.Example "));
  EXPECT_EQ(post(server->port(), "/mcp", kToolsList, {{"Origin", "https://agent.example"}}).status, 200);
  EXPECT_EQ(post(server->port(), "/mcp", kToolsList, {{"Origin", "https://evil.example"}}).status, 403);
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(ConnectorRoutes, AnotherComputerNeedsThePairingCodeInTheHeaderOrTheQuery) {
  mcp::LAN_ACCESS_ALLOWED.store(true);
  auto server = start(kMappedLoopback);
  struct Case {
    std::string target;
    HeaderList headers;
    int status;
  };
  // The near misses differ by a last digit, a trailing space or a missing digit; letter case is
  // ignored. The two /nope rows show that the gate comes before routing: without a code the answer
  // is 401, and 404 appears only with the right one.
  const std::vector<Case> cases = {
      {"/mcp", {}, 401},
      {"/mcp", {{"X-Vellumark-Pairing-Code", "0123456789abcdee"}}, 401},
      {"/mcp", {{"X-Vellumark-Pairing-Code", kCode}}, 200},
      {"/mcp", {{"x-vellumark-pairing-code", "0123456789ABCDEF"}}, 200},
      {"/mcp?pairing_code=0123456789abcdef", {}, 200},
      {"/message?session_id=s1&pairing_code=0123456789abcdef", {}, 200},
      {"/mcp?pairing_code=0123456789abcdef%20", {}, 401},
      {"/mcp?pairing_code=0123456789abcde", {}, 401},
      // the header wins even when it is wrong and the query is right
      {"/mcp?pairing_code=0123456789abcdef", {{"X-Vellumark-Pairing-Code", "nope"}}, 401},
      {"/nope?pairing_code=0123456789abcdef", {}, 404},
      {"/nope", {}, 401},
  };
  // The clock does not move here, so all failures share one window. Six rows end in 401, under the
  // ten that lock an address; keep that in mind when adding wrong-code rows, or later rows turn
  // into 429.
  for (const auto& c : cases) {
    HttpReply r = post(server->port(), c.target, kToolsList, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (r.status == 401) {
      EXPECT_EQ(reason_of(r), "missing_or_invalid_pairing_code") << c.target;
      EXPECT_TRUE(r.json()["id"].is_null());
    }
  }
  // The four rows that expect 200; the 404 passed the gate but reached no route.
  EXPECT_EQ(calls().size(), 4u);
}

TEST_F(ConnectorRoutes, ThisComputerNamingAnotherHostNeedsTheCodeToo) {
  auto server = start(kLocal);
  // LAN access is off here, yet the answer asks for the code and is no network refusal: that
  // refusal goes by the client's address, the code check also by the Host name. A name under
  // .localhost still counts as this computer.
  EXPECT_EQ(post(server->port(), "/mcp", kToolsList, {{"Host", "laptop.lan:3001"}}).status, 401);
  EXPECT_EQ(post(server->port(), "/mcp", kToolsList,
                 {{"Host", "laptop.lan:3001"}, {"X-Vellumark-Pairing-Code", kCode}})
                .status,
            200);
  EXPECT_EQ(post(server->port(), "/mcp", kToolsList, {{"Host", "app.localhost:3001"}}).status, 200);
}

TEST_F(ConnectorRoutes, AnotherComputerWhileNetworkAccessIsOffIsToldHowToAskForAccess) {
  auto server = start(kMappedLoopback);
  // The right code does not help while network access is off.
  HttpReply call = post(server->port(), "/mcp",
                        R"({"jsonrpc":"2.0","id":"abc","method":"tools/call","params":{"name":"search"}})",
                        {{"X-Vellumark-Pairing-Code", kCode}});
  EXPECT_EQ(call.status, 200);  // tools/call is answered, as a notice
  EXPECT_EQ(call.json()["result"]["structuredContent"]["status"], "network_access_off");

  // Methods without a notice of their own get a 403 that echoes the request's id, so here the gate
  // does read the body, unlike in an origin refusal.
  HttpReply other = post(server->port(), "/rpc", R"({"jsonrpc":"2.0","id":"abc","method":"resources/read"})");
  EXPECT_EQ(other.status, 403);
  EXPECT_FALSE(other.has("retry-after"));
  EXPECT_EQ(reason_of(other), "network_access_off");
  EXPECT_EQ(other.json()["id"], "abc");

  // The list is answered by the gate with a status tool, so a 200 here does not mean the message
  // was dispatched; calls() stays empty to the end.
  HttpReply list = post(server->port(), "/mcp", kToolsList);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.json()["result"]["tools"][0]["name"], "vellumark_drive_status");
  EXPECT_EQ(get(server->port(), "/nope").status, 403);

  HttpReply page = post(server->port(), "/mcp", kToolsList, {{"Origin", "https://evil.example"}});
  EXPECT_EQ(reason_of(page), "browser_origin_refused");  // origin is tested first
  EXPECT_TRUE(calls().empty());
}

TEST_F(ConnectorRoutes, RepeatedWrongCodesLockTheAddressOutUntilItsWindowEnds) {
  mcp::LAN_ACCESS_ALLOWED.store(true);
  auto remote = start(kMappedLoopback);
  auto local = start(kLocal);
  const HeaderList right = {{"X-Vellumark-Pairing-Code", kCode}};
  const HeaderList wrong = {{"X-Vellumark-Pairing-Code", "ffffffffffffffff"}};

  // Failures fall at 0 s, 1 s and so on to 9 s, and the clock then stands at 10 s. The tenth wrong
  // code still gets 401; the lock shows on the next request, even with the right code.
  for (int attempt = 0; attempt < 10; ++attempt) {
    EXPECT_EQ(post(remote->port(), "/mcp", kToolsList, wrong).status, 401) << attempt;
    clock_.advance(1s);
  }
  HttpReply locked = post(remote->port(), "/mcp", kToolsList, right);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.json()["error"]["code"], -32029);
  EXPECT_EQ(reason_of(locked), "rate_limited");
  EXPECT_NE(locked.json()["error"]["message"].get<std::string>().find("wait up to 60 seconds"),
            std::string::npos);

  // 127.0.0.1 is another address: unaffected.
  HeaderList other_host = right;
  // Without a foreign Host name the local server would ask for no code, and the request would
  // prove nothing about the lockout.
  other_host.emplace_back("Host", "laptop.lan");
  EXPECT_EQ(post(local->port(), "/mcp", kToolsList, other_host).status, 200);

  clock_.advance(50s);  // 60 s since the first failure: still locked
  EXPECT_EQ(post(remote->port(), "/mcp", kToolsList, right).status, 429);
  // At 61 s the right code passes, although the last failure is only 52 s old. The tries made at
  // 10 s and 60 s while locked did not push the end back.
  clock_.advance(1s);
  EXPECT_EQ(post(remote->port(), "/mcp", kToolsList, right).status, 200);
}

}  // namespace
