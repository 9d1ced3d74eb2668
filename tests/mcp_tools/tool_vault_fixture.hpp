// A small real vault for the tool tests: an encrypted database with its
// schema, the vault folder as watch root, chunks stored with vectors the
// test chooses (the query embedder is fixed, so similarities are known),
// structured tables for the spreadsheet files, the installed tool table,
// and the UI events each call emits.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../mcp_server/agent_server_fixture.hpp"
#include "common/app_handle.hpp"
#include "common/json.hpp"
#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "db/search_embedder.hpp"
#include "db/structured_tables.hpp"
#include "db/watch_roots.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_server/state.hpp"
#include "mcp_server/tool_table.hpp"
#include "mcp_tools/tool_catalogue.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "schema_check.hpp"
#include "test_support.hpp"

namespace tool_test {

constexpr std::size_t kDim = 384;

inline std::vector<float> axis(std::size_t k) {
  std::vector<float> v(kDim, 0.0f);
  v[k % kDim] = 1.0f;
  return v;
}

// The UI side of the application handle, shared with the agent-server tests.
using RecordedEvents = agent_server_test::EventLog;

// One chunk of a file: its text and the axis of its embedding.
struct StoredChunk {
  std::string content;
  std::size_t axis = 0;
};

class ToolVault : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      test_support::CaptureStdout quiet;
      auto r = db::initialize_schema(vault_.db_path());
      ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
    }
    std::filesystem::create_directories(vault_dir());
    ASSERT_TRUE(db::add_watch_root(vault_.db_path(), vault_dir()).ok());
    auto events = events_;
    state_ = mcp_server::McpState::create(
        vault_.db_path(), vault_dir(),
        common::AppHandle([events](std::string_view name, const common::Json& payload) { events->add(name, payload); }));
    db::set_query_embedder([](std::string_view) { return axis(0); });
    mcp_tools::install_tool_table();
    catalogue_ = mcp_tools::parse_tools_list();
  }
  void TearDown() override {
    mcp_server::set_tool_table({});
    db::set_query_embedder({});
  }

  std::string vault_dir() const { return vault_.dir().str("vault"); }
  std::string path(const std::string& relative) const { return vault_dir() + "/" + relative; }

  // Writes the file (so it exists on disk) and stores its chunks, in reading
  // order, with ids "<relative>#<n>".
  void add_file(const std::string& relative, const std::vector<StoredChunk>& chunks,
                const std::string& created_at = "2026-01-02 03:04:05") {
    const std::string full = path(relative);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::string text;
    for (const auto& c : chunks) text += c.content + "\n";
    test_support::write_file(full, text);
    auto conn = db::crypto::open_encrypted(vault_.db_path());
    ASSERT_TRUE(conn.ok());
    for (std::size_t idx = 0; idx < chunks.size(); ++idx) {
      const auto vector = axis(chunks[idx].axis);
      std::string blob(vector.size() * 4, '\0');
      std::memcpy(blob.data(), vector.data(), blob.size());
      auto r = conn->execute(
          "INSERT INTO embeddings (chunk_id, entity_id, content, embedding, source_file, created_at) "
          "VALUES (?, 'profile-default', ?, ?, ?, ?)",
          chunk_id(relative, idx), chunks[idx].content, db::Blob{blob.data(), blob.size()}, full, created_at);
      ASSERT_TRUE(r.ok()) << r.error().message;
    }
  }
  static std::string chunk_id(const std::string& relative, std::size_t idx) {
    return relative + "#" + std::to_string(idx);
  }
  void add_sheets(const std::string& relative, const std::vector<db::StructuredSheet>& sheets) {
    add_file(relative, {{"table text", 300}});
    ASSERT_TRUE(db::replace_structured_tables_for_file(vault_.db_path(), path(relative), sheets).ok());
  }
  void mark_derived(const std::string& relative) {
    auto conn = db::crypto::open_encrypted(vault_.db_path());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute("INSERT INTO document_provenance (source_file, provenance, set_by) "
                              "VALUES (?, 'derived', 'test')",
                              path(relative))
                    .ok());
  }

  // Calls the installed handler of a tool as the dispatcher does.
  common::Json call(const std::string& tool, const common::Json& args, const common::Json& id = 7) {
    auto table = mcp_server::current_tool_table();
    auto handler = table->handlers.find(tool);
    EXPECT_NE(handler, table->handlers.end()) << tool;
    if (handler == table->handlers.end()) return nullptr;
    test_support::CaptureStdout quiet;  // the tools' console lines
    // The door first, as every call through the dispatcher meets it.
    auto admitted = table->door ? table->door->admit(tool, args) : common::Result<common::Json, std::string>(args);
    if (!admitted) return mcp_server::jsonrpc_error(id, -32602, admitted.error());
    return handler->second(state_, "test-agent", "127.0.0.1", std::move(admitted).value(), id);
  }

  const common::Json& tool_entry(const std::string& name) const {
    for (const auto& tool : catalogue_)
      if (tool["name"] == name) return tool;
    static const common::Json none;
    return none;
  }

  // The reply's structured content against the tool's declared output
  // schema: a result must conform, and so must a tool error, which must
  // also have the error form (strict clients check both).
  std::vector<std::string> reply_problems(const std::string& tool, const common::Json& reply) const {
    std::vector<std::string> problems;
    if (!reply.contains("result")) return problems;
    const common::Json& result = reply["result"];
    if (!result.contains("content") || result["content"].size() != 1 || result["content"][0]["type"] != "text" ||
        !result["content"][0]["text"].is_string())
      problems.push_back("content is not exactly one text item");
    if (result.contains("isError")) {
      if (result["isError"] != true) problems.push_back("isError present but not true");
      const common::Json& sc = result["structuredContent"];
      if (!(sc.is_object() && sc.size() == 2 && sc["status"] == "error" && sc["error"].is_string()))
        problems.push_back("tool error without the {status, error} form");
    }
    auto found = schema_check::validate(tool_entry(tool)["outputSchema"], result["structuredContent"]);
    problems.insert(problems.end(), found.begin(), found.end());
    return problems;
  }

  test_support::TempVault vault_;
  std::shared_ptr<RecordedEvents> events_ = std::make_shared<RecordedEvents>();
  mcp_server::McpState state_;
  common::Json catalogue_;
};

}  // namespace tool_test
