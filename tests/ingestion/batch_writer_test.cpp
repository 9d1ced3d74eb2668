// The batch writer beside other writers and under faults: another writer
// waits at most for the batch in hand, a save that comes while its file
// waits for the writer is the one indexed, a throw out of a batch fails its
// files without stopping the writer, and a writer thread is woken when a
// thread that wrote its own batch is done. Real files, a real database, the
// fallback embedder.
#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <map>
#include <thread>

#include "common/log.hpp"
#include "common/runtime_paths.hpp"
#include "db/canonical_path.hpp"
#include "db/chunk_rows.hpp"
#include "db/connection_pool.hpp"
#include "db/entity_upsert_hook.hpp"
#include "db/file_cache.hpp"
#include "db/graph_entities.hpp"
#include "db/vault_files.hpp"
#include "db/tasks/task_writes.hpp"
#include "db/write_batch_budget.hpp"
#include "db/write_gate.hpp"
#include "ingestion/okf_sync.hpp"
#include "ingestion/watcher/batch_writer.hpp"
#include "ingestion/watcher/ingest_file.hpp"
#include "ingestion/watcher/preparers.hpp"
#include "ingestion/watcher/rescan.hpp"
#include "watcher_test_util.hpp"

namespace {

using namespace std::chrono_literals;
using watcher_test::eventually;
using watcher_test::EventLog;
using watcher_test::StdoutFile;
using watcher_test::VaultEnv;
namespace fs = std::filesystem;

class BatchWriter : public ::testing::Test {
 protected:
  ~BatchWriter() override {
    db::set_write_batch_budget(200ms);
    ingestion::allow_writer_thread(true);
  }
  std::int64_t count(const std::string& sql) {
    auto conn = db::crypto::open_encrypted(env.db);
    auto stmt = conn->prepare(sql);
    return stmt->step().value_or(false) ? stmt->int64(0).value_or(-1) : -1;
  }
  std::int64_t indexed_files() { return count("SELECT COUNT(*) FROM file_cache"); }
  // Stores the one-line note `folder`/note-`k`.md and checks it completed.
  void store_small_note(const std::string& folder, int k) {
    const std::string path = env.file(folder + "/note-" + std::to_string(k) + ".md",
                                      "A ledger of the harbour tides, entry " + std::to_string(k) + ".\n");
    ingestion::process_file_with_status(path, env.db, events.handle());
    EXPECT_EQ(events.count(path, "completed"), 1u) << path;
  }
  // The profile's ATTENDED links to the file's entity (which must exist).
  std::int64_t links_to(const std::string& path) {
    auto conn = db::crypto::open_encrypted(env.db);
    auto stmt = conn->prepare(
        "SELECT COUNT(*) FROM knowledge_graph k JOIN entities e ON e.entity_id = k.object_id "
        "WHERE k.predicate = 'ATTENDED' AND k.subject_id = 'profile-default' AND e.entity_id = ?");
    const std::string id = "file:" + db::canonical_file_path(path);
    if (!stmt->bind(1, id)) return -1;
    return stmt->step().value_or(false) ? stmt->int64(0).value_or(-1) : -1;
  }

  VaultEnv env;
  EventLog events;
  StdoutFile out{env.scratch / "stdout.txt"};
};

// With a budget of nothing, each batch stores one file: an agent's task
// asked for while the folder is indexed lands after at most the batch in
// hand (a file or two more indexed), never after a run of batches.
TEST_F(BatchWriter, AgentWriteDuringIndexingLandsBeforeTheWritersNextBatch) {
  db::set_write_batch_budget(0ms);
  for (int i = 0; i < 300; ++i) env.file("note-" + std::to_string(i) + ".md", "Ledger note " + std::to_string(i) + ".");
  std::thread walk([&] { ingestion::ingest_root_directory(env.vault_dir, env.db, events.handle()); });
  ASSERT_TRUE(eventually([&] { return indexed_files() >= 5; }));
  for (int round = 0; round < 3; ++round) {
    const std::int64_t before = indexed_files();
    auto unit = db::UnitOfWork::begin(env.db);
    ASSERT_TRUE(unit.ok());
    auto task = db::create_task(env.db, "Call the harbour master", std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false,
                                std::nullopt, std::nullopt);
    ASSERT_TRUE(task.ok()) << task.error().display();
    const std::int64_t landed = indexed_files();
    ASSERT_TRUE(unit->commit().ok());
    if (landed >= 300) break;  // the walk ended first
    EXPECT_LE(landed - before, 2) << "round " << round;
  }
  walk.join();
  EXPECT_EQ(indexed_files(), 300);
}

// However long a batch may run, an agent's write waiting for the turn ends
// it after the file in hand: 300 notes wait for the writer, whose batch may
// take ten seconds; the agent asks the moment the batch has the turn, and
// writes once a note or so of it is stored.
TEST_F(BatchWriter, AgentWriteWaitingEndsTheBatchInHand) {
  constexpr int kFiles = 300;
  db::set_write_batch_budget(10s);
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i)
    paths.push_back(env.file("note-" + std::to_string(i) + ".md", "Ledger note " + std::to_string(i) + "."));
  db::WriteGate* gate = db::write_gate_for(env.db);
  // A batch just ended, so the writer gathers the notes into its next one.
  store_small_note("first", 1);
  std::atomic<int> ended{0};
  std::uint64_t grants = 0;
  {
    const db::WriteGateTurn held(gate);
    ingestion::post_preparation([&] {
      for (const auto& path : paths)
        ingestion::handle_discovered_file_without_waiting(path, env.db, events.handle(), [&] { ++ended; });
    });
    // Prepared by then, and waiting for the writer (their events wait for
    // the batch too).
    std::this_thread::sleep_for(1s);
    grants = db::write_gate_stats(gate).grants;
  }
  // The batch has the turn (watched closely: 300 notes are soon written).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (db::write_gate_stats(gate).grants == grants && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  std::int64_t landed = -1;
  {
    const db::ForegroundWrites agent;
    auto unit = db::UnitOfWork::begin(env.db);
    ASSERT_TRUE(unit.ok());
    landed = indexed_files();
    ASSERT_TRUE(unit->commit().ok());
  }
  EXPECT_LE(landed, 4) << "the agent waited for the whole batch";
  ASSERT_TRUE(eventually([&] { return ended == kFiles; }));
  EXPECT_EQ(indexed_files(), kFiles + 1);
}

