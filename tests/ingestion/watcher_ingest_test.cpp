// One file through the discovery entry point and the guarded run: the file
// cache decides, events report, the timeline records; real files, a real
// database, the fallback embedder.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>

#include "common/cores.hpp"
#include "common/runtime_paths.hpp"
#include "db/file_cache.hpp"
#include "db/graph_entities.hpp"
#include "db/vault_files.hpp"
#include "ingestion/watcher/rescan.hpp"
#include "ingestion/watcher/status_event.hpp"
#include "watcher_test_util.hpp"

namespace {

using watcher_test::EventLog;
using watcher_test::StdoutFile;
using watcher_test::VaultEnv;
namespace fs = std::filesystem;

std::vector<std::string> timeline_texts(const std::string& db) {
  std::vector<std::string> out;
  auto conn = db::crypto::open_encrypted(db);
  auto stmt = conn->prepare("SELECT content FROM timeline_events WHERE event_type = 'File_Added' ORDER BY rowid");
  while (stmt->step().value_or(false)) out.push_back(stmt->text(0).value_or(""));
  return out;
}

std::string words(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += "word" + std::to_string(i) + " ";
  return text;
}

class Discovery : public ::testing::Test {
 protected:
  void discover(const std::string& path) { ingestion::handle_discovered_file(path, env.db, events.handle()); }

  VaultEnv env;
  EventLog events;
  StdoutFile out{env.scratch / "stdout.txt"};
};

TEST(IngestionStatusEvent, SerialisesAllFiveKeysInOrderWithNulls) {
  ingestion::IngestionStatusEvent e{"/v/a.md", "skipped", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(common::dump_compact(e.to_json()),
            R"({"file_path":"/v/a.md","status":"skipped","error":null,"chunks_count":null,"progress_message":null})");
  e = {"/v/a.md", "completed", std::nullopt, 3, std::nullopt};
  EXPECT_EQ(e.to_json()["chunks_count"], 3);
}

TEST_F(Discovery, NewFileIsProcessedWithEventsCacheAndTimeline) {
  const std::string path = env.file("notes.md", "Meeting notes about the quarterly plan.");
  discover(path);
  auto statuses = events.statuses(path);
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front()["status"], "processing");
  EXPECT_EQ(statuses.front()["progress_message"], "Starting ingestion...");
  EXPECT_EQ(statuses.back()["status"], "completed");
  EXPECT_EQ(statuses.back()["chunks_count"], 1);
  EXPECT_TRUE(statuses.back()["progress_message"].is_null());
  EXPECT_TRUE(env.indexed(path));
  EXPECT_TRUE(out.has("Ingesting or updating changed file: " + path));
  const auto [mtime, size] = db::file_mtime_and_size(path);
  EXPECT_TRUE(db::is_file_cache_valid(env.db, path, mtime, static_cast<std::int64_t>(size)).value());
  EXPECT_EQ(timeline_texts(env.db), std::vector<std::string>{"Indexed notes.md (1 chunk)"});
}

TEST_F(Discovery, TimelineSaysChunksForEveryCountButOne) {
  const std::string path = env.file("long.txt", words(400));
  discover(path);
  ASSERT_EQ(events.count(path, "completed"), 1u);
  const auto n = events.statuses(path).back()["chunks_count"].get<std::size_t>();
  ASSERT_GE(n, 2u);
  EXPECT_EQ(timeline_texts(env.db), std::vector<std::string>{"Indexed long.txt (" + std::to_string(n) + " chunks)"});
}

// A large file's chunks are stored in a moment, every third one a progress
// step: the steps reach the file list at a pace one can follow, the first
// of the storing among them, and the outcome after them.
TEST_F(Discovery, ALargeFilesProgressStepsComeAtAReadablePace) {
  const std::string path = env.file("ledger.txt", words(30000));
  discover(path);
  const auto statuses = events.statuses(path);
  ASSERT_FALSE(statuses.empty());
  ASSERT_EQ(statuses.back()["status"], "completed");
  const auto chunks = statuses.back()["chunks_count"].get<std::size_t>();
  ASSERT_GE(chunks, 90u) << "too small to show the pace";
  std::vector<std::string> steps;
  for (const auto& status : statuses)
    if (status["status"] == "processing" && status["progress_message"].is_string())
      steps.push_back(status["progress_message"].get<std::string>());
  const auto storing = std::count_if(steps.begin(), steps.end(), [](const std::string& step) {
    return step.starts_with("Indexing chunk ");
  });
  EXPECT_NE(std::find(steps.begin(), steps.end(), "Indexing chunk 1 of " + std::to_string(chunks) + "..."), steps.end());
  // Every third of them would be a step were each passed on.
  EXPECT_LT(static_cast<std::size_t>(storing), chunks / 3 / 4) << "of " << chunks << " chunks";
}

TEST_F(Discovery, UnchangedIndexedFileGivesOneSkippedEventWithNullsAndIsRelinked) {
  const std::string path = env.file("notes.md", "Some text worth indexing.");
  discover(path);
  ASSERT_EQ(events.count(path, "completed"), 1u);
  // Losing the link to the profile is mended by the next discovery.
  {
    auto conn = db::crypto::open_encrypted(env.db);
    ASSERT_TRUE(conn->execute("DELETE FROM knowledge_graph WHERE subject_id = 'profile-default'").ok());
  }
  const std::size_t before = events.statuses(path).size();
  discover(path);
  auto statuses = events.statuses(path);
  ASSERT_EQ(statuses.size(), before + 1);
  EXPECT_EQ(common::dump_compact(statuses.back()),
            R"({"file_path":")" + path + R"(","status":"skipped","error":null,"chunks_count":null,"progress_message":null})");
  EXPECT_TRUE(out.has("Skipping unmodified cached file: " + path));
  auto conn = db::crypto::open_encrypted(env.db);
  auto stmt = conn->prepare("SELECT COUNT(*) FROM knowledge_graph WHERE subject_id = 'profile-default'");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->int64(0).value(), 1);
}

