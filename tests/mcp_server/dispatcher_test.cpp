// The JSON-RPC dispatcher behind the connector's POST routes, over real HTTP
// on loopback with a real encrypted database.
#include "mcp_server/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "agent_server_fixture.hpp"
#include "../db/db_test_util.hpp"

namespace {

using agent_server_test::AgentServer;
using common::Json;

class Dispatcher : public AgentServer {};

TEST_F(Dispatcher, AnswersEachMessageAsJsonRpcRequires) {
  struct Case {
    std::string body;
    int status;
    std::string reply;  // exact body; empty for none
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 200, R"({"jsonrpc":"2.0","result":{},"id":7})"},
      {R"({"jsonrpc":"2.0","id":"a-b","method":"ping"})", 200, R"({"jsonrpc":"2.0","result":{},"id":"a-b"})"},
      // An id that is neither a string nor a number makes no request.
      {R"({"jsonrpc":"2.0","id":{"n":[1]},"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: \"id\" must be a string or a number."},"id":null})"},
      // A notification (no id member) is acknowledged and nothing more.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"jsonrpc":"2.0","method":"ping"})", 202, ""},
      // "id": null makes no request, nor a notification.
      {R"({"jsonrpc":"2.0","id":null,"method":"notifications/initialized"})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: \"id\" must be a string or a number; a request cannot have a null id."},"id":null})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/templates/list"})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: resources/templates/list"},"id":3})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"PING"})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: PING"},"id":3})"},
      {R"({"jsonrpc":"2.0","id":4})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: \"method\" is missing."},"id":4})"},
      // A method that is not a string makes no notification.
      {R"({"jsonrpc":"2.0","method":5})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: \"method\" must be a string."},"id":null})"},
      // A batch (protocol 2025-03-26, the default) is served message by message.
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 200, R"([{"jsonrpc":"2.0","result":{},"id":1}])"},
      {"[]", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: the batch is empty."},"id":null})"},
      {"42", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: a message must be a JSON object."},"id":null})"},
      // Listing needs no tier; params, when given, are an object.
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{}})", 200,
       R"({"jsonrpc":"2.0","result":{"tools":[]},"id":5})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":"odd"})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: \"params\" must be an object."},"id":5})"},
  };
  for (const auto& c : cases) {
    auto reply = post(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.header("content-type"), "application/json") << c.body;
    }
  }
}

TEST_F(Dispatcher, UnparsableBodyIsAJsonRpcParseErrorThatDoesNotEchoTheBody) {
  for (const std::string route : {"/", "/sse", "/message", "/mcp", "/rpc"}) {
    auto reply = post("{", {}, route);
    EXPECT_EQ(reply.status, 400) << route;
    EXPECT_EQ(reply.body,
              R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: the body is not valid JSON"},"id":null})");
    EXPECT_EQ(reply.header("content-type"), "application/json");
  }
}

TEST_F(Dispatcher, DeeplyNestedMessageIsRefusedInsteadOfOverflowingTheStack) {
  // The message object and its params are two levels; an array in params
  // adds the rest.
  auto ping_nested = [](std::size_t depth) {
    return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" + std::string(depth - 2, '[') +
           std::string(depth - 2, ']') + "}}";
  };
  EXPECT_EQ(post(ping_nested(mcp_server::kMaxMessageDepth)).body, R"({"jsonrpc":"2.0","result":{},"id":1})");
  for (std::size_t depth : {mcp_server::kMaxMessageDepth + 1, std::size_t{200000}}) {
    auto reply = post(ping_nested(depth));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body,
              R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: arrays and objects nest deeper than 256 levels"},"id":null})")
        << reply.body.substr(0, 200);
  }
  // Brackets inside strings are text, not nesting.
  const std::string text(100000, '[');
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"q":")" + text + R"("}})").body,
            R"({"jsonrpc":"2.0","result":{},"id":2})");
}

TEST_F(Dispatcher, ParamsOfTheWrongShapeCountAsAbsent) {
  grant("UA", true, true, true);
  register_echo_tool("echo");
  const connector_test::HeaderList ua = {{"User-Agent", "UA"}};
  struct Case {
    std::string body;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Tool '' not found"},"id":1})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":7}})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Tool '' not found"},"id":1})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Echo"}})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Tool 'Echo' not found"},"id":1})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"prompts/get","params":{"name":[1]}})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Prompt not found: ''"},"id":2})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":3}})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Unsupported or missing resource uri: ''. Expected 'vault://documents/{filename}'."},"id":3})"},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.body, ua).body, c.reply) << c.body;

  // Arguments of any type reach the handler as they came; absent ones as {}.
  auto echoed = [&](const std::string& params) {
    Json reply = post(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":)" + params + "}", ua).json();
    return reply["result"]["structuredContent"]["arguments"];
  };
  EXPECT_EQ(echoed(R"({"name":"echo"})"), Json::object());
  EXPECT_EQ(echoed(R"({"name":"echo","arguments":[1,"x"]})"), Json::parse(R"([1,"x"])"));
  EXPECT_EQ(echoed(R"({"name":"echo","arguments":null})"), Json(nullptr));
}