// The writer is held back (another writer has the database) while the file
// waits for it; the user saves again meanwhile. The pass under way ends with
// the first text, and the file is then indexed again with the second.
TEST_F(BatchWriter, SaveWhileTheFileWaitsForTheWriterIsIndexedAsSaved) {
  const std::string path = env.file("draft.md", "First draft of the harbour plan.");
  std::thread first;
  {
    const db::WriteGateTurn held(db::write_gate_for(env.db));
    first = std::thread([&] { ingestion::handle_discovered_file(path, env.db, events.handle()); });
    ASSERT_TRUE(eventually([&] { return events.count(path, "processing") >= 1; }));
    std::this_thread::sleep_for(300ms);  // prepared by now, and waiting for the writer
    test_support::write_file(path, "Second draft of the harbour plan, rewritten.");
    ingestion::handle_discovered_file(path, env.db, events.handle());  // the watcher's second event
  }
  first.join();
  EXPECT_EQ(env.chunks(path), std::vector<std::string>{"Second draft of the harbour plan, rewritten."});
  EXPECT_EQ(events.count(path, "completed"), 2u);
}

// A file read and waiting for the writer (another writer has the
// database) is deleted, or moved, and the watcher purges the old path
// before the writer's turn comes: the writer must not store rows of a path
// that no longer exists, and the moved file is indexed under its new path.
TEST_F(BatchWriter, FileRemovedWhileItWaitsForTheWriterLeavesNoRowsOfItsOldPath) {
  struct Case {
    const char* name;
    bool indexed_before;  // an earlier version's rows are there too
    bool moved;
  };
  for (const Case& c : {Case{"deleted", false, false}, Case{"moved", true, true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = env.vault_dir + "/" + c.name + ".md";
    const std::string moved_to = env.vault_dir + "/elsewhere/" + c.name + ".md";
    if (c.indexed_before) {
      test_support::write_file(path, "An earlier version of the quarry plan.");
      ingestion::handle_discovered_file(path, env.db, events.handle());
      ASSERT_TRUE(env.indexed(path));
    }
    test_support::write_file(path, std::string("The quarry plan, ") + c.name + " while it waits.");
    std::thread first, second;
    {
      const db::WriteGateTurn held(db::write_gate_for(env.db));
      first = std::thread([&] { ingestion::handle_discovered_file(path, env.db, events.handle()); });
      ASSERT_TRUE(eventually([&] { return events.count(path, "processing") >= 1; }));
      std::this_thread::sleep_for(300ms);  // read by now, and waiting for the writer
      if (c.moved) {
        fs::create_directories(fs::path(moved_to).parent_path());
        fs::rename(path, moved_to);
      } else {
        fs::remove(path);
      }
      // The watcher's events, the old path first: its purge runs now, on
      // this thread, which holds the database.
      ingestion::handle_watch_path(path, env.db, events.handle());
      if (c.moved) second = std::thread([&] { ingestion::handle_watch_path(moved_to, env.db, events.handle()); });
    }
    first.join();
    if (second.joinable()) second.join();
    VaultEnv::settle();
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE source_file = '" + path + "'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_cache WHERE file_path = '" + path + "'"), 0);
    EXPECT_EQ(links_to(path), 0);
    EXPECT_EQ(events.count(path, "completed"), c.indexed_before ? 1u : 0u);
    if (c.moved) {
      EXPECT_EQ(env.chunks(moved_to), std::vector<std::string>{"The quarry plan, moved while it waits."});
    }
  }
}

// The writers' turn held past the busy timeout (a holder that keeps it):
// the writer is refused with the holder named, and the file waits in the
// queue and is stored once the turn comes, never marked failed.
TEST_F(BatchWriter, FileWaitingLongerThanTheBusyTimeoutIsStoredOnceTheTurnComes) {
  const std::string path = env.file("held.md", "Written while another writer kept the turn.");
  std::thread pass;
  testing::internal::CaptureStderr();
  {
    const db::WriteGateTurn held(db::write_gate_for(env.db), db::WriteGateTurn::Wait::UntilGranted,
                                 "a test holder that keeps the turn");
    pass = std::thread([&] { ingestion::handle_discovered_file(path, env.db, events.handle()); });
    ASSERT_TRUE(eventually([&] { return events.count(path, "processing") >= 1; }));
    std::this_thread::sleep_for(db::kWriteGateLongestWait + 1s);
  }
  pass.join();
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("running: a test holder that keeps the turn"), std::string::npos) << console;
  EXPECT_EQ(events.count(path, "failed"), 0u);
  EXPECT_EQ(events.count(path, "completed"), 1u);
  EXPECT_TRUE(env.indexed(path));
}

// A progress report that throws something no handler expects, from inside
// a batch, on the writer thread and on a thread that writes its own batch:
// that file fails, and files stored after it are stored.
TEST_F(BatchWriter, ThrowOutOfABatchFailsItsFileAndTheWriterGoesOn) {
  std::string long_text;
  for (int w = 0; w < 2000; ++w) long_text += "harbour ledger tide " + std::to_string(w) + ". ";
  const common::AppHandle throwing([](std::string_view, const common::Json& payload) {
    if (payload.value("progress_message", common::Json()).is_string() &&
        payload["progress_message"].get<std::string>().starts_with("Indexing chunk"))
      throw 42;
  });
  for (const bool writer_thread : {true, false}) {
    SCOPED_TRACE(writer_thread ? "writer thread" : "own batch");
    ingestion::allow_writer_thread(writer_thread);
    const std::string tag = writer_thread ? "a" : "b";
    const std::string bad = env.file("long-" + tag + ".md", long_text);
    const std::string good = env.file("short-" + tag + ".md", "A short note about the tide.");
    ingestion::process_file_with_status(bad, env.db, throwing);
    std::atomic<bool> stored{false};
    std::thread later([&] {
      ingestion::process_file_with_status(good, env.db, events.handle());
      stored = true;
    });
    const bool finished = eventually([&] { return stored.load(); });
    if (!finished) later.detach();  // stuck behind the batch that threw
    else later.join();
    ASSERT_TRUE(finished) << "a file after the throw was never stored";
    EXPECT_TRUE(env.indexed(good));
    EXPECT_FALSE(env.indexed(bad));
    // The graph link goes with the file's rows: none for the one rolled back.
    EXPECT_EQ(links_to(good), 1) << good;
    EXPECT_EQ(links_to(bad), 0) << bad;
    EXPECT_EQ(count("SELECT COUNT(*) FROM timeline_events WHERE content LIKE 'Indexed long-" + tag + ".md%'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM timeline_events WHERE content LIKE 'Indexed short-" + tag + ".md%'"), 1);
  }
}

// The outcome of a stored file (its status event, its console line, the
// walk's count) is reported off the writer's thread, which goes on to its
// next batch meanwhile.
TEST_F(BatchWriter, OutcomesAreReportedOffTheWritersThread) {
  for (int i = 0; i < 20; ++i) env.file("off-" + std::to_string(i) + ".md", "A note about the tide, number " + std::to_string(i));
  std::mutex mutex;
  std::vector<std::string> reported_on;
  const common::AppHandle naming([&](std::string_view, const common::Json& payload) {
    if (payload.value("status", "") != "completed") return;
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(mutex);
    reported_on.emplace_back(name);
  });
  ingestion::ingest_root_directory(env.vault_dir, env.db, naming);
  ASSERT_EQ(reported_on.size(), 20u);
  EXPECT_EQ(std::count(reported_on.begin(), reported_on.end(), "ra-writer"), 0);
}

// Files handed over one by one while more are still being prepared (a
// folder copied in, a walk on a busy core) share commits: the writer, with
// nothing left over from its last batch, waits for the next files instead
// of committing each as it comes. A file on its own, with nothing more
// being prepared, is stored at once.
TEST_F(BatchWriter, FilesComingOneByOneWhileMoreArePreparedShareCommits) {
  constexpr int kFiles = 60;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i)
    paths.push_back(env.file("trickle-" + std::to_string(i) + ".md", "A tide table, entry " + std::to_string(i) + "."));
  const std::size_t before = ingestion::batches_committed();
  std::atomic<int> ended{0};
  ingestion::post_preparation([&] {
    for (const auto& path : paths) {
      std::this_thread::sleep_for(3ms);
      ingestion::handle_discovered_file_without_waiting(path, env.db, events.handle(), [&] { ++ended; });
    }
  });
  ASSERT_TRUE(eventually([&] { return ended == kFiles; }, 30s));
  EXPECT_EQ(indexed_files(), kFiles);
  EXPECT_LE(ingestion::batches_committed() - before, std::size_t{kFiles / 4}) << "a commit for about every file";

  const std::size_t alone = ingestion::batches_committed();
  store_small_note("alone", 1);
  EXPECT_EQ(ingestion::batches_committed() - alone, 1u);
}

