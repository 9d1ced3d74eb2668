// The fact, posting and profile tools end to end: the official TypeScript
// MCP client (tests/mcp_client/work_tool_calls.mjs) against the real connector
// with the installed tool table. The client checks every structured result
// against its tool's declared output schema; the fixture checks the error
// replies against the same schemas.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../mcp_server/agent_server_fixture.hpp"
#include "mcp_tools/tool_catalogue.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "schema_check.hpp"

namespace work_tools_test {

using common::Json;

inline const std::filesystem::path kClientDir = std::filesystem::path(RA_SOURCE_DIR) / "tests" / "mcp_client";

class SdkWorkTools : public agent_server_test::AgentServer {
 protected:
  void SetUp() override {
    AgentServer::SetUp();
    mcp_tools::install_tool_table();
    catalogue_ = mcp_tools::parse_tools_list();
  }

  // A connected agent with the "communication" tier (and the profile tier).
  std::string connect(const std::string& agent) {
    grant(agent, true, true, false);
    return token_for(agent);
  }

  // The calls [{name, arguments}] in one client session; their results in order.
  Json run_calls(const std::string& token, const Json& calls) {
    EXPECT_TRUE(std::filesystem::exists(kClientDir / "node_modules" / "@modelcontextprotocol" / "sdk"))
        << "run scripts/install-deps";
    const auto calls_file = tmp_.path() / "calls.json";
    test_support::write_file(calls_file, calls.dump());
    const std::string command = "cd '" + kClientDir.string() + "' && node work_tool_calls.mjs http://127.0.0.1:" +
                                std::to_string(port()) + "/mcp " + token + " '" + calls_file.string() + "'";
    Json out = agent_server_test::run_json_client(command, tmp_.path() / "client.err");
    EXPECT_TRUE(out.is_object()) << test_support::read_file(tmp_.path() / "client.err");
    Json results = out.is_object() ? out["results"] : Json::array();
    EXPECT_EQ(results.size(), calls.size());
    for (std::size_t i = 0; i < results.size() && i < calls.size(); ++i) expect_schema(calls[i]["name"], results[i]);
    return results;
  }

  static Json call(const std::string& name, Json arguments = Json::object()) {
    return Json{{"name", name}, {"arguments", std::move(arguments)}};
  }

  void expect_schema(const std::string& tool, const Json& result) const {
    if (result.contains("thrown")) {
      // A JSON-RPC error of the server's own is the call's answer; anything
      // else the client threw (its schema check among them) is a failure.
      const std::string thrown = result["thrown"];
      EXPECT_TRUE(result["code"].is_number() && thrown.find("schema") == std::string::npos)
          << tool << ": " << result.dump();
      return;
    }
    ASSERT_TRUE(result.contains("structuredContent")) << tool << ": " << result.dump();
    if (result.value("isError", false)) {
      const Json& sc = result["structuredContent"];
      EXPECT_TRUE(sc.is_object() && sc.size() == 2 && sc["status"] == "error" && sc["error"].is_string())
          << tool << ": " << sc.dump();
    }
    for (const auto& entry : catalogue_)
      if (entry["name"] == tool) {
        auto problems = schema_check::validate(entry["outputSchema"], result["structuredContent"]);
        EXPECT_TRUE(problems.empty()) << tool << ": " << schema_check::describe(problems);
        return;
      }
    ADD_FAILURE() << "no catalogue entry for " << tool;
  }

  static std::string text_of(const Json& result) { return result["content"][0]["text"].get<std::string>(); }

  // The log responses of the tool's calls, in order.
  std::vector<std::string> log_responses(const std::string& tool) const {
    std::vector<std::string> out;
    for (const auto& entry : events_->named("mcp-agent-log"))
      if (entry["tool"] == tool) out.push_back(entry["response"].get<std::string>());
    return out;
  }
  std::vector<Json> vault_changes(const std::string& tool) const {
    std::vector<Json> out;
    for (const auto& entry : events_->named("vault-data-changed"))
      if (entry["tool"] == tool) out.push_back(entry);
    return out;
  }

  Json catalogue_;
};

}  // namespace work_tools_test