TEST_F(Discovery, FileWithoutContentIsCachedAsSkippedAndThenLeftSilent) {
  const std::string path = env.file("empty.md", "   \n");
  discover(path);
  auto statuses = events.statuses(path);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["status"], "skipped");
  EXPECT_EQ(statuses.back()["chunks_count"], 0);
  EXPECT_EQ(statuses.back()["progress_message"], "No extractable content; no chunks were indexed.");
  EXPECT_TRUE(out.has("Skipped " + path + ": No extractable content; no chunks were indexed."));
  EXPECT_TRUE(timeline_texts(env.db).empty());

  const std::size_t events_before = events.all().size();
  const std::string text_before = out.text();
  discover(path);
  EXPECT_EQ(events.all().size(), events_before);
  EXPECT_EQ(out.text(), text_before);
}

TEST_F(Discovery, CacheEntryWithoutChunksIsReingested) {
  const std::string path = env.file("notes.md", "Text that will lose its chunks.");
  discover(path);
  ASSERT_TRUE(db::delete_file_embeddings(env.db, path).ok());
  discover(path);
  EXPECT_TRUE(out.has("Stale cache entry (no embeddings) \u2014 re-ingesting: " + path));
  EXPECT_EQ(events.count(path, "completed"), 2u);
  EXPECT_TRUE(env.indexed(path));
}

TEST_F(Discovery, IgnoredAndUnsupportedFilesProduceNothing) {
  for (const char* relative : {"node_modules/pkg/readme.md", "Build/notes.md", "image.png", "archive.zip",
                               "report.docx.before-overwrite-1", "~$report.docx"}) {
    SCOPED_TRACE(relative);
    const std::string path = env.file(relative, "content that would be indexed");
    discover(path);
    EXPECT_TRUE(events.statuses(path).empty());
    EXPECT_FALSE(env.indexed(path));
  }
  EXPECT_EQ(out.text(), "");
}

TEST_F(Discovery, ProcessingThatThrowsBecomesAFailedEventInsteadOfEndingTheProgram) {
  // A folder named like a document cannot be read as one: the read fails
  // part-way with an exception.
  const std::string path = env.vault_dir + "/folder.md";
  fs::create_directories(path);
  discover(path);
  auto statuses = events.statuses(path);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["status"], "failed");
  EXPECT_EQ(statuses.back()["error"].get<std::string>().rfind("Document extraction failed for ", 0), 0u);
  EXPECT_TRUE(statuses.back()["chunks_count"].is_null());
  auto conn = db::crypto::open_encrypted(env.db);
  auto stmt = conn->prepare("SELECT COUNT(*) FROM file_cache");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->int64(0).value(), 0);
}

std::vector<std::string> chunk_texts(const std::string& db, const std::string& path) {
  auto conn = db::crypto::open_encrypted(db);
  auto stmt = conn->prepare("SELECT content FROM embeddings WHERE source_file = ? ORDER BY rowid");
  EXPECT_TRUE(stmt->bind(1, path).ok());
  std::vector<std::string> out;
  while (stmt->step().value_or(false)) out.push_back(stmt->text(0).value_or(""));
  return out;
}

