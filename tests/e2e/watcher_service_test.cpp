// The real executable in service mode pointed at a folder: it indexes what is
// there, keeps up with a file added while it runs, and after a restart over
// the unchanged folder skips every file. Events are logged in service mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "db/crypto.hpp"
#include "installation.hpp"
#include "program.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Env;

// Standard output names events only; their payloads are in the debug log.
std::string completed_event(const std::string& path) {
  return "Event ingestion-status: {\"file_path\":\"" + path + "\",\"status\":\"completed\"";
}

// A service of its own in `scratch`, watching `vault`.
Env service_env(const test_support::TempDir& scratch, const std::string& vault) {
  Env env = e2e::installation_env(scratch.path(), e2e::free_port());
  env["VELLUMARK_WATCH_PATH"] = vault;
  return env;
}

TEST(WatcherService, IndexesItsFolderKeepsUpAndSkipsUnchangedFilesAfterARestart) {
  test_support::TempDir scratch;
  const std::string vault = scratch.str("vault");
  const std::string a = vault + "/a.md";
  const std::string b = vault + "/notes/b.txt";
  test_support::write_file(a, "Alpha notes about the garden.");
  test_support::write_file(b, "Beta notes about the kitchen.");
  const fs::path debug_log = scratch.path() / "vellumark_mcp_debug.log";
  const Env env = service_env(scratch, vault);

  const std::string c = vault + "/notes/c.md";
  {
    e2e::Program service(scratch.path(), {"--service"}, env);
    ASSERT_TRUE(service.wait_for_output("[Vellumark] File watcher started on 1 of 1 configured root(s)"))
        << service.out() << service.err();
    for (const auto& path : {a, b})
      ASSERT_TRUE(service.wait_for_file_text(debug_log, completed_event(path))) << service.out();
    test_support::write_file(c, "Gamma notes written while the service runs.");
    ASSERT_TRUE(service.wait_for_file_text(debug_log, completed_event(c))) << service.out();
    // The console counts the files; it names no file and tells no file's event.
    // Its lines are written by a thread of their own, a moment after the event.
    EXPECT_TRUE(service.wait_for_output("[Vellumark] Indexing " + vault + ": 1 of 1 files done")) << service.out();
    EXPECT_EQ(service.out().find("Event ingestion-status"), std::string::npos) << service.out();
    EXPECT_EQ(service.out().find("\"file_path\""), std::string::npos) << service.out();
    EXPECT_TRUE(service.wait_for_output("[Vellumark] File watcher started successfully")) << service.out();
    service.stop();
  }

  // What each file came to is the debug log's detail: this run's part of it.
  const std::size_t before_restart = test_support::read_file(debug_log).size();
  e2e::Program again(scratch.path(), {"--service"}, env);
  ASSERT_TRUE(again.wait_for_output("[Vellumark] Vault rescan completed for 1 root(s)")) << again.out();
  again.stop();
  const std::string detail = test_support::read_file(debug_log).substr(before_restart);
  for (const auto& path : {a, b, c})
    EXPECT_NE(detail.find("Skipping unmodified cached file: " + path), std::string::npos) << detail;
  EXPECT_EQ(detail.find("Ingesting or updating changed file"), std::string::npos) << detail;
  EXPECT_EQ(again.out().find("Skipping unmodified cached file"), std::string::npos) << again.out();
}