// A walk stores many files per transaction and links them together at the
// end: each stored file gets its entity and one link, two spellings of one
// link id ("a_b.md", "a/b.md") included.
TEST_F(BatchWriter, FilesStoredTogetherAreEachLinkedToTheGraphOnce) {
  db::set_write_batch_budget(10s);
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i)
    paths.push_back(env.file("note-" + std::to_string(i) + ".md", "Harbour note " + std::to_string(i) + "."));
  paths.push_back(env.file("a_b.md", "Underscore spelling of the tide table."));
  paths.push_back(env.file("a/b.md", "Folder spelling of the tide table."));
  ingestion::ingest_root_directory(env.vault_dir, env.db, events.handle());
  ASSERT_EQ(indexed_files(), static_cast<std::int64_t>(paths.size()));
  const auto files = static_cast<std::int64_t>(paths.size());
  for (const std::string& path : paths) EXPECT_EQ(links_to(path), 1) << path;
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_graph WHERE predicate = 'ATTENDED'"), files);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE entity_type = 'Data_Source' AND display_name = 'a_b.md'"), 1);
  // Their timeline entries, one each, written with the batch.
  EXPECT_EQ(count("SELECT COUNT(*) FROM timeline_events WHERE event_type = 'File_Added'"), files);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT event_id) FROM timeline_events"), count("SELECT COUNT(*) FROM timeline_events"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM timeline_events WHERE content = 'Indexed note-7.md (1 chunk)'"), 1);
}

