// search_memory end to end: the official TypeScript MCP client
// (tests/mcp_client) against the real connector with the installed tool
// table, on a small indexed vault whose chunk vectors the test chooses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "../mcp_server/agent_server_fixture.hpp"
#include "db/search_embedder.hpp"
#include "mcp_tools/tool_groups.hpp"

namespace {

using common::Json;

// Runs one Node client script against the server and checks the JSON it prints, with ranking made
// predictable by hand-set vectors. The fixture installs the tool table and a fixed query embedder,
// add_chunk writes rows straight into the embeddings table, and run_client starts the script with
// the server's port, a token and the query. The chunks must be stored before the client runs,
// since one run makes all the calls the test then inspects. The embedder is set outside the
// fixture object, so TearDown has to clear it. This path is both the script's working directory
// and the place where the installed SDK is looked for.
const std::filesystem::path kClientDir = std::filesystem::path(RA_SOURCE_DIR) / "tests" / "mcp_client";

// Query and chunk vectors all come from axis(), so a chunk is either identical in direction to the
// query or at a right angle to it, and nothing in between.
class SdkSearch : public agent_server_test::AgentServer {
 protected:
  void SetUp() override {
    AgentServer::SetUp();
    mcp_tools::install_tool_table();
    // The query embeds to the first axis; each chunk lies on the axis given.
    db::set_query_embedder([](std::string_view) { return axis(0); });
  }
  // Clears the embedder before the server goes down, so that the lambda does not stay installed
  // for tests that run later in the same process.
  void TearDown() override {
    db::set_query_embedder({});
    AgentServer::TearDown();
  }
  // Gives a unit vector of 384 floats. Two of them have dot product 1 for the same k and 0
  // otherwise. k must stay below 384, as the index is not checked.
  static std::vector<float> axis(std::size_t k) {
    std::vector<float> v(384, 0.0f);
    v[k] = 1.0f;
    return v;
  }
  // Stores the vector as its raw float bytes, 384 * 4 = 1536 of them. A failed ASSERT here leaves
  // only this helper, not the calling test, so the test would go on without the chunk.
  void add_chunk(const std::string& source, const std::string& id, const std::string& content, std::size_t on_axis) {
    auto conn = db::crypto::open_encrypted(db());
    ASSERT_TRUE(conn.ok());
    const auto v = axis(on_axis);
    std::string blob(v.size() * 4, '\0');
    std::memcpy(blob.data(), v.data(), blob.size());
    ASSERT_TRUE(conn->execute("INSERT INTO embeddings (chunk_id, entity_id, content, embedding, source_file) "
                              "VALUES (?, 'profile-default', ?, ?, ?)",
                              id, content, db::Blob{blob.data(), blob.size()}, source)
                    .ok());
  }
  // The command goes through a shell with the query in single quotes, so the query must not
  // contain a single quote itself. The `cd` is needed because the script is named by a relative
  // path.
  Json run_client(const std::string& token, const std::string& query) {
    const std::string command = "cd '" + kClientDir.string() + "' && node search_memory.mjs http://127.0.0.1:" +
                                std::to_string(port()) + "/mcp " + token + " '" + query + "'";
    return agent_server_test::run_json_client(command, tmp_.path() / "client.err");
  }
};

TEST_F(SdkSearch, AnAgentSearchesAnIndexedFolderThroughTheRealServer) {
  ASSERT_TRUE(std::filesystem::exists(kClientDir / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "run scripts/install-deps";
  grant("sdk-search", false, true, false);
  const std::string token = token_for("sdk-search");
  const std::string notes = vault_.dir().str("vault/notes/garden.md");
  // This chunk shares axis 0 with the query and must rank first; the others are at right angles to
  // it, whatever words they contain.
  add_chunk(notes, "garden#0", "tomatoes need six hours of sun", 0);
  add_chunk(notes, "garden#1", "water the tomatoes every morning", 1);
  add_chunk(notes, "garden#2", "compost in autumn", 2);
  add_chunk(vault_.dir().str("vault/notes/kitchen.md"), "kitchen#0", "tomatoes sauce recipe", 3);

  Json out = run_client(token, "tomatoes");
  ASSERT_TRUE(out.is_object()) << test_support::read_file(tmp_.path() / "client.err");
  EXPECT_EQ(out["toolNames"].size(), 55u);
  EXPECT_EQ(out["toolNames"][0], "search_memory");

  // The client checked the structured result against the declared schema.
  const Json& json = out["json"];
  EXPECT_FALSE(json.contains("isError"));
  const Json& payload = json["structuredContent"];
  EXPECT_EQ(payload["mode"], "semantic");
  EXPECT_EQ(payload["limit"], 2);
  ASSERT_FALSE(payload["results"].empty());
  EXPECT_EQ(payload["results"][0]["chunk_id"], "garden#0");
  EXPECT_EQ(payload["results"][0]["chunk_index"], 0);
  // Counts the three garden rows and not the kitchen row, which has another source_file.
  EXPECT_EQ(payload["results"][0]["chunks_in_file"], 3);
  EXPECT_EQ(payload["results"][0]["source"], notes);
  // Parsing both sides into the same type compares values, so spacing and key order in the text do
  // not matter.
  EXPECT_EQ(nlohmann::json::parse(json["content"][0]["text"].get<std::string>()),
            nlohmann::json::parse(payload.dump()));

  const Json& text = out["text"];
  EXPECT_TRUE(text["content"][0]["text"].get<std::string>().starts_with("Search results for 'tomatoes': showing 1\u2013"))
      << text.dump();
  // Three chunks contain the word: garden#0, garden#1 and kitchen#0. The check is a lower bound,
  // so further matches by meaning are allowed.
  EXPECT_GE(text["structuredContent"]["total_matches"].get<int>(), 3);

  EXPECT_EQ(out["around"]["target_index"], 0);
  EXPECT_EQ(out["around"]["chunks"].size(), 2u);
  // The client speaks 2025-11-25: a refusal is a failed tool result.
  ASSERT_TRUE(out["badMode"].is_object()) << out.dump().substr(0, 300);
  EXPECT_EQ(out["badMode"].value("isError", false), true) << out["badMode"].dump();
  EXPECT_TRUE(out["badMode"]["content"][0]["text"].get<std::string>().starts_with("'mode' must be one of: "))
      << out["badMode"].dump();
  // A tool error reaches the client as the server's own text, not as a
  // mismatch with the tool's declared result schema.
  const Json& tool_error = out["toolError"];
  EXPECT_FALSE(tool_error.contains("thrown")) << tool_error.dump();
  EXPECT_EQ(tool_error["isError"], true);
  EXPECT_TRUE(tool_error["content"][0]["text"].get<std::string>().starts_with("Failed to get task context: "))
      << tool_error.dump();

  bool logged = false;
  // The tool, agent and message must match within one entry; other entries from the same client
  // run are passed over.
  for (const auto& entry : events_->named("mcp-agent-log"))
    if (entry["tool"] == "search_memory" && entry["agent"] == "sdk-search" &&
        entry["message"] == "Agent searched memory for: 'tomatoes'")
      logged = true;
  EXPECT_TRUE(logged);
}

}  // namespace
