// The official TypeScript MCP client (tests/mcp_client, installed by
// scripts/install-deps) against the connector as the program starts it:
// one client over Streamable HTTP and one over SSE at the same time, and a
// notification pushed to the SSE client's open stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "agent_server_fixture.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/lifecycle.hpp"

namespace {

using common::Json;

const std::filesystem::path kClientDir = std::filesystem::path(RA_SOURCE_DIR) / "tests" / "mcp_client";

// A child process whose standard output is read one line at a time.
class LineReader {
 public:
  explicit LineReader(const std::string& command) : child_(popen(command.c_str(), "r")) {}
  ~LineReader() { finish(); }
  std::string line() {
    std::string out;
    char buffer[4096];
    while (child_ && fgets(buffer, sizeof(buffer), child_)) {
      out += buffer;
      if (!out.empty() && out.back() == '\n') break;
    }
    return out;
  }
  int finish() {
    if (!child_) return status_;
    status_ = pclose(child_);
    child_ = nullptr;
    return status_;
  }

 private:
  FILE* child_;
  int status_ = -1;
};

class SdkTransports : public agent_server_test::AgentServer {
 protected:
  void TearDown() override {
    {
      test_support::CaptureStdout quiet;
      (void)mcp_server::stop_mcp_server();
    }
    agent_server_test::AgentServer::TearDown();
  }
};

TEST_F(SdkTransports, StreamableAndSseClientsListAndTheSseClientReceivesAPushedNotification) {
  ASSERT_TRUE(std::filesystem::exists(kClientDir / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "run scripts/install-deps";
  // A catalogue entry as clients validate it: a name and an input schema.
  auto table = std::make_shared<mcp_server::ToolTable>();
  table->tools = Json::parse(R"([{"name":"echo_tool","description":"Echoes.",
                                  "inputSchema":{"type":"object","properties":{}}}])");
  mcp_server::set_tool_table(table);
  grant("sdk-sse", false, true, false);  // may read chat notifications

  const unsigned short port = connector_test::free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(mcp_server::start_mcp_server(db(), vault_.dir().str(), address, state_.app_handle));
  ASSERT_TRUE(connector_test::eventually([&] { return mcp_server::probe_vellumark_mcp(address); }));

  LineReader client("cd '" + kClientDir.string() + "' && node streams_and_notifications.mjs http://" + address +
                    " 2>'" + tmp_.str("client.err") + "'");
  const std::string first_line = client.line();
  const Json seen = Json::parse(first_line, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << first_line << test_support::read_file(tmp_.path() / "client.err");
  const std::vector<std::string> prompts = {"onboard_user_profile",  "personal_context_briefing",
                                            "graph_maintenance",     "build_tailored_resume",
                                            "build_document_from_facts", "seed_facts"};
  for (const char* side : {"streamable", "sse"}) {
    EXPECT_EQ(seen[side]["tools"], Json::array({"echo_tool"})) << side;
    EXPECT_EQ(seen[side]["prompts"].get<std::vector<std::string>>(), prompts) << side;
  }
  EXPECT_EQ(seen["streamable"]["sessionId"].get<std::string>().size(), 36u);
  EXPECT_EQ(seen["sse"]["server"]["name"], "Rodazavur Adure");

  Json params = Json::object();
  params["from"] = "you";
  params["text"] = "hello agents";
  mcp_server::broadcast_notification("notifications/chat_message", params);

  const Json pushed = Json::parse(client.line(), nullptr, false);
  EXPECT_EQ(client.finish(), 0) << test_support::read_file(tmp_.path() / "client.err");
  ASSERT_TRUE(pushed.is_object());
  EXPECT_EQ(pushed["notification"]["method"], "notifications/chat_message");
  EXPECT_EQ(pushed["notification"]["params"]["text"], "hello agents");
}

}  // namespace