// The chunk ids the preparing threads make are the ids of the rows as
// stored: SHA-256 of each chunk's text, its file's canonical path and its
// position, for files of many chunks and a path written with "./" and "//".
TEST_F(BatchWriter, FilesStoredTogetherKeepTheIdsOfTheirChunks) {
  db::set_write_batch_budget(10s);
  std::string long_note;
  for (int p = 0; p < 30; ++p) long_note += "Paragraph " + std::to_string(p) + " of the tide log, " + std::string(300, 'x') + ".\n\n";
  env.file("tides/long.md", long_note);
  env.file("tides/short.md", "One line of the harbour.");
  const std::string odd = env.vault_dir + "/tides/.//odd.md";
  env.file("tides/odd.md", "Odd spelling of a path.");
  ingestion::ingest_root_directory(env.vault_dir, env.db, events.handle());
  ingestion::process_file_with_status(odd, env.db, events.handle());
  auto conn = db::crypto::open_encrypted(env.db);
  auto stmt = conn->prepare("SELECT chunk_id, content, source_file FROM embeddings ORDER BY source_file, rowid");
  std::map<std::string, std::size_t> position;
  std::size_t rows = 0;
  while (stmt->step().value()) {
    const std::string id = stmt->text(0).value(), content = stmt->text(1).value(), source = stmt->text(2).value();
    EXPECT_EQ(id, db::chunk_id(content, source, position[source]++)) << source;
    ++rows;
  }
  EXPECT_GT(position[db::canonical_file_path(env.vault_dir + "/tides/long.md")], 2u);
  EXPECT_EQ(position.size(), 3u);
  EXPECT_GT(rows, 4u);
}

