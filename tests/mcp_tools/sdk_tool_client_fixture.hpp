// The real connector with the installed tool table, driven by the official
// TypeScript MCP client (tests/mcp_client/call_tools.mjs): steps run in
// order (or raced, as the script allows) and every successful structured
// reply is checked against its tool's declared output schema.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../mcp_server/agent_server_fixture.hpp"
#include "mcp_tools/tool_catalogue.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "schema_check.hpp"

namespace sdk_tool_client {

class SdkToolClient : public agent_server_test::AgentServer {
 protected:
  using Json = common::Json;

  void SetUp() override {
    AgentServer::SetUp();
    mcp_tools::install_tool_table();
  }

  static std::filesystem::path client_dir() {
    return std::filesystem::path(RA_SOURCE_DIR) / "tests" / "mcp_client";
  }
  static Json step(const std::string& token, const std::string& name, Json arguments) {
    return Json{{"token", token}, {"name", name}, {"arguments", std::move(arguments)}};
  }
  // Runs the steps through the SDK client; the results in step order.
  Json run(const Json& steps) {
    const std::filesystem::path file = tmp_.path() / "steps.json";
    test_support::write_file(file, steps.dump());
    const std::string command = "cd '" + client_dir().string() + "' && node call_tools.mjs http://127.0.0.1:" +
                                std::to_string(port()) + "/mcp '" + file.string() + "'";
    Json out = agent_server_test::run_json_client(command, tmp_.path() / "client.err");
    EXPECT_TRUE(out.is_object()) << test_support::read_file(tmp_.path() / "client.err");
    return out.is_object() ? out["results"] : Json::array();
  }
  Json call(const std::string& token, const std::string& name, Json arguments) {
    Json results = run(Json::array({step(token, name, std::move(arguments))}));
    return results.empty() ? Json() : results[0];
  }
  // The structured content of a successful reply, checked against the schema.
  Json ok(const std::string& name, const Json& reply) {
    EXPECT_FALSE(reply.contains("rpcError")) << name << " " << reply.dump();
    EXPECT_FALSE(reply.value("isError", false)) << name << " " << reply.dump();
    expect_schema(name, reply);
    return reply.value("structuredContent", Json());
  }
  void expect_schema(const std::string& name, const Json& reply) {
    for (const auto& tool : mcp_tools::parse_tools_list())
      if (tool["name"] == name) {
        const auto problems = schema_check::validate(tool["outputSchema"], reply.value("structuredContent", Json()));
        EXPECT_TRUE(problems.empty()) << name << "\n" << schema_check::describe(problems);
      }
  }
};

}  // namespace sdk_tool_client