TEST_F(Dispatcher, InitializeEchoesKnownProtocolVersionsAndOffersTheNewestForOthers) {
  struct Case {
    Json version;
    std::string answered;
  };
  const Case cases[] = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
                        {"2025-11-25", "2025-11-25"}, {"2026-01-01", "2025-11-25"}, {20250618, "2025-11-25"},
                        {nullptr, "2025-03-26"}};
  std::set<std::string> sessions;
  for (const auto& c : cases) {
    Json params = Json::object();
    if (!c.version.is_null()) params["protocolVersion"] = c.version;
    auto reply = post(request("initialize", params));
    ASSERT_EQ(reply.status, 200);
    Json result = reply.json()["result"];
    EXPECT_EQ(result["protocolVersion"], c.answered) << c.version.dump();
    EXPECT_EQ(result["serverInfo"].dump(), R"({"name":"Rodazavur Adure","version":"1.8.1"})");
    EXPECT_EQ(result["capabilities"].dump(), R"({"tools":{},"resources":{},"prompts":{}})");
    EXPECT_EQ(result["instructions"], mcp_server::kInstructions);
    sessions.insert(reply.header("mcp-session-id"));
  }
  EXPECT_EQ(std::string(mcp_server::kInstructions).size(), 1087u);
  EXPECT_EQ(sessions.size(), std::size(cases));  // a new streamable session each time
  std::lock_guard<std::mutex> lock(state_.streamable_sessions->mutex);
  EXPECT_EQ(state_.streamable_sessions->value, sessions);
}

TEST_F(Dispatcher, InitializeBindsTheClientNameToAddressUserAgentAndSession) {
  Json params = Json::parse(R"({"clientInfo":{"name":"claude-code"}})");
  auto reply = post(request("initialize", params), {{"User-Agent", "node/20"}});
  const std::string session = reply.header("mcp-session-id");
  ASSERT_EQ(session.size(), 36u);
  EXPECT_EQ(state_.client_agents->value.at("127.0.0.1|node/20"), "claude-code");
  EXPECT_EQ(state_.session_agents->value.at(session), "claude-code");

  // Without clientInfo the user agent is the agent id; without a user agent
  // the fixed client name is.
  post(request("initialize"), {{"User-Agent", "curl/8"}});
  EXPECT_EQ(state_.client_agents->value.at("127.0.0.1|curl/8"), "curl/8");
  post(request("initialize", Json::parse(R"({"clientInfo":{"name":""}})")), {{"User-Agent", "empty"}});
  EXPECT_EQ(state_.client_agents->value.at("127.0.0.1|empty"), "");
  post(request("initialize"));
  EXPECT_EQ(state_.client_agents->value.at("127.0.0.1|Unknown MCP Client"), "Unknown MCP Client");
}

TEST_F(Dispatcher, ReinitializingUnderAnotherNameLogsOneDrift) {
  post(request("initialize", Json::parse(R"({"clientInfo":{"name":"first"}})")), {{"User-Agent", "ua"}});
  post(request("initialize", Json::parse(R"({"clientInfo":{"name":"first"}})")), {{"User-Agent", "ua"}});
  testing::internal::CaptureStderr();
  post(request("initialize", Json::parse(R"({"clientInfo":{"name":"second"}})")), {{"User-Agent", "ua"}});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[Vellumark] Identity drift (IP+user-agent '127.0.0.1|ua'): previously resolved to agent 'first', now "
            "'second'\n");
  EXPECT_NE(debug_log().find("[Vellumark] Identity drift (IP+user-agent '127.0.0.1|ua')"), std::string::npos);
  EXPECT_EQ(state_.client_agents->value.at("127.0.0.1|ua"), "second");
}

TEST_F(Dispatcher, UserAgentWithABinaryByteIsTheUnknownClient) {
  mcp_server::http::Headers headers;
  headers.set(boost::beast::http::field::user_agent, "agent\xC3\xA9");
  auto endpoint = mcp_server::http::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 5000);
  testing::internal::CaptureStdout();
  auto res = mcp_server::mcp_message_handler(state_, headers, endpoint, {}, request("initialize"));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(state_.client_agents->value.count("127.0.0.1|Unknown MCP Client"), 1u);
}

