// The vault-writing tools against a real encrypted database and a real
// vault folder in a temporary directory, with the UI's events recorded.
// Embeddings come from the fallback embedder: the model cache folder is
// made impossible to create, so nothing is ever downloaded.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../db/db_test_util.hpp"
#include "../mcp_server/agent_server_fixture.hpp"
#include "common/app_handle.hpp"
#include "common/json.hpp"
#include "db/canonical_path.hpp"
#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_server/state.hpp"
#include "mcp_server/tool_arguments.hpp"
#include "mcp_tools/tool_catalogue.hpp"
#include "mcp_tools/write_tools.hpp"
#include "test_support.hpp"

namespace write_tools_test {

namespace fs = std::filesystem;
using common::Json;

// Points the model cache below a regular file, once per process.
inline void use_fallback_embedder() {
  static test_support::TempDir* home = [] {
    auto* dir = new test_support::TempDir();
    test_support::write_file(dir->path() / "not-a-folder", "");
    ::setenv("XDG_DATA_HOME", (dir->path() / "not-a-folder" / "data").c_str(), 1);
    return dir;
  }();
  (void)home;
}

// The UI side of the application handle, shared with the agent-server tests.
using agent_server_test::Event;
using agent_server_test::EventLog;

using Handler = Json (*)(const mcp_server::McpState&, const std::string&, const std::string&, Json, Json);

class WriteTools : public ::testing::Test {
 protected:
  void SetUp() override {
    use_fallback_embedder();
    fs::create_directories(vault());
    {
      test_support::CaptureStdout quiet;
      auto r = db::initialize_schema(db_path());
      ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
    }
    state = state_with(db_path());
  }

  mcp_server::McpState state_with(const std::string& db) {
    auto log = events;
    return mcp_server::McpState::create(
        db, vault().string(),
        common::AppHandle([log](std::string_view name, const Json& payload) { log->add(name, payload); }));
  }

  // The tool a handler serves, for its door.
  static std::string tool_of(Handler handler) {
    const std::pair<Handler, const char*> tools[] = {
        {mcp_tools::tool_create_document, "create_document"},
        {mcp_tools::tool_update_document, "update_document"},
        {mcp_tools::tool_append_document, "append_document"},
        {mcp_tools::tool_delete_document, "delete_document"},
        {mcp_tools::tool_create_data_file, "create_data_file"},
        {mcp_tools::tool_ingest_structured_data, "ingest_structured_data"},
        {mcp_tools::tool_reindex_file, "reindex_file"},
        {mcp_tools::tool_set_document_provenance, "set_document_provenance"}};
    for (const auto& [known, name] : tools)
      if (known == handler) return name;
    ADD_FAILURE() << "a handler of no write tool";
    return "";
  }

  // The call as the dispatcher makes it: its tool's door first, which
  // refuses what the schema does not accept, then the handler.
  Json call_through_door(Handler handler, const Json& arguments) {
    static const auto door = mcp_server::ArgumentDoor::build(mcp_tools::parse_tools_list()).value();
    auto admitted = door->admit(tool_of(handler), arguments);
    if (!admitted) return mcp_server::jsonrpc_error(Json(7), -32602, admitted.error());
    return call(handler, std::move(admitted).value());
  }

  // Runs a handler quietly (processing prints progress and embedder lines).
  Json call(Handler handler, const Json& arguments, const mcp_server::McpState* with = nullptr) {
    test_support::CaptureStdout quiet;
    testing::internal::CaptureStderr();
    Json reply = handler(with ? *with : state, "agent-a", "127.0.0.1", arguments, Json(7));
    testing::internal::GetCapturedStderr();
    quiet.finish();
    return reply;
  }

  std::string db_path() const { return tmp.db_path(); }
  fs::path vault() const { return tmp.dir().path() / "vault"; }
  fs::path outside() const { return tmp.dir().path() / "outside"; }

  // Chunks stored for the file, in stored order.
  std::vector<std::string> chunks_of(const fs::path& file) {
    auto conn = db_test::open(db_path());
    return db_test::rows(conn, "SELECT content FROM embeddings WHERE source_file = '" +
                                   db::crypto::escape_sql_string(db::canonical_file_path(file.string())) +
                                   "' ORDER BY rowid");
  }
  std::size_t cache_rows() {
    auto conn = db_test::open(db_path());
    return db_test::rows(conn, "SELECT file_path FROM file_cache").size();
  }

  static const Json& structured(const Json& reply) { return reply["result"]["structuredContent"]; }
  static std::string text(const Json& reply) { return reply["result"]["content"][0]["text"].get<std::string>(); }
  static bool is_tool_error(const Json& reply) { return reply["result"].contains("isError"); }
  static std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  }
  static void expect_rpc_error(const Json& reply, int code, const std::string& message) {
    EXPECT_EQ(reply.dump(),
              Json({{"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}, {"id", 7}}).dump());
  }

  test_support::TempVault tmp;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  mcp_server::McpState state;
};

}  // namespace write_tools_test
