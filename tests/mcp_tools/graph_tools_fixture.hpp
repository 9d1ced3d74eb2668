// The knowledge-graph tools against a real encrypted database: the schema in
// a temporary vault (the graph storage tests' fixture), a server state whose
// UI events are recorded, and the handlers as the tool groups register them.
// Every tool result is checked on the way out: a success against the output
// schema the catalogue declares for the tool, a tool error for its
// {status: "error", error} form.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../db/graph_test_fixture.hpp"
#include "common/app_handle.hpp"
#include "common/json.hpp"
#include "mcp_server/state.hpp"
#include "mcp_server/tool_arguments.hpp"
#include "mcp_tools/tool_catalogue.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "schema_check.hpp"
#include "test_support.hpp"
#include "write_tools_fixture.hpp"

namespace graph_tools_test {

using common::Json;

// The UI's side of the application handle, as the write tools' tests keep it.
using write_tools_test::EventLog;

class GraphTools : public graph_test::GraphDb {
 protected:
  void SetUp() override {
    GraphDb::SetUp();
    auto events = events_;
    state_ = mcp_server::McpState::create(
        db(), vault.dir().str(),
        common::AppHandle([events](std::string_view name, const Json& payload) { events->add(name, payload); }));
    mcp_tools::add_entity_tools(handlers_);
    mcp_tools::add_relationship_tools(handlers_);
    for (const auto& entry : mcp_tools::parse_tools_list())
      output_schemas_[entry["name"].get<std::string>()] = entry["outputSchema"];
  }

  // The complete reply of one call, as the dispatcher would receive it:
  // the tool's door first, then its handler.
  Json call(const std::string& tool, const Json& arguments, const Json& id = 1) {
    auto handler = handlers_.find(tool);
    EXPECT_NE(handler, handlers_.end()) << tool;
    if (handler == handlers_.end()) return nullptr;
    static const auto door = mcp_server::ArgumentDoor::build(mcp_tools::parse_tools_list()).value();
    auto admitted = door->admit(tool, arguments);
    if (!admitted) return mcp_server::jsonrpc_error(id, -32602, admitted.error());
    Json reply = handler->second(state_, "agent-1", "127.0.0.1", std::move(admitted).value(), id);
    check_result_shape(tool, reply);
    return reply;
  }
  Json call(const std::string& tool, const char* arguments, const Json& id = 1) {
    return call(tool, Json::parse(arguments), id);
  }

  void check_result_shape(const std::string& tool, const Json& reply) {
    if (!reply.contains("result")) return;  // a refused argument: a JSON-RPC error
    const Json& result = reply["result"];
    ASSERT_TRUE(result.contains("structuredContent")) << tool;
    const Json& value = result["structuredContent"];
    if (result.contains("isError")) {
      EXPECT_EQ(result["isError"], true) << tool;
      ASSERT_TRUE(value.is_object()) << tool;
      EXPECT_EQ(value.size(), 2u) << tool << " " << value.dump();
      EXPECT_EQ(value.value("status", ""), "error") << tool;
      EXPECT_TRUE(value.contains("error") && value["error"].is_string()) << tool;
    }
    auto declared = output_schemas_.find(tool);
    ASSERT_NE(declared, output_schemas_.end()) << tool << " is not in the catalogue";
    auto problems = schema_check::validate(declared->second, value);
    EXPECT_TRUE(problems.empty()) << tool << " reply breaks its output schema:\n"
                                  << schema_check::describe(problems) << value.dump();
  }

  std::vector<Json> logs() const { return events_->named("mcp-agent-log"); }
  std::vector<Json> changes() const { return events_->named("vault-data-changed"); }
  // The one agent log of the last call.
  Json only_log() const {
    auto all = logs();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Json() : all.back();
  }

  std::map<std::string, Json> output_schemas_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  mcp_server::McpState state_;
  mcp_tools::Handlers handlers_;
};

// Reply parts.
inline const Json& structured(const Json& reply) { return reply["result"]["structuredContent"]; }
inline std::string text_of(const Json& reply) { return reply["result"]["content"][0]["text"].get<std::string>(); }
inline bool is_tool_error(const Json& reply) {
  return reply.contains("result") && reply["result"].contains("isError") && reply["result"]["isError"] == true;
}

}  // namespace graph_tools_test
