// The official TypeScript MCP client (tests/mcp_client, installed by
// scripts/install-deps) against the real connector on loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "agent_server_fixture.hpp"
#include "mcp_server/prompts.hpp"

namespace {

using common::Json;

const std::filesystem::path kClientDir = std::filesystem::path(RA_SOURCE_DIR) / "tests" / "mcp_client";

class SdkClient : public agent_server_test::AgentServer {
 protected:
  // Runs the client script; its one line of output as JSON.
  Json run_client(const std::string& token) {
    // The script is named without a path, so the shell must change directory first; "&&" keeps
    // node from running elsewhere if that fails. Only the directory is quoted, as it may contain
    // spaces.
    const std::string command = "cd '" + kClientDir.string() + "' && node list_prompts_and_resources.mjs " +
                                "http://127.0.0.1:" + std::to_string(port()) + "/mcp " + token;
    // The client's error output is kept in a file so that a failed run can be explained by the
    // assertion that prints it.
    return agent_server_test::run_json_client(command, tmp_.path() / "client.err");
  }
};

TEST_F(SdkClient, ListsPromptsAndResourcesAndIsRefusedWithoutItsToken) {
  ASSERT_TRUE(std::filesystem::exists(kClientDir / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "run scripts/install-deps";
  grant("sdk-agent", false, true, false);
  const std::string token = token_for("sdk-agent");
  // Two chunks under one path give a single resource: the count appears in its description, and
  // reading it joins them with a blank line.
  add_chunks("/vault/notes.md", {"first", "second"}, "2026-02-03 04:05:06");

  Json out = run_client(token);
  ASSERT_TRUE(out.is_object()) << test_support::read_file(tmp_.path() / "client.err");
  EXPECT_EQ(out["serverVersion"]["name"], "Rodazavur Adure");
  EXPECT_EQ(out["serverVersion"]["version"], "1.8.1");
  EXPECT_EQ(out["instructions"], mcp_server::kInstructions);
  EXPECT_EQ(out["sessionId"].get<std::string>().size(), 36u);
  std::vector<std::string> names;
  for (const auto& p : out["prompts"]["prompts"]) names.push_back(p["name"]);
  // Compared as a list, so the order of the prompts is fixed as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"onboard_user_profile", "personal_context_briefing", "graph_maintenance",
                                             "build_tailored_resume", "build_document_from_facts", "seed_facts"}));
  // The client rebuilds the objects, so keys are compared without their order.
  EXPECT_EQ(nlohmann::json::parse(out["resources"]["resources"].dump()),
            nlohmann::json::parse(R"J([{"uri":"vault://documents/notes.md","name":"notes.md",
                "description":"2 chunk(s), last indexed 2026-02-03 04:05:06","mimeType":"text/plain"}])J"));
  EXPECT_EQ(out["prompt"]["messages"][0]["content"]["text"], mcp_server::seed_facts_prompt(std::string("health")));
  EXPECT_EQ(out["resource"]["contents"][0]["text"], "first\n\nsecond");
  EXPECT_EQ(out["missingResource"]["code"], -32602);
  // A missing resource and a refused connection must reach the client as different codes.
  EXPECT_EQ(out["refused"]["code"], -32001);

  // The token's agent was the caller, whatever the client called itself.
  bool token_agent_logged = false;
  // Other calls may be logged too, so one prompts/get entry under the token's agent is enough.
  for (const auto& entry : events_->named("mcp-agent-log"))
    if (entry["tool"] == "prompts/get" && entry["agent"] == "sdk-agent") token_agent_logged = true;
  EXPECT_TRUE(token_agent_logged);
}

}  // namespace