TEST_F(Discovery, FailedRemovalOfOldChunksLeavesNoMixOfVersions) {
  const std::string path = env.file("plan.md", "First version of the plan.");
  discover(path);
  ASSERT_EQ(events.count(path, "completed"), 1u);
  {
    auto conn = db::crypto::open_encrypted(env.db);
    ASSERT_TRUE(conn->execute_batch("CREATE TRIGGER keep BEFORE DELETE ON embeddings "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                    .ok());
  }
  test_support::write_file(path, "Second version, rewritten from the start.");
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
  discover(path);
  EXPECT_EQ(events.statuses(path).back()["status"], "failed");
  EXPECT_EQ(chunk_texts(env.db, path), std::vector<std::string>{"First version of the plan."});
  EXPECT_EQ(timeline_texts(env.db).size(), 1u);

  // Once removal works again the next discovery replaces the old version.
  {
    auto conn = db::crypto::open_encrypted(env.db);
    ASSERT_TRUE(conn->execute_batch("DROP TRIGGER keep").ok());
  }
  discover(path);
  EXPECT_EQ(events.statuses(path).back()["status"], "completed");
  EXPECT_EQ(chunk_texts(env.db, path), std::vector<std::string>{"Second version, rewritten from the start."});
}

// Files stored side by side share the writer's transactions: one file
// whose rows cannot be written keeps its earlier version whole, and takes
// none of the files stored beside it down with it, whether its old rows
// cannot go or its new rows cannot come (those of a whole batch join the
// index together, in one statement).
TEST_F(Discovery, OneFileFailingAmongFilesStoredTogetherLeavesTheOthersStored) {
  const char* refusals[] = {
      "CREATE TRIGGER keep BEFORE DELETE ON embeddings WHEN OLD.source_file LIKE '%/note-5.md' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
      "CREATE TRIGGER keep BEFORE INSERT ON embeddings WHEN NEW.content = 'Second draft 5, rewritten.' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
  };
  for (const char* refusal : refusals) {
    VaultEnv vault;
    EventLog seen;
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i)
      paths.push_back(vault.file("note-" + std::to_string(i) + ".md", "First draft " + std::to_string(i) + "."));
    // The trigger refuses only note-5's second version, so the first run
    // stores every file; it is made before that run because the program
    // itself never changes the schema while it indexes.
    {
      auto conn = db::crypto::open_encrypted(vault.db);
      ASSERT_TRUE(conn->execute_batch(refusal).ok());
    }
    ingestion::ingest_root_directory(vault.vault_dir, vault.db, seen.handle());
    for (const auto& path : paths) ASSERT_EQ(seen.count(path, "completed"), 1u) << path;
    for (int i = 0; i < 12; ++i) {
      test_support::write_file(paths[i], "Second draft " + std::to_string(i) + ", rewritten.");
      fs::last_write_time(paths[i], fs::last_write_time(paths[i]) + std::chrono::seconds(5));
    }
    ingestion::ingest_root_directory(vault.vault_dir, vault.db, seen.handle());
    for (int i = 0; i < 12; ++i) {
      const std::string& path = paths[i];
      if (i == 5) {
        EXPECT_EQ(seen.statuses(path).back()["status"], "failed") << refusal;
        EXPECT_EQ(chunk_texts(vault.db, path), std::vector<std::string>{"First draft 5."}) << refusal;
      } else {
        EXPECT_EQ(seen.statuses(path).back()["status"], "completed")
            << refusal << "\n" << path << " " << seen.statuses(path).back().dump();
        EXPECT_EQ(chunk_texts(vault.db, path),
                  std::vector<std::string>{"Second draft " + std::to_string(i) + ", rewritten."})
            << refusal << "\n" << path;
      }
    }
    EXPECT_EQ(timeline_texts(vault.db).size(), 12u + 11u) << refusal;
  }
}