// A page of 100,000 nested <div> (1.1 MB) ended the service with SIGSEGV
// and, never recorded, did so again at every start. Now the service stays
// up across a restart, indexes the page and the files beside it, and after
// the restart leaves them all as they were.
TEST(WatcherService, ADeepPageNeitherStopsTheServiceNorTheRestOfTheVault) {
  test_support::TempDir scratch;
  const std::string vault = scratch.str("vault");
  std::string page = "<html><body>";
  for (int i = 0; i < 100'000; ++i) page += "<div>";
  const std::string deep = vault + "/deep.html";
  test_support::write_file(deep, page + "at the bottom</body></html>");
  const std::vector<std::string> notes = {vault + "/a.md", vault + "/b.txt", vault + "/c.md"};
  for (const auto& note : notes) test_support::write_file(note, "Notes beside the deep page: " + note);
  const fs::path debug_log = scratch.path() / "vellumark_mcp_debug.log";
  const Env env = service_env(scratch, vault);
  {
    e2e::Program service(scratch.path(), {"--service"}, env);
    ASSERT_TRUE(service.wait_for_output("[Vellumark] Vault rescan completed for 1 root(s)", std::chrono::seconds(120)))
        << service.out() << service.err();
    for (const auto& path : notes)
      EXPECT_TRUE(service.wait_for_file_text(debug_log, completed_event(path))) << service.out();
    EXPECT_TRUE(service.wait_for_file_text(debug_log, completed_event(deep))) << service.out();
    // Still running: it ends by the signal, cleanly.
    EXPECT_EQ(service.signal_and_wait(SIGTERM, std::chrono::seconds(30)).exit_status, 0) << service.err();
  }
  const std::size_t before_restart = test_support::read_file(debug_log).size();
  e2e::Program again(scratch.path(), {"--service"}, env);
  ASSERT_TRUE(again.wait_for_output("[Vellumark] Vault rescan completed for 1 root(s)", std::chrono::seconds(120)))
      << again.out() << again.err();
  EXPECT_EQ(again.signal_and_wait(SIGTERM, std::chrono::seconds(30)).exit_status, 0) << again.err();
  const std::string detail = test_support::read_file(debug_log).substr(before_restart);
  EXPECT_NE(detail.find("Skipping unmodified cached file: " + deep), std::string::npos) << detail;
  for (const auto& path : notes)
    EXPECT_NE(detail.find("Skipping unmodified cached file: " + path), std::string::npos) << detail;
}

// The watcher's lock belongs to one user's base folder: two installations
// with base folders of their own both watch live, also while some other
// program listens on loopback port 3011.
TEST(WatcherService, TwoBaseFoldersBothWatchWhileAnotherProgramHoldsPort3011) {
  const int port_holder = e2e::listen_on_loopback(3011);

  test_support::TempDir scratch;
  std::vector<std::unique_ptr<e2e::Program>> services;
  std::vector<std::string> vaults;
  for (const char* name : {"one", "two"}) {
    const std::string home = scratch.str(name);
    const Env env = e2e::installation_env(home, e2e::free_port());
    vaults.push_back(env.at("VELLUMARK_WATCH_PATH"));
    services.push_back(
        std::make_unique<e2e::Program>(scratch.path(), std::vector<std::string>{"--service"}, env));
  }
  for (std::size_t i = 0; i < services.size(); ++i) {
    e2e::Program& service = *services[i];
    ASSERT_TRUE(service.wait_for_output("[Vellumark] File watcher started on 1 of 1 configured root(s)"))
        << service.out() << service.err();
    EXPECT_EQ(service.out().find("File watcher active in another"), std::string::npos) << service.out();
    const std::string live = vaults[i] + "/live.md";
    test_support::write_file(live, "Written while both services run.");
    EXPECT_TRUE(service.wait_for_file_text(fs::path(vaults[i]).parent_path() / "vellumark_mcp_debug.log",
                                           "Ingesting or updating changed file: " + live))
        << service.out();
  }
  for (auto& service : services) service->stop();
  if (port_holder >= 0) ::close(port_holder);
}

// A first start naming a folder that does not exist (a typo) is refused and
// makes no folder; a start naming the right folder then watches it and
// indexes what it holds, and remembers it.
TEST(WatcherService, FolderNamedIsTheFolderWatchedAndATypoIsRefused) {
  test_support::TempDir scratch;
  const std::string notes = scratch.str("Notes");
  const std::string note = notes + "/garden.md";
  test_support::write_file(note, "Notes about the walled garden.");
  const std::string typo = scratch.str("Notse");
  {
    e2e::Program service(scratch.path(), {"--service"}, service_env(scratch, typo));
    const e2e::Finished done = service.wait(std::chrono::seconds(60));
    EXPECT_EQ(done.exit_status, 1) << done.out << done.err;
    EXPECT_NE(done.err.find("the folder to watch, '" + typo + "', does not exist"), std::string::npos) << done.err;
  }
  EXPECT_FALSE(fs::exists(typo));

  e2e::Program service(scratch.path(), {"--service"}, service_env(scratch, notes));
  ASSERT_TRUE(service.wait_for_file_text(scratch.path() / "vellumark_mcp_debug.log", completed_event(note)))
      << service.out() << service.err();
  EXPECT_NE(test_support::read_file(scratch.path() / "config" / "VellumarkVault" / "last_config.json").find(notes),
            std::string::npos);
  service.stop();
}

// A folder of notes moved out of the running service's vault: none of its
// notes can be found within 5 s, and the notes beside it still are.
TEST(WatcherService, FolderMovedOutOfTheVaultLeavesNoTraceWithinFiveSeconds) {
  test_support::TempDir scratch;
  const std::string vault = scratch.str("vault");
  const std::string keep = vault + "/keep.md";
  test_support::write_file(keep, "A note that stays in the vault.");
  std::vector<std::string> notes;
  for (int i = 0; i < 50; ++i) {
    notes.push_back(vault + "/project/n-" + std::to_string(i) + ".md");
    test_support::write_file(notes.back(), "Project note " + std::to_string(i) + " about the orchard.");
  }
  const fs::path debug_log = scratch.path() / "vellumark_mcp_debug.log";
  e2e::Program service(scratch.path(), {"--service"}, service_env(scratch, vault));
  for (const auto& path : notes) ASSERT_TRUE(service.wait_for_file_text(debug_log, completed_event(path))) << path;
  ASSERT_TRUE(service.wait_for_output("[Vellumark] Vault rescan completed for 1 root(s)")) << service.out();

  fs::rename(vault + "/project", scratch.path() / "taken-out");
  const auto moved = std::chrono::steady_clock::now();
  // The index is the service's to hold open; read through a second
  // connection of our own, as an agent's reader would.
  test_support::ScopedEnv key("VELLUMARK_DB_KEY_FILE", scratch.str("db.key"));
  const std::string db = scratch.str("memory.db");
  auto left = [&] {
    auto conn = db::crypto::open_encrypted(db);
    if (!conn) return std::int64_t{-1};
    auto stmt = conn->prepare("SELECT (SELECT COUNT(*) FROM embeddings WHERE source_file GLOB ?1) + "
                              "(SELECT COUNT(*) FROM file_cache WHERE file_path GLOB ?1)");
    if (!stmt || !stmt->bind_all(vault + "/project/*")) return std::int64_t{-1};
    return stmt->step().value_or(false) ? stmt->int64(0).value_or(-1) : std::int64_t{-1};
  };
  std::int64_t remaining = left();
  while (remaining != 0 && std::chrono::steady_clock::now() - moved < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    remaining = left();
  }
  EXPECT_EQ(remaining, 0) << service.out();
  auto conn = db::crypto::open_encrypted(db);
  ASSERT_TRUE(conn.ok());
  auto stmt = conn->prepare("SELECT COUNT(*) FROM embeddings WHERE source_file = ?");
  ASSERT_TRUE(stmt.ok() && stmt->bind_all(keep).ok());
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->int64(0).value_or(0), 1);
  service.stop();
}

