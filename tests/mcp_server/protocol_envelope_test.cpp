// What MCP clients rely on of the message envelope and the transport, over
// the real connector router on loopback: JSON-RPC errors for malformed
// messages, batches by protocol version, sessions the server does not know,
// the protocol-version header, responses sent by the client and a wrong
// token on an event stream.
#include <gtest/gtest.h>

#include "agent_server_fixture.hpp"

namespace {

using agent_server_test::AgentServer;
using common::Json;

class Protocol : public AgentServer {};

const connector_test::HeaderList kNoHeaders;

TEST_F(Protocol, MalformedMessagesGetTheJsonRpcErrorNamingTheFault) {
  struct Case {
    std::string body;
    int status;
    int code;  // 0: no body at all
    Json id;
  };
  const Case cases[] = {
      // Not JSON: a parse error, as JSON, that does not echo the body.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"q":"private words)", 400, -32700, nullptr},
      {"not json at all, private words", 400, -32700, nullptr},
      {R"({"id":1,"method":"ping"})", 200, -32600, 1},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", 200, -32600, "a"},
      {R"({"jsonrpc":"2.0","id":{"n":1},"method":"ping"})", 200, -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", 200, -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", 200, -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200, -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":4})", 200, -32600, 4},
      {R"({"jsonrpc":"2.0","id":4,"method":5})", 200, -32600, 4},
      {"42", 200, -32600, nullptr},
      // params by position: MCP's are always named.
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":["search_memory",{"query":"x"}]})", 200, -32602,
       2},
      {R"({"jsonrpc":"2.0","id":3,"method":"prompts/get","params":[1]})", 200, -32602, 3},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":"odd"})", 200, -32602, 5},
      // A response to the server, sent by the client: accepted, no answer.
      {R"({"jsonrpc":"2.0","id":6,"result":{}})", 202, 0, nullptr},
      {R"({"jsonrpc":"2.0","id":"s-1","error":{"code":-1,"message":"declined"}})", 202, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = post(c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.code == 0) {
      EXPECT_EQ(reply.body, "");
      continue;
    }
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body.find("private words"), std::string::npos) << reply.body;
    Json answer = Json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << reply.body;
    EXPECT_EQ(answer["jsonrpc"], "2.0");
    EXPECT_EQ(answer["error"]["code"], c.code) << reply.body;
    EXPECT_EQ(answer["id"], c.id) << reply.body;
  }
  // A well-formed request is still served.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":7,"method":"ping"})").body, R"({"jsonrpc":"2.0","result":{},"id":7})");
}

TEST_F(Protocol, BatchesAreServedUnder20250326AndRefusedUnder20250618) {
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":"b","method":"ping"},{"jsonrpc":"2.0","id":2,"method":"nope"},7])";
  const std::string served =
      R"([{"jsonrpc":"2.0","result":{},"id":1},{"jsonrpc":"2.0","result":{},"id":"b"},)"
      R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: nope"},"id":2},)"
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: a message must be a JSON object."},"id":null}])";
  // Without the header a client speaks 2025-03-26.
  for (const auto& headers : {kNoHeaders, connector_test::HeaderList{{"MCP-Protocol-Version", "2025-03-26"}}}) {
    auto reply = post(batch, headers);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, served);
  }
  // Only notifications and responses: nothing to answer.
  EXPECT_EQ(post(R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":9,"result":{}}])")
                .status,
            202);
  auto code_of = [](const connector_test::HttpReply& reply) {
    Json answer = Json::parse(reply.body, nullptr, false);
    return answer.is_object() ? answer["error"]["code"] : Json(answer);
  };
  EXPECT_EQ(code_of(post("[]")), -32600);
  // initialize's answer may open a session in a header: never in a batch.
  Json in_batch = Json::parse(
      post(R"([{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}])").body,
      nullptr, false);
  ASSERT_TRUE(in_batch.is_array()) << in_batch;
  EXPECT_EQ(in_batch[0]["error"]["code"], -32600);
  EXPECT_EQ(in_batch[0]["id"], 1);

  auto refused = post(batch, {{"MCP-Protocol-Version", "2025-06-18"}});
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(code_of(refused), -32600) << refused.body;
  EXPECT_EQ(Json::parse(refused.body)["id"], nullptr);
}

TEST_F(Protocol, SessionsNeverIssuedOrFromBeforeARestartAreNotFound) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string init = request("initialize", Json{{"protocolVersion", "2025-06-18"}});
  auto refused = post(ping, {{"Mcp-Session-Id", "never-issued"}});
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(Json::parse(refused.body)["error"]["code"], -32600);
  EXPECT_EQ(connector_test::get(port(), "/mcp", {{"Mcp-Session-Id", "never-issued"}}).status, 404);

  auto opened = post(init);
  const std::string session = opened.header("mcp-session-id");
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(post(ping, {{"Mcp-Session-Id", session}}).status, 200);

  // A restart forgets the streamable sessions it handed out.
  server_.reset();
  state_ = mcp_server::McpState::create(db(), vault_.dir().str(), common::AppHandle());
  EXPECT_EQ(post(ping, {{"Mcp-Session-Id", session}}).status, 404);
  // The client then starts over; a stale header does not stop that.
  auto again = post(init, {{"Mcp-Session-Id", session}});
  EXPECT_EQ(again.status, 200);
  EXPECT_FALSE(again.header("mcp-session-id").empty());
  EXPECT_EQ(post(ping, {{"Mcp-Session-Id", again.header("mcp-session-id")}}).status, 200);
}

TEST_F(Protocol, AnUnsupportedProtocolVersionHeaderIsABadRequest) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  for (const char* version : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"})
    EXPECT_EQ(post(ping, {{"MCP-Protocol-Version", version}}).status, 200) << version;
  for (const char* version : {"1999-01-01", "2025-06-1", "latest"}) {
    auto reply = post(ping, {{"MCP-Protocol-Version", version}});
    EXPECT_EQ(reply.status, 400) << version;
    EXPECT_EQ(Json::parse(reply.body)["error"]["code"], -32600) << reply.body;
  }
}

TEST_F(Protocol, ARequestNamingTwoHostsIsABadRequest) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto twice = post(ping, {{"Host", "127.0.0.1"}, {"Host", "evil.example"}});
  EXPECT_EQ(twice.status, 400) << twice.body;
  EXPECT_EQ(Json::parse(twice.body)["error"]["data"]["reason"], "ambiguous_host");
  EXPECT_EQ(post(ping, {{"Host", "127.0.0.1"}}).status, 200);
}

TEST_F(Protocol, AListCursorTheServerNeverIssuedIsInvalidParams) {
  for (const Json& cursor : {Json("bogus"), Json(3)}) {
    auto reply = post(request("tools/list", Json{{"cursor", cursor}})).json();
    EXPECT_EQ(reply["error"]["code"], -32602) << reply.dump().substr(0, 200);
  }
  EXPECT_TRUE(post(request("tools/list", Json::object())).json().contains("result"));
}

TEST_F(Protocol, AWrongTokenOnAnEventStreamIsRefusedBeforeItOpens) {
  (void)token_for("someone");  // a token exists, just not this one
  const connector_test::HeaderList wrong = {{"Authorization", "Bearer not-a-token-of-ours"}};
  for (const std::string route : {"/sse", "/", "/mcp"}) {
    SCOPED_TRACE(route);
    connector_test::StreamClient refused(port(), route, wrong);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.header("www-authenticate"), "Bearer error=\"invalid_token\"");
    // Without a token the stream opens as before.
    connector_test::StreamClient open(port(), route);
    EXPECT_EQ(open.status, 200);
  }
}

}  // namespace