// A walk hands each file over as it finds it: a manifest riding on the
// walk holds it at its 100th file until some file's chunks are committed
// (seen in the database), which happens
// only if the first files went to the preparing threads before the walk
// ended. The held walk then finishes and every file is stored.
TEST_F(Discovery, TheFirstFilesAreStoredWhileTheWalkGoesOn) {
  constexpr int kFiles = 200;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i)
    paths.push_back(env.file("note-" + std::to_string(i) + ".md", "Walked note " + std::to_string(i) + "."));
  class HoldingWalk final : public ingestion::SyncManifestWalk {
   public:
    explicit HoldingWalk(std::string db) : db_(std::move(db)) {}
    std::optional<std::string> file_found(const fs::path&) override {
      if (++found == 100) stored_meanwhile = watcher_test::eventually([&] { return any_stored(); });
      return std::nullopt;
    }
    void folder_unreadable(const fs::path&, std::error_code) override {}
    common::Result<ingestion::SyncManifestCounts, std::string> walk_ended() override {
      ++ended;
      return ingestion::SyncManifestCounts{};
    }
    int found = 0, ended = 0;
    bool stored_meanwhile = false;

   private:
    bool any_stored() const {
      auto conn = db::crypto::open_encrypted(db_);
      if (!conn) return false;
      auto stmt = conn->prepare("SELECT COUNT(*) FROM embeddings");
      return stmt && stmt->step().value_or(false) && stmt->int64(0).value_or(0) > 0;
    }
    std::string db_;
  } walk(env.db);
  ingestion::ingest_root_directory(env.vault_dir, env.db, events.handle(), &walk);
  EXPECT_EQ(walk.found, kFiles);
  EXPECT_EQ(walk.ended, 1);
  EXPECT_TRUE(walk.stored_meanwhile) << "no file was stored before the walk had found every file";
  for (const auto& path : paths) EXPECT_TRUE(env.indexed(path)) << path;
}

TEST_F(Discovery, SecondRunOfAPathInFlightIsDroppedWithoutEvents) {
  const std::string path = env.file("busy.md", "A file another thread is processing.");
  {
    auto set = ingestion::processing_paths().lock();
    ASSERT_TRUE(set.ok());
    (*set)->insert(path);
  }
  ingestion::process_file_with_status(path, env.db, events.handle());
  EXPECT_TRUE(out.has("Skipping duplicate in-flight ingestion for: " + path));
  EXPECT_TRUE(events.statuses(path).empty());
  EXPECT_FALSE(env.indexed(path));
  {
    auto set = ingestion::processing_paths().lock();
    (*set)->erase(path);
  }
  // The guard is released after every run, whatever its outcome.
  ingestion::process_file_with_status(path, env.db, events.handle());
  ingestion::process_file_with_status(path, env.db, events.handle());
  EXPECT_EQ(events.count(path, "completed"), 2u);
}

// Disabled since concept files took their own route: a nested Markdown file
// with front matter is no longer indexed as plain Markdown; the expectation
// has to be settled against the concept route.
TEST_F(Discovery, ProfileFileIsReadBackOnlyDirectlyInTheRecordedVault) {
  common::set_runtime_paths(env.db, env.vault_dir);
  const std::string top = env.file("Profile.MD", "---\ndisplay_name: Ada Lovelace\n---\nI write programs.\n");
  discover(top);
  EXPECT_TRUE(events.statuses(top).empty());
  EXPECT_FALSE(env.indexed(top));
  EXPECT_EQ(events.named("vault-data-changed"), 1u);
  auto entity = db::get_entity(env.db, "profile-default");
  ASSERT_TRUE(entity.ok() && entity->has_value());
  EXPECT_EQ((**entity)["display_name"], "Ada Lovelace");

  // A profile.md deeper down is an ordinary concept file of the vault.
  const std::string nested =
      env.file("people/profile.md", "---\ntype: Person\ndisplay_name: Someone Else\n---\nNot me.\n");
  discover(nested);
  EXPECT_EQ(events.count(nested, "completed"), 1u);
  EXPECT_TRUE(env.indexed(nested));
  entity = db::get_entity(env.db, "profile-default");
  ASSERT_TRUE(entity.ok() && entity->has_value());
  EXPECT_EQ((**entity)["display_name"], "Ada Lovelace");
}

}  // namespace

namespace {

// A process given fewer cores than the machine has (taskset, a service's
// CPUAffinity) prepares only as many files at once as it may run.
TEST(PreparationSlots, SizedFromTheCoresTheProcessMayUse) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
    if (CPU_ISSET(cpu, &before)) first = cpu;
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // Affinity is per thread: pinning this test's own thread is enough.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t cores = common::usable_cores();
  const std::size_t slots = ingestion::preparation_slot_count();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(cores, 1u);
  EXPECT_EQ(slots, 1u);
  EXPECT_EQ(common::usable_cores(), static_cast<std::size_t>(CPU_COUNT(&before)));
}

}  // namespace