TEST_F(Dispatcher, RepliesGoOnTheNamedSessionsOpenStream) {
  auto stream = open_stream("s-1");
  // initialize naming a session: no new session, the reply on the stream.
  auto init = post(request("initialize", Json::parse(R"({"clientInfo":{"name":"sse-agent"}})")), {},
                   "/message?session_id=s-1");
  EXPECT_EQ(init.status, 202);
  EXPECT_EQ(init.body, "");
  EXPECT_FALSE(init.has("mcp-session-id"));
  EXPECT_EQ(state_.session_agents->value.at("s-1"), "sse-agent");

  // A refusal travels the same way.
  auto refused = post(request("tools/call", Json::parse(R"({"name":"search_memory"})"), 2), {},
                      "/message?session_id=s-1");
  EXPECT_EQ(refused.status, 202);
  auto events = stream->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "message");
  EXPECT_EQ(Json::parse(events[0].second)["result"]["serverInfo"]["name"], "Rodazavur Adure");
  EXPECT_EQ(Json::parse(events[1].second)["error"]["code"], -32001);

  // Once the stream is closed, or for a session without one, the reply is the body.
  stream->close();
  auto closed = post(request("ping", nullptr, 3), {}, "/message?session_id=s-1");
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.body, R"({"jsonrpc":"2.0","result":{},"id":3})");
  EXPECT_NE(debug_log().find("POST /message routed. session_id=Some(\"s-1\") via_sse=false -> Response: "
                             "result (keys: -; 36 bytes)"),
            std::string::npos);
  // A stream session never issued has nowhere to send to: not found, as on /mcp.
  auto never = post(request("ping", nullptr, 4), {}, "/message?session_id=never");
  EXPECT_EQ(never.status, 404);
  EXPECT_EQ(never.json()["error"]["code"], -32600);
}

TEST_F(Dispatcher, EveryToolCallStampsTheFirstConnectionEvenWhenRefused) {
  post(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"search_memory"}})");  // a notification
  EXPECT_FALSE(db::has_agent_ever_connected(db()).value());
  EXPECT_EQ(post(request("tools/call", Json::parse(R"({"name":"search_memory"})"))).json()["error"]["code"], -32001);
  EXPECT_TRUE(db::has_agent_ever_connected(db()).value());
  auto conn = db_test::open(db());
  const std::string first = db_test::one(conn, "SELECT value FROM app_settings WHERE key = 'agent_connected_at'");
  post(request("tools/call", Json::parse(R"({"name":"nope"})")));
  EXPECT_EQ(db_test::one(conn, "SELECT value FROM app_settings WHERE key = 'agent_connected_at'"), first);
}

TEST_F(Dispatcher, AuthorisedToolReplyIsPostProcessed) {
  grant("UA", false, true, false);
  auto table = std::make_shared<mcp_server::ToolTable>();
  table->tools = Json::array({Json{{"name", "search_memory"}}});
  table->handlers["search_memory"] = [](const mcp_server::McpState&, const std::string&, const std::string&, Json,
                                        Json id) {
    // A bare text result: strict clients need structured content.
    return mcp_server::jsonrpc_result(id, Json::parse(R"({"content":[{"type":"text","text":"plain"}]})"));
  };
  mcp_server::set_tool_table(table);
  auto reply = post(request("tools/call", Json::parse(R"({"name":"search_memory","arguments":{"query":"x"}})")),
                    {{"User-Agent", "UA"}});
  EXPECT_EQ(reply.body,
            R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"plain"}],"isError":true,)"
            R"("structuredContent":{"status":"error","error":"plain"}},"id":1})");
  EXPECT_EQ(post(request("tools/list")).body, R"({"jsonrpc":"2.0","result":{"tools":[{"name":"search_memory"}]},"id":1})");
}

