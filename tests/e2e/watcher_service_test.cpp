// The real executable in service mode pointed at a folder: it indexes what is
// there, keeps up with a file added while it runs, and after a restart over
// the unchanged folder skips every file. Events are logged in service mode.
#include <gtest/gtest.h>

#include <filesystem>

#include "program.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// Standard output names events only; their payloads are in the debug log.
std::string completed_event(const std::string& path) {
  return "Event ingestion-status: {\"file_path\":\"" + path + "\",\"status\":\"completed\"";
}

TEST(WatcherService, IndexesItsFolderKeepsUpAndSkipsUnchangedFilesAfterARestart) {
  test_support::TempDir scratch;
  const std::string vault = scratch.str("vault");
  // Model files that do not load: the fallback embedder, nothing downloaded.
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
    test_support::write_file(scratch.path() / "data" / "VellumarkVault" / "models" / "all-MiniLM-L6-v2" / name, "x");
  const std::string a = vault + "/a.md";
  const std::string b = vault + "/notes/b.txt";
  test_support::write_file(a, "Alpha notes about the garden.");
  test_support::write_file(b, "Beta notes about the kitchen.");
  const fs::path debug_log = scratch.path() / "vellumark_mcp_debug.log";
  const Env env = {{"TMPDIR", scratch.str()},
                   {"XDG_RUNTIME_DIR", scratch.str()},
                   {"VELLUMARK_CONFIG_DIR", scratch.str("config")},
                   {"VELLUMARK_DB_KEY_FILE", scratch.str("db.key")},
                   {"VELLUMARK_DB_PATH", scratch.str("memory.db")},
                   {"VELLUMARK_WATCH_PATH", vault},
                   {"VELLUMARK_MCP_PORT", std::to_string(e2e::free_port())},
                   {"VELLUMARK_WATCHER_LOCK_PORT", "0"},
                   {"XDG_DATA_HOME", scratch.str("data")}};

  const std::string c = vault + "/notes/c.md";
  {
    e2e::Program service(scratch.path(), {"--service"}, env);
    ASSERT_TRUE(service.wait_for_output("[Vellumark] File watcher started on 1 of 1 configured root(s)"))
        << service.out() << service.err();
    for (const auto& path : {a, b})
      ASSERT_TRUE(service.wait_for_file_text(debug_log, completed_event(path))) << service.out();
    test_support::write_file(c, "Gamma notes written while the service runs.");
    ASSERT_TRUE(service.wait_for_file_text(debug_log, completed_event(c))) << service.out();
    EXPECT_NE(service.out().find("[Vellumark] Event ingestion-status: ("), std::string::npos) << service.out();
    EXPECT_EQ(service.out().find("\"file_path\""), std::string::npos) << service.out();
    EXPECT_NE(service.out().find("[Vellumark] File watcher started successfully"), std::string::npos);
    service.stop();
  }

  e2e::Program again(scratch.path(), {"--service"}, env);
  ASSERT_TRUE(again.wait_for_output("[Vellumark] Vault rescan completed for 1 root(s)")) << again.out();
  const std::string out = again.out();
  for (const auto& path : {a, b, c})
    EXPECT_NE(out.find("[Vellumark] Skipping unmodified cached file: " + path), std::string::npos) << out;
  EXPECT_EQ(out.find("Ingesting or updating changed file"), std::string::npos) << out;
  again.stop();
}

}  // namespace