// The outcomes of files stored together are written with their batch: each
// file's time and size as read, an empty file recorded as skipped, so that
// a second walk stores none of them again. A row the database refuses fails
// only its own file (the batch is stored again a file at a time).
TEST_F(BatchWriter, FilesStoredTogetherAreCachedAndARefusedCacheRowFailsOnlyItsFile) {
  db::set_write_batch_budget(10s);
  std::vector<std::string> paths;
  for (int i = 0; i < 30; ++i)
    paths.push_back(env.file("cached-" + std::to_string(i) + ".md", "Harbour note " + std::to_string(i) + "."));
  const std::string empty = env.file("empty.md", "");
  const std::string refused = env.file("refused.md", "A harbour note the cache refuses.");
  {
    auto conn = db::crypto::open_encrypted(env.db);
    ASSERT_TRUE(conn->execute("CREATE TRIGGER refuse BEFORE INSERT ON file_cache WHEN new.file_path = '" +
                              db::canonical_file_path(refused) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .ok());
  }
  ingestion::ingest_root_directory(env.vault_dir, env.db, events.handle());
  for (const std::string& path : paths) {
    EXPECT_TRUE(env.indexed(path)) << path;
    const auto [mtime, size] = db::file_mtime_and_size(path);
    EXPECT_TRUE(db::is_file_cache_valid(env.db, path, mtime, static_cast<std::int64_t>(size)).value_or(false)) << path;
  }
  const auto [mtime, size] = db::file_mtime_and_size(empty);
  EXPECT_EQ(db::file_cache_skip_reason(env.db, empty, mtime, static_cast<std::int64_t>(size)).value_or(std::nullopt),
            std::optional<std::string>(db::kNoExtractableContentReason));
  EXPECT_FALSE(env.indexed(refused));
  EXPECT_EQ(indexed_files(), static_cast<std::int64_t>(paths.size()) + 1);

  const auto completed = [&] {
    const auto all = events.all();
    return std::count_if(all.begin(), all.end(), [](const auto& event) {
      return event.second.value("status", "") == "completed";
    });
  };
  const auto before = completed();
  ingestion::ingest_root_directory(env.vault_dir, env.db, events.handle());
  EXPECT_EQ(completed() - before, 0) << "files stored again although unchanged";
}

// A batch skips removing earlier rows only for a path that has none: after
// the file cache is cleared, files new to the cache still have their rows,
// and an edited one stored beside files new to the index keeps none of its
// old chunks.
TEST_F(BatchWriter, FilesStoredAgainAfterTheCacheWasClearedKeepNoneOfTheirOldChunks) {
  db::set_write_batch_budget(10s);
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i)
    paths.push_back(env.file("old-" + std::to_string(i) + ".md", "The first words of note " + std::to_string(i) + "."));
  ingestion::ingest_root_directory(env.vault_dir, env.db, events.handle());
  ASSERT_EQ(indexed_files(), 20);
  ASSERT_TRUE(db::clear_file_cache(env.db).ok());
  for (int i = 0; i < 20; ++i)
    env.file("old-" + std::to_string(i) + ".md", "Other words, edited, of note " + std::to_string(i) + ".");
  for (int i = 0; i < 20; ++i)
    paths.push_back(env.file("new-" + std::to_string(i) + ".md", "A note new to the index, " + std::to_string(i) + "."));
  ingestion::ingest_root_directory(env.vault_dir, env.db, events.handle());
  for (int i = 0; i < 20; ++i) {
    const std::string path = paths[static_cast<std::size_t>(i)];
    EXPECT_EQ(env.chunks(db::canonical_file_path(path)),
              std::vector<std::string>{"Other words, edited, of note " + std::to_string(i) + "."})
        << path;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), 40);
  EXPECT_EQ(indexed_files(), 40);
}