// What the console says while the service indexes: a count per batch
// ("files done of files found") ending with the whole count, and no line
// per file (that is the debug log's). A folder copied into the running
// vault gets one line once it is indexed, with its count.
struct Count {
  std::size_t done = 0, total = 0;
};

// The console's progress lines about `root`, in their order.
std::vector<Count> progress_lines(const std::string& out, const std::string& root) {
  const std::regex form("\\[Vellumark\\] Indexing " + std::regex_replace(root, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        ": (\\d+) of (\\d+) files done$");
  std::vector<Count> counts;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, form)) counts.push_back({std::stoul(m[1]), std::stoul(m[2])});
  }
  return counts;
}

TEST(WatcherService, ConsoleSaysAPassCountPerBatchNeverAFileAndACopiedFolderOnceItIsDone) {
  test_support::TempDir scratch;
  const std::string vault = scratch.str("vault");
  constexpr std::size_t kNotes = 1200;
  std::string body;
  for (int w = 0; w < 60; ++w) body += "orchard ledger " + std::to_string(w) + ". ";
  for (std::size_t i = 0; i < kNotes; ++i)
    test_support::write_file(vault + "/note-" + std::to_string(i) + ".md", "# Note " + std::to_string(i) + "\n\n" + body);
  const fs::path debug_log = scratch.path() / "vellumark_mcp_debug.log";

  e2e::Program service(scratch.path(), {"--service"}, service_env(scratch, vault));
  ASSERT_TRUE(service.wait_for_output("[Vellumark] Vault rescan completed for 1 root(s)", std::chrono::seconds(180)))
      << service.out() << service.err();

  const std::string out = service.out();
  const auto counts = progress_lines(out, vault);
  ASSERT_FALSE(counts.empty()) << out;
  // The notes, and the profile file the service writes into a new vault.
  const std::size_t total = counts.back().total;
  EXPECT_GE(total, kNotes);
  EXPECT_LE(total, kNotes + 1);
  // Fewer lines than a tenth of the files: one per batch (and one every few
  // seconds at most otherwise), each further than the one before, the last
  // the whole count. The files found grow while the walk goes on.
  EXPECT_LT(counts.size(), kNotes / 10) << out;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    EXPECT_LE(counts[k].done, counts[k].total) << out;
    if (k > 0) {
      EXPECT_GT(counts[k].done, counts[k - 1].done) << out;
      EXPECT_GE(counts[k].total, counts[k - 1].total) << out;
    }
  }
  EXPECT_EQ(counts.back().done, total) << out;
  // No line names a file, nor tells a file's event.
  EXPECT_EQ(out.find("note-"), std::string::npos) << out;
  EXPECT_EQ(out.find("Processed "), std::string::npos) << out;
  EXPECT_EQ(out.find("Event ingestion-status"), std::string::npos) << out;
  // The detail went to the debug log, said after each file's commit.
  const std::string detail = test_support::read_file(debug_log);
  for (std::size_t i : {std::size_t{0}, kNotes / 2, kNotes - 1})
    EXPECT_NE(detail.find(" chunks from " + vault + "/note-" + std::to_string(i) + ".md\n"),
              std::string::npos);

  // A folder copied in while the service runs: one line once it is indexed.
  constexpr std::size_t kCopied = 40;
  for (std::size_t i = 0; i < kCopied; ++i)
    test_support::write_file(vault + "/copied/c-" + std::to_string(i) + ".md", "Copied note " + std::to_string(i));
  const std::string copied = "[Vellumark] Indexing " + vault + ": " + std::to_string(kCopied) + " of " +
                             std::to_string(kCopied) + " files done";
  ASSERT_TRUE(service.wait_for_output(copied)) << service.out();
  EXPECT_EQ(service.out().find("c-0"), std::string::npos) << service.out();
  service.stop();
}

}  // namespace

