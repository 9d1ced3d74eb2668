// The real executable in service mode stopped the way a service manager or
// a terminal stops it: it ends with status 0 and leaves no write-ahead log
// behind, the index it built kept.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "db/crypto.hpp"
#include "installation.hpp"
#include "program.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Env;

TEST(ServiceStop, SigtermAndSigintStopCleanlyWithTheLogFoldedIn) {
  const struct {
    int signal_number;
    const char* name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir scratch;
    const Env env = e2e::installation_env(scratch.path(), e2e::free_port());
    const std::string vault = env.at("VELLUMARK_WATCH_PATH");
    for (int i = 0; i < 20; ++i)
      test_support::write_file(vault + "/note-" + std::to_string(i) + ".md",
                               "Harbour notes " + std::to_string(i) + ": the tide came in at noon.");
    const std::string db = env.at("VELLUMARK_DB_PATH");
    e2e::Program service(scratch.path(), {"--service"}, env);
    ASSERT_TRUE(service.wait_for_output("[Vellumark] Vault rescan completed for 1 root(s)"))
        << service.out() << service.err();
    ASSERT_TRUE(service.wait_for_output("[Vellumark] MCP server started successfully")) << service.out();
    // Written after the rescan's own checkpoint, so the stop has a log to fold.
    test_support::write_file(vault + "/late.md", "Written while the service runs.");
    // Said in the debug log once the note's rows are committed.
    ASSERT_TRUE(service.wait_for_file_text(scratch.path() / "vellumark_mcp_debug.log",
                                           "Processed 1 chunks from " + vault + "/late.md"))
        << service.out();

    const e2e::Finished done = service.signal_and_wait(c.signal_number, std::chrono::seconds(30));
    EXPECT_EQ(done.exit_status, 0) << done.out << done.err;
    EXPECT_NE(done.out.find("[Vellumark] Application shutting down."), std::string::npos) << done.out;
    std::error_code ec;
    const auto wal = fs::file_size(db + "-wal", ec);
    EXPECT_TRUE(ec || wal == 0) << "write-ahead log left with " << wal << " bytes";
    EXPECT_GT(fs::file_size(db), 0u);
  }
}

// Signalled while the first batches are being written: the batch in hand
// commits (or rolls back), nothing is stored after it, and the process
// still ends with status 0, its log folded in, and an index in which every
// file recorded as indexed has its chunks.
TEST(ServiceStop, SigtermWhileABatchIsInHandEndsItAndStopsCleanly) {
  test_support::TempDir scratch;
  const Env env = e2e::installation_env(scratch.path(), e2e::free_port());
  const std::string vault = env.at("VELLUMARK_WATCH_PATH");
  constexpr int kNotes = 1500;
  std::string body;
  for (int w = 0; w < 300; ++w) body += "tide harbour ledger " + std::to_string(w) + ". ";
  for (int i = 0; i < kNotes; ++i)
    test_support::write_file(vault + "/note-" + std::to_string(i) + ".md", "# Note " + std::to_string(i) + "\n\n" + body);
  const std::string db = env.at("VELLUMARK_DB_PATH");
  e2e::Program service(scratch.path(), {"--service"}, env);
  // The console's count after the first batch has committed.
  ASSERT_TRUE(service.wait_for_output(" files done")) << service.out() << service.err();

  const e2e::Finished done = service.signal_and_wait(SIGTERM, std::chrono::seconds(60));
  EXPECT_EQ(done.exit_status, 0) << done.err;
  EXPECT_NE(done.out.find("[Vellumark] Application shutting down."), std::string::npos);
  EXPECT_EQ(done.out.find("[Vellumark] Vault rescan completed"), std::string::npos) << "signalled too late to test";
  std::error_code ec;
  const auto wal = fs::file_size(db + "-wal", ec);
  EXPECT_TRUE(ec || wal == 0) << "write-ahead log left with " << wal << " bytes\n" << done.out << done.err;

  test_support::ScopedEnv key("VELLUMARK_DB_KEY_FILE", scratch.str("db.key"));
  auto conn = db::crypto::open_encrypted("file:" + db);
  ASSERT_TRUE(conn.ok());
  auto count = [&](const std::string& sql) {
    auto stmt = conn->prepare(sql);
    EXPECT_TRUE(stmt.ok()) << sql;
    return stmt.ok() && stmt->step().value_or(false) ? stmt->int64(0).value_or(-1) : -1;
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
  const auto cached = count("SELECT COUNT(*) FROM file_cache WHERE file_path LIKE '%/note-%'");
  EXPECT_GT(cached, 0);
  EXPECT_LT(cached, kNotes);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_cache c WHERE c.file_path LIKE '%/note-%' AND NOT EXISTS "
                  "(SELECT 1 FROM embeddings e WHERE e.source_file = c.file_path)"),
            0);
}

}  // namespace