// Two jobs of one file wait for the writer side by side, under two
// spellings of its path, the file edited between their reads: the batch
// stores the file once, as the later job read it, and both jobs hear that
// outcome. So too with a budget of nothing (a file per batch: the earlier
// job ends with the later one instead of coming back to the queue), and
// when a refused row of another file of the batch has it stored again a
// file at a time.
TEST_F(BatchWriter, OneFileQueuedTwiceInABatchIsStoredOnceAsTheLaterJobReadIt) {
  struct Case {
    const char* name;
    std::chrono::milliseconds budget;
    bool refused_beside;
  };
  for (const Case& c : {Case{"together", 10000ms, false}, Case{"a file per batch", 0ms, false},
                        Case{"a file at a time", 10000ms, true}}) {
    SCOPED_TRACE(c.name);
    db::set_write_batch_budget(c.budget);
    const std::string name = "twice-" + std::to_string(events.all().size()) + ".md";
    const std::string path = env.file(name, "The first reading of the mooring rota.");
    const std::string spelled = env.vault_dir + "/./" + name;
    ASSERT_EQ(db::canonical_file_path(spelled), db::canonical_file_path(path));
    const std::string ahead = env.file("ahead-" + name, "A note the writer takes first, alone.");
    const std::string refused = env.file("refused-" + name, "A note whose rows the index refuses.");
    if (c.refused_beside) {
      auto conn = db::crypto::open_encrypted(env.db);
      ASSERT_TRUE(conn->execute("CREATE TRIGGER refuse BEFORE INSERT ON embeddings WHEN new.source_file = '" +
                                db::canonical_file_path(refused) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                      .ok());
    }
    std::vector<std::thread> jobs;
    {
      // The writer takes the note ahead as a batch of its own and waits
      // for the gate with it: the jobs after it then wait together for the
      // next.
      const db::WriteGateTurn held(db::write_gate_for(env.db));
      const auto queue = [&](const std::string& file) {
        jobs.emplace_back([&, file] { ingestion::handle_discovered_file(file, env.db, events.handle()); });
        ASSERT_TRUE(eventually([&] { return events.count(file, "processing") >= 1; }));
        std::this_thread::sleep_for(300ms);  // read by now, and waiting for the writer
      };
      queue(ahead);
      if (c.refused_beside) queue(refused);
      queue(path);
      test_support::write_file(path, "The second reading of the mooring rota, longer.");
      queue(spelled);
    }
    for (std::thread& job : jobs) job.join();
    ASSERT_TRUE(env.indexed(ahead));
    if (c.refused_beside) {
      EXPECT_FALSE(env.indexed(refused));
    }
    const std::string canonical = db::canonical_file_path(path);
    EXPECT_EQ(env.chunks(canonical), std::vector<std::string>{"The second reading of the mooring rota, longer."});
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_cache WHERE file_path = '" + canonical + "'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM timeline_events WHERE content LIKE 'Indexed " + name + "%'"), 1);
    EXPECT_EQ(links_to(path), 1);
    EXPECT_EQ(events.count(path, "completed"), 1u);
    EXPECT_EQ(events.count(spelled, "completed"), 1u);
    const auto [mtime, size] = db::file_mtime_and_size(path);
    EXPECT_TRUE(db::is_file_cache_valid(env.db, path, mtime, static_cast<std::int64_t>(size)).value_or(false));
    if (c.refused_beside) {
      auto conn = db::crypto::open_encrypted(env.db);
      ASSERT_TRUE(conn->execute("DROP TRIGGER refuse").ok());
    }
  }
}

// A thread that had no writer thread stores its own batch; meanwhile a
// writer thread is started for another file. When the own batch ends the
// writer thread is woken at once for the file waiting, instead of sleeping
// out its idle wait (5 s).
TEST_F(BatchWriter, WriterThreadIsWokenWhenAnOwnBatchEnds) {
  const std::string own = env.file("own.md", "Stored by the thread that prepared it.");
  const std::string next = env.file("next.md", "Stored by the writer thread.");
  std::thread first, second;
  {
    const db::WriteGateTurn held(db::write_gate_for(env.db));
    ingestion::allow_writer_thread(false);
    first = std::thread([&] { ingestion::process_file_with_status(own, env.db, events.handle()); });
    ASSERT_TRUE(eventually([&] { return events.count(own, "processing") >= 1; }));
    std::this_thread::sleep_for(300ms);  // its batch is in hand, waiting for the database
    ingestion::allow_writer_thread(true);
    second = std::thread([&] { ingestion::process_file_with_status(next, env.db, events.handle()); });
    ASSERT_TRUE(eventually([&] { return events.count(next, "processing") >= 1; }));
    std::this_thread::sleep_for(300ms);
  }
  first.join();
  EXPECT_TRUE(eventually([&] { return env.indexed(next); }, 3s)) << "the writer thread slept through the end of the own batch";
  second.join();
}

// A concept file's entity upsert writes its file back in the vault's form.
// When the file's rows are rolled back (here the database refuses its
// file-cache row), its file stays as the user wrote it; once the file is
// stored, the write-back follows the commit.
TEST_F(BatchWriter, ConceptFileWhoseRowsRollBackIsNotWrittenBack) {
  common::set_runtime_paths(env.db, env.vault_dir);
  ingestion::okf_sync::install_concept_write_back();
  const std::string text = "---\ntype: Idea\ntitle: Spark\n---\n\nA thought.\n\n";
  const std::string path = env.file("ideas/spark.md", text);
  {
    auto conn = db::crypto::open_encrypted(env.db);
    ASSERT_TRUE(conn->execute_batch("CREATE TRIGGER refuse_spark BEFORE INSERT ON file_cache "
                                    "WHEN NEW.file_path LIKE '%spark.md' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .ok());
  }
  ingestion::process_file_with_status(path, env.db, events.handle());
  EXPECT_EQ(events.count(path, "failed"), 1u);
  EXPECT_EQ(test_support::read_file(path), text);
  auto entity = db::get_entity(env.db, "ideas/spark");
  ASSERT_TRUE(entity.ok());
  EXPECT_FALSE(entity->has_value());
  {
    auto conn = db::crypto::open_encrypted(env.db);
    ASSERT_TRUE(conn->execute_batch("DROP TRIGGER refuse_spark").ok());
  }
  ingestion::process_file_with_status(path, env.db, events.handle());
  db::set_entity_upsert_hook({});
  EXPECT_EQ(events.count(path, "completed"), 1u);
  EXPECT_NE(test_support::read_file(path), text);
  EXPECT_NE(test_support::read_file(path).find("description: null"), std::string::npos);
}

}  // namespace

namespace {

// The writer's room is counted in what the files waiting hold: a note of
// many short distinct words holds far more than its text (each word, chunk
// and vector a block of its own), and counting only the text let the files
// waiting hold several times the room.
TEST(HeldBytes, CountWhatAPreparedFileTakesOnTheHeap) {
  VaultEnv env;
  std::string text;
  for (int w = 0; w < 6000; ++w) text += "w" + std::to_string(w * 7919 % 100000) + (w % 12 == 11 ? ".\n\n" : " ");
  const std::string path = env.file("words.md", text);
  ASSERT_TRUE(ingestion::prepare_document(path, env.db, nullptr).ok());  // the caches it fills stay out of the count
  const std::size_t before = mallinfo2().uordblks;
  // A sanitizer's allocator keeps no such count: nothing to compare with.
  if (before == 0) GTEST_SKIP() << "the allocator in use reports no heap in use";
  auto prepared = ingestion::prepare_document(path, env.db, nullptr);
  const std::size_t taken = mallinfo2().uordblks - before;
  ASSERT_TRUE(prepared.ok());
  ASSERT_GT(prepared->chunks.size(), 10u);
  EXPECT_GE(ingestion::held_bytes(*prepared), taken * 9 / 10) << "taken " << taken;
  EXPECT_LE(ingestion::held_bytes(*prepared), taken * 2) << "taken " << taken;
}

}  // namespace

namespace {

// The writer's handle keeps a large cache through a run of files; kept
// after the run too, it stood beside the memory of the next search and made
// the service's peak.
TEST_F(BatchWriter, RunOfFilesGivesItsCacheBackOnceNoFileFollows) {
  std::vector<std::thread> savers;
  for (int n = 0; n < 8; ++n)
    savers.emplace_back([&, n] {
      std::string text;
      for (int w = 0; text.size() < 400'000; ++w)
        text += "quay" + std::to_string(n * 100'000 + w) + " lantern rope" + (w % 40 == 39 ? ".\n\n" : " ");
      const std::string path = env.file("run/note-" + std::to_string(n) + ".md", text);
      ingestion::process_file_with_status(path, env.db, events.handle());
    });
  for (auto& saver : savers) saver.join();
  ASSERT_EQ(indexed_files(), 8);
  EXPECT_TRUE(eventually([&] { return db::idle_connection_cache_bytes(env.db) < std::size_t{1} << 20; }, 3s))
      << db::idle_connection_cache_bytes(env.db) << " bytes of cache still held by idle handles";
}

// A long run of batches (a first index) grows the write-ahead log with
// every commit. While a reader holds its snapshot nothing past it can be
// folded in, so the log grows; the files are stored all the same. Once the
// reader lets go, the writer folds the log in and cuts it, and from then on
// the log stays a fraction of the database (a quarter, or 16 MB while the
// database is small) plus what three batches add: past that fraction a log
// the background checkpoints do not start again is folded in once it has
// grown three batches in a row. A fold a reader keeps off
// is the ordinary course while agents read: the console hears nothing of
// it while the log stays far from taking disk space a user would notice.
TEST_F(BatchWriter, LogStaysAFractionOfTheDatabaseThroughALongRunAndAReaderHoldingASnapshot) {
  StdoutFile err{env.scratch / "stderr.txt", 2};
  // As in the program, where lines for developers go to the debug log.
  common::set_detail_sink([](std::string_view) {});
  db::set_write_batch_budget(0ms);  // a commit per file
  const std::uintmax_t floor = std::uintmax_t{16} << 20;
  auto log_size = [&] {
    std::error_code ec;
    const auto size = fs::file_size(env.db + "-wal", ec);
    return ec ? std::uintmax_t{0} : size;
  };
  auto note = [&](int n) {
    std::string text;
    for (int w = 0; text.size() < 300'000; ++w)
      text += "tide" + std::to_string(n * 100'000 + w) + " harbour ledger" + (w % 40 == 39 ? ".\n\n" : " ");
    return env.file("bulk/note-" + std::to_string(n) + ".md", text);
  };
  int n = 0;
  std::uintmax_t biggest_step = 0;
  auto store_next = [&] {
    const std::uintmax_t before = log_size();
    const std::string path = note(n++);
    ingestion::process_file_with_status(path, env.db, events.handle());
    EXPECT_EQ(events.count(path, "completed"), 1u) << path;
    if (log_size() > before) biggest_step = std::max(biggest_step, log_size() - before);
  };
  {
    auto reader = db::crypto::open_encrypted(env.db);
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(reader->execute_batch("BEGIN").ok());
    auto snapshot = reader->prepare("SELECT COUNT(*) FROM embeddings");
    ASSERT_TRUE(snapshot.ok() && snapshot->step().value_or(false));
    while (log_size() < floor * 3 / 2 && n < 400) store_next();
    ASSERT_GE(log_size(), floor * 3 / 2) << "the files wrote too little to show the log growing";
    for (const char* console_line : {"database is locked", "Could not fold"}) {
      EXPECT_FALSE(out.has(console_line) || err.has(console_line)) << console_line;
    }
    // The snapshot is still the one taken before the run.
    auto seen = reader->prepare("SELECT COUNT(*) FROM file_cache");
    ASSERT_TRUE(seen.ok() && seen->step().value_or(false));
    EXPECT_EQ(seen->int64(0).value_or(-1), 0);
    ASSERT_TRUE(reader->execute_batch("COMMIT").ok());
  }
  const int held_run = n;
  std::uintmax_t largest_after = 0;
  bool cut = false;
  for (int more = 0; more < 2 * held_run; ++more) {
    store_next();
    std::error_code ec;
    const std::uintmax_t bound = std::max(floor, fs::file_size(env.db, ec) / 4);
    if (!cut) {
      cut = log_size() < bound;
      continue;
    }
    largest_after = std::max(largest_after, log_size());
    EXPECT_LE(log_size(), bound + 3 * biggest_step) << "after file " << n;
  }
  common::set_detail_sink(nullptr);
  EXPECT_TRUE(cut) << "the log was never cut back once the reader let go: " << log_size() << " bytes";
  EXPECT_EQ(indexed_files(), n);
  EXPECT_GT(largest_after, 0u);
}

}  // namespace

namespace {

// Background checkpoints start the log again from its beginning between
// batches; its file keeps the size of the most it ever held. Such a log is
// left to them: folding it in from the writer's thread stopped the writer
// for the background checkpoint and the disk between every few batches.
// The file is made larger than what the log holds by extending it
// (sparse), as a big batch earlier would have.
TEST_F(BatchWriter, ALogTheBackgroundCheckpointsStartAgainIsNotFoldedBetweenBatches) {
  db::set_write_batch_budget(0ms);  // a commit per file
  int n = 0;
  auto store_next = [&] { store_small_note("restarted", n++); };
  store_next();
  const std::uintmax_t extended = std::uintmax_t{40} << 20;
  ASSERT_EQ(::truncate((env.db + "-wal").c_str(), static_cast<off_t>(extended)), 0);
  for (int k = 0; k < 12; ++k) store_next();
  std::error_code ec;
  EXPECT_EQ(fs::file_size(env.db + "-wal", ec), extended) << "the log was cut between batches";
  EXPECT_LT(db::write_ahead_log_held_bytes(env.db), std::uintmax_t{16} << 20);
  EXPECT_EQ(indexed_files(), n);
}

// A log a reader keeps from being folded is only the user's concern once it
// takes disk space they would notice: then the console says so once, and
// again when it is folded at last. The log is grown here by extending its
// file past what SQLite wrote (sparse: no disk is taken), which SQLite
// ignores since it reads frames by its own index of them.
TEST_F(BatchWriter, ALogGrownPastWhatAUserNoticesIsSaidOnceAndAgainWhenFolded) {
  StdoutFile err{env.scratch / "stderr.txt", 2};
  common::set_detail_sink([](std::string_view) {});
  db::set_write_batch_budget(0ms);
  int n = 0;
  auto store_next = [&] { store_small_note("grown", n++); };
  store_next();
  const std::string grown = "The write-ahead log has grown to";
  const std::string folded = "The write-ahead log is folded into the database again";
  {
    auto reader = db::crypto::open_encrypted(env.db);
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(reader->execute_batch("BEGIN").ok());
    auto snapshot = reader->prepare("SELECT COUNT(*) FROM embeddings");
    ASSERT_TRUE(snapshot.ok() && snapshot->step().value_or(false));
    store_next();
    ASSERT_EQ(::truncate((env.db + "-wal").c_str(), off_t{300} << 20), 0);
    for (int k = 0; k < 12; ++k) store_next();
    EXPECT_TRUE(eventually([&] { return err.has(grown); }, 5s)) << "the console was never told of a 300 MB log";
    EXPECT_EQ(err.occurrences(grown), 1u);
    EXPECT_FALSE(out.has(folded));
    ASSERT_TRUE(reader->execute_batch("COMMIT").ok());
  }
  // A fold a reader kept off is tried again a few batches later.
  for (int k = 0; k < 12 && !out.has(folded); ++k) store_next();
  EXPECT_TRUE(eventually([&] { return out.has(folded); }, 5s)) << "the console never heard the log was folded";
  EXPECT_EQ(err.occurrences(grown), 1u);
  std::error_code ec;
  EXPECT_LT(fs::file_size(env.db + "-wal", ec), std::uintmax_t{16} << 20);
  common::set_detail_sink(nullptr);
  EXPECT_EQ(indexed_files(), n);
}

}  // namespace