// A token that matches nothing is no anonymous caller and no claim to a
// name: it is refused as invalid, and nothing is filed or made for it.
TEST_F(Dispatcher, AWrongOrRevokedTokenIsRefusedAsInvalidAndFilesNothing) {
  grant("UA", false, true, false);
  const std::string revoked = token_for("owner");
  ASSERT_TRUE(db::revoke_agent_token(db(), db::agent_token_hash(revoked)).ok());
  const std::string wrong = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  for (const std::string& token : {wrong, revoked}) {
    for (const std::string& body :
         {request("tools/call", Json::parse(R"({"name":"search_memory","arguments":{"query":"x"}})"), 7),
          request("initialize", Json::parse(R"({"clientInfo":{"name":"phantom"}})"), 7)}) {
      auto reply = post(body, {{"User-Agent", "UA"}, {"Authorization", "Bearer " + token}});
      EXPECT_EQ(reply.status, 401) << body;
      EXPECT_EQ(reply.header("www-authenticate"), "Bearer error=\"invalid_token\"");
      const Json error = reply.json();
      EXPECT_EQ(error["id"], 7);
      EXPECT_EQ(error["error"]["code"], -32001);
      EXPECT_EQ(error["error"]["message"].get<std::string>().rfind("Invalid bearer token:", 0), 0u) << reply.body;
    }
  }
  auto conn = db_test::open(db());
  EXPECT_EQ(db_test::one(conn, "SELECT COUNT(*) FROM agent_access_requests"), "0");
  EXPECT_EQ(db_test::one(conn, "SELECT COUNT(*) FROM access_scopes WHERE agent_id != 'UA'"), "0");
  // Without the header, or with a valid token, the call goes through.
  register_echo_tool("search_memory");
  EXPECT_EQ(post(request("tools/call", Json::parse(R"({"name":"search_memory"})")), {{"User-Agent", "UA"}}).status,
            200);
  const std::string valid = token_for("UA");
  auto through = post(request("tools/call", Json::parse(R"({"name":"search_memory"})")),
                      {{"User-Agent", "UA"}, {"Authorization", "Bearer " + valid}});
  EXPECT_EQ(through.json()["result"]["structuredContent"]["agent"], "UA");
}

// Neither the console nor the debug log is encrypted: both describe the
// request and the reply, and neither holds the text of either.
TEST_F(Dispatcher, RawBodiesArgumentsAndRepliesStayOutOfBothLogs) {
  grant("UA", false, false, true);
  register_echo_tool("create_document");
  const std::string secret = "my-private-diary-entry";
  const std::string token = token_for("UA");
  const std::string pasted = "Bearer zyxwvutsrqponmlkjihgfedcba9876543210GFEDCBA";
  testing::internal::CaptureStdout();
  // The echo tool's reply carries the arguments back, pasted token included.
  post(request("tools/call",
               Json{{"name", "create_document"}, {"arguments", {{"content", secret}, {"note", pasted}}}}),
       {{"User-Agent", "UA"}, {"Authorization", "Bearer " + token}});
  post("{\"broken\": \"" + secret);
  const std::string console = testing::internal::GetCapturedStdout();
  const std::string log = debug_log();
  for (const std::string marker : {"POST /message received", "MCP Call Tool", "Failed to parse JSON request"})
    EXPECT_NE(log.find(marker), std::string::npos) << marker << "\n" << log;
  // The console gets one line for the call and one for the broken body.
  EXPECT_NE(console.find("Tool call create_document by 'UA': ok ("), std::string::npos) << console;
  EXPECT_NE(console.find("Failed to parse JSON request"), std::string::npos) << console;
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 3) << console;  // with the server's start
  for (const std::string& text : {log, console}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_EQ(text.find(pasted.substr(7)), std::string::npos) << text;
  }
  EXPECT_NE(log.find("MCP Call Tool: tool_name='create_document', arguments={content: string(22 chars), note: "
                     "string(50 chars)}"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Raw Body: ("), std::string::npos);
  EXPECT_NE(log.find("via_sse=false -> Response: result (structured keys: "), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.path() / "vellumark_mcp_debug.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Dispatcher, ANumberPastTheRangeOfADoubleIsAParseErrorNotAServerFailure) {
  // The parser throws something other than a syntax error for it: that once
  // escaped the dispatcher and became a 500.
  for (const std::string body : {"[1e999]", R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})"}) {
    auto reply = post(body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(Json::parse(reply.body)["error"]["code"], -32700) << reply.body;
  }
}

TEST(ArgumentSummary, RendersEachJsonTypeForTheConsole) {
  EXPECT_EQ(mcp_server::argument_summary(Json::parse(
                R"({"q":"say \"hi\"\n","n":5,"f":1.5,"b":true,"z":null,"list":[false,-1,[]],"o":{}})")),
            R"(Object {"q": String("say \"hi\"\n"), "n": Number(5), "f": Number(1.5), "b": Bool(true), )"
            R"("z": Null, "list": Array [Bool(false), Number(-1), Array []], "o": Object {}})");
}

}  // namespace