// A note replaced by a folder of the same name (a note turned into a folder
// of notes): the folder's note is indexed, and neither the index nor the
// sync manifest, which paired computers fetch by, still holds the old note.
TEST(WatcherService, ANoteReplacedByAFolderOfItsNameLeavesNoRowOfTheNote) {
  test_support::TempDir scratch;
  const std::string vault = scratch.str("vault");
  const std::string topic = vault + "/topic.md";
  test_support::write_file(topic, "One note about the orchard.");
  const fs::path debug_log = scratch.path() / "vellumark_mcp_debug.log";
  e2e::Program service(scratch.path(), {"--service"}, service_env(scratch, vault));
  ASSERT_TRUE(service.wait_for_file_text(debug_log, completed_event(topic))) << service.out() << service.err();
  ASSERT_TRUE(service.wait_for_output("[Vellumark] Vault rescan completed for 1 root(s)")) << service.out();

  test_support::ScopedEnv key("VELLUMARK_DB_KEY_FILE", scratch.str("db.key"));
  const std::string db = scratch.str("memory.db");
  // The rows that still name the note: its live manifest row, its chunks.
  auto rows_of_note = [&] {
    auto conn = db::crypto::open_encrypted(db);
    if (!conn) return std::int64_t{-1};
    auto stmt = conn->prepare(
        "SELECT (SELECT COUNT(*) FROM sync_manifest WHERE relative_path = 'topic.md' AND deleted_at IS NULL) + "
        "(SELECT COUNT(*) FROM embeddings WHERE source_file = ?1) + (SELECT COUNT(*) FROM file_cache WHERE "
        "file_path = ?1)");
    if (!stmt || !stmt->bind_all(topic)) return std::int64_t{-1};
    return stmt->step().value_or(false) ? stmt->int64(0).value_or(-1) : std::int64_t{-1};
  };
  ASSERT_EQ(rows_of_note(), 3);

  fs::remove(topic);
  const std::string inner = topic + "/part-one.md";
  test_support::write_file(inner, "The orchard, part one.");
  ASSERT_TRUE(service.wait_for_file_text(debug_log, completed_event(inner))) << service.out();
  std::int64_t left = rows_of_note();
  for (int i = 0; i < 50 && left != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = rows_of_note();
  }
  EXPECT_EQ(left, 0) << service.out();
  service.stop();
}
