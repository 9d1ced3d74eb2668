// The knowledge-graph tools against a real encrypted database: the schema in
// a temporary vault (the graph storage tests' fixture), a server state whose UI events are recorded, and the
// handlers as the tool groups register them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../db/graph_test_fixture.hpp"
#include "common/app_handle.hpp"
#include "common/json.hpp"
#include "mcp_server/state.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "test_support.hpp"

namespace graph_tools_test {

using common::Json;

struct Event {
  std::string name;
  Json payload;
};

class EventLog {
 public:
  void add(std::string_view name, const Json& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({std::string(name), payload});
  }
  std::vector<Json> named(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Json> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class GraphTools : public graph_test::GraphDb {
 protected:
  void SetUp() override {
    GraphDb::SetUp();
    auto events = events_;
    state_ = mcp_server::MpcState::create(
        db(), vault.dir().str(),
        common::AppHandle([events](std::string_view name, const Json& payload) { events->add(name, payload); }));
    mcp_tools::add_entity_tools(handlers_);
    mcp_tools::add_relationship_tools(handlers_);
  }

  // The complete reply of one call, as the dispatcher would receive it.
  Json call(const std::string& tool, const Json& arguments, const Json& id = 1) {
    auto handler = handlers_.find(tool);
    EXPECT_NE(handler, handlers_.end()) << tool;
    if (handler == handlers_.end()) return nullptr;
    return handler->second(state_, "agent-1", "127.0.0.1", arguments, id);
  }
  Json call(const std::string& tool, const char* arguments, const Json& id = 1) {
    return call(tool, Json::parse(arguments), id);
  }

  std::vector<Json> logs() const { return events_->named("mcp-agent-log"); }
  std::vector<Json> changes() const { return events_->named("vault-data-changed"); }
  // The one agent log of the last call.
  Json only_log() const {
    auto all = logs();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Json() : all.back();
  }

  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  mcp_server::MpcState state_;
  mcp_tools::Handlers handlers_;
};

// Reply parts.
inline const Json& structured(const Json& reply) { return reply["result"]["structuredContent"]; }
inline std::string text_of(const Json& reply) { return reply["result"]["content"][0]["text"].get<std::string>(); }
inline bool is_tool_error(const Json& reply) {
  return reply.contains("result") && reply["result"].contains("isError") && reply["result"]["isError"] == true;
}

}  // namespace graph_tools_test
