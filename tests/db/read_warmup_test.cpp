// The pool's warm-ups of reading handles after a commit, on a real
// encrypted index: the pages a search needs are found in the handle's cache
// (counted by SQLite on that very handle), and the warm-up's ways out.
#include "db/read_warmup.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/search_catch_up.hpp"
#include "db/search.hpp"
#include "search_test_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using search_test::Index;

// Pages the handle had to read (and decrypt) while `work` ran.
template <class Work>
int cache_misses(db::Connection& conn, Work&& work) {
  int current = 0, highest = 0;
  sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
  work();
  sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0);
  return current;
}

// An index of a few hundred chunks over a dozen files: enough pages that a
// search reads several of each table it touches.
void fill(Index& index, int chunks) {
  index.exec("BEGIN");
  for (int n = 0; n < chunks; ++n)
    index.add({"chunk-" + std::to_string(n),
               "Lantern harbour ledger " + std::to_string(n) + " tide table entry with some more words " +
                   std::string(static_cast<std::size_t>(200 + n % 300), 'x'),
               "notes/file-" + std::to_string(n % 12) + ".md", "2024-01-01 00:00:00",
               search_test::mix(n % 20, 0.8f, 20 + n % 40)});
  index.exec("COMMIT");
  index.add_person("Ada Lantern");
}

std::vector<std::string> ids_of(const db::SearchHits& hits) {
  std::vector<std::string> ids;
  for (const auto& hit : hits) ids.push_back(hit.chunk_id);
  return ids;
}

db::SearchHits search(db::Connection& conn, const std::string& db_path) {
  auto hits = db::hybrid_search_with_filters(conn, db_path, "lantern ledger", search_test::mode(db::SearchMode::Hybrid),
                                             search_test::fixed(search_test::axis(3)), db::SearchPath::Indexed);
  EXPECT_TRUE(hits.ok()) << (hits.ok() ? "" : hits.error().to_string_unredacted());
  return hits.ok() ? std::move(hits).value() : db::SearchHits{};
}

// One search on a handle of the pool, handed back after it.
void search_once(Index& index) {
  auto conn = db_test::open(index.db_path());
  (void)search(conn, index.db_path());
}

// After a commit through another handle, the next search's handle has the
// pages back (all but a page or two: the cache of a handle that missed the
// commit is otherwise emptied, and the search reads some twenty again), and
// it finds what the same search finds once steady, the new row included.
// The first write after the searches' in-memory caches were loaded may
// reload them whole (their rows are then read again whatever the page
// cache holds), and their catch-up worker may hold the warmed handle at the
// moment: the median of the edits after the first is measured.
TEST(ReadWarmup, TheFirstSearchAfterAWriteFindsItsPagesCachedAndTheSameHits) {
  Index index;
  fill(index, 400);
  for (int round = 0; round < 2; ++round) search_once(index);
  std::vector<int> misses_after_edits;
  for (int edit = 0; edit < 6; ++edit) {
    index.add({"edited-" + std::to_string(edit), "Lantern ledger edited " + std::to_string(edit),
               "notes/edited-" + std::to_string(edit) + ".md",
               "2024-01-02 00:00:00", search_test::axis(3)});
    ASSERT_TRUE(db::wait_for_read_warmups(index.db_path(), 10s));
    auto conn = db_test::open(index.db_path());
    db::SearchHits first;
    const int misses = cache_misses(conn, [&] { first = search(conn, index.db_path()); });
    if (edit > 0) misses_after_edits.push_back(misses);
    const db::SearchHits steady = search(conn, index.db_path());
    EXPECT_EQ(ids_of(first), ids_of(steady)) << edit;
    const auto ids = ids_of(first);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "edited-" + std::to_string(edit)), ids.end()) << edit;
  }
  std::sort(misses_after_edits.begin(), misses_after_edits.end());
  EXPECT_LE(misses_after_edits[misses_after_edits.size() / 2], 2)
      << "the first search after an edit read its pages again (median of " << misses_after_edits.size() << ")";
}

// The searches' catch-up worker leases beside them every 25 ms while they
// come: it gets a handle of its own, never the warm one the next search
// takes, and its use leaves the searches' handles warm with no warm-up
// spent. Before, it leased as a search does and took the newest warm
// handle.
TEST(ReadWarmup, TheCatchUpWorkerLeavesTheWarmHandleToTheNextSearch) {
  Index index;
  fill(index, 400);
  for (int round = 0; round < 2; ++round) search_once(index);
  db::wait_for_search_catch_up();
  index.add({"edited", "Lantern ledger edited", "notes/edited.md", "2024-01-02 00:00:00", search_test::axis(3)});
  ASSERT_TRUE(db::wait_for_read_warmups(index.db_path(), 10s));
  sqlite3* next_search = nullptr;
  {
    auto conn = db_test::open(index.db_path());
    next_search = conn.raw();
  }
  // That lease let an older handle into the few kept warm for a moment.
  ASSERT_TRUE(db::wait_for_read_warmups(index.db_path(), 10s));
  const std::uint64_t warmups = db::read_warmups(index.db_path());
  struct stat st {};
  ASSERT_EQ(::stat(index.db_path().c_str(), &st), 0);
  const db::CatchUpTarget target{index.db_path(), static_cast<std::uint64_t>(st.st_dev),
                                 static_cast<std::uint64_t>(st.st_ino)};
  for (int job = 0; job < 3; ++job) {
    auto leased = std::make_shared<std::atomic<sqlite3*>>(nullptr);
    db::catch_up_in_background(target, "probe", [leased](db::Connection& conn) { leased->store(conn.raw()); });
    db::wait_for_search_catch_up();
    EXPECT_NE(leased->load(), nullptr) << job;
    EXPECT_NE(leased->load(), next_search) << job;
  }
  db::stop_search_catch_up();
  EXPECT_TRUE(db::wait_for_read_warmups(index.db_path(), 0ms)) << "a job left a handle the searches take cold";
  EXPECT_EQ(db::read_warmups(index.db_path()), warmups);
  auto conn = db_test::open(index.db_path());
  EXPECT_EQ(conn.raw(), next_search);
}

// The warm-up itself: it gives way at its next page read once asked to (at
// once when asked before it starts), and every way out leaves the handle
// with no transaction open and no statement under way; a database without
// the index's tables has nothing to warm and that is no failure.
TEST(ReadWarmup, AWarmUpGivesWayWhenAskedAndLeavesTheHandleClean) {
  Index index;
  fill(index, 400);
  enum class Ask { Never, BeforeItStarts, AfterItsFirstRead };
  for (Ask ask : {Ask::Never, Ask::BeforeItStarts, Ask::AfterItsFirstRead}) {
    SCOPED_TRACE(static_cast<int>(ask));
    auto conn = db_test::open(index.db_path());
    // Another handle's commit: this one's cache is emptied at its next read.
    index.add({"another-" + std::to_string(static_cast<int>(ask)), "Tide", "notes/a.md", "2024-01-03 00:00:00",
               search_test::axis(5)});
    std::atomic<bool> yield{ask == Ask::BeforeItStarts};
    // Asked once its BEGIN and its first read (the change keys) are done.
    struct Asker {
      std::atomic<bool>* yield;
      bool armed;
      int statements_done = 0;
    } asker{&yield, ask == Ask::AfterItsFirstRead};
    sqlite3_trace_v2(
        conn.raw(), SQLITE_TRACE_PROFILE,
        [](unsigned, void* self, void*, void*) {
          auto* a = static_cast<Asker*>(self);
          if (a->armed && ++a->statements_done == 2) *a->yield = true;
          return 0;
        },
        &asker);
    db::Warmup warmup;
    const int misses = cache_misses(conn, [&] { warmup = db::warm_search_pages(conn.raw(), -1, yield); });
    sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
    EXPECT_EQ(warmup.finished, ask == Ask::Never);
    if (ask == Ask::BeforeItStarts) {
      EXPECT_EQ(misses, 0);
    }
    if (ask == Ask::Never) {
      EXPECT_GT(warmup.newest_change, 0);
    } else {
      EXPECT_EQ(warmup.newest_change, -1) << "a warm-up that gave way said what it read";
    }
    EXPECT_TRUE(sqlite3_get_autocommit(conn.raw()));
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(conn.raw(), nullptr); stmt; stmt = sqlite3_next_stmt(conn.raw(), stmt))
      EXPECT_FALSE(sqlite3_stmt_busy(stmt)) << sqlite3_sql(stmt);
    // Stopped part-way, it read less than the whole warm-up reads.
    if (ask == Ask::AfterItsFirstRead) {
      std::atomic<bool> never{false};
      index.add({"again", "Tide", "notes/a.md", "2024-01-03 00:00:00", search_test::axis(5)});
      const int whole = cache_misses(conn, [&] { (void)db::warm_search_pages(conn.raw(), -1, never); });
      EXPECT_LT(misses, whole);
    }
  }
  test_support::TempVault bare;
  auto conn = db_test::open(bare.db_path());
  db_test::exec(conn, "CREATE TABLE t (x)");
  std::atomic<bool> never{false};
  const db::Warmup warmup = db::warm_search_pages(conn.raw(), 7, never);
  EXPECT_TRUE(warmup.finished);
  EXPECT_EQ(warmup.newest_change, 7);
}

// Writes in a row with no search between them, landing while warm-ups run:
// the handles kept warm are warmed after them, not after each (a few times
// over at most), and are all warm once the writes end.
TEST(ReadWarmup, ManyWritesInARowCostAFewWarmUpsPerHandleAndEndWarm) {
  Index index;
  fill(index, 200);
  {
    // Three readers at once: three handles to keep warm (plain reads: no
    // search, whose caches' own worker would read between the writes).
    std::vector<db::Connection> readers;
    for (int n = 0; n < 3; ++n) readers.push_back(db_test::open(index.db_path()));
    for (auto& reader : readers) (void)db_test::one(reader, "SELECT COUNT(*) FROM embeddings_fts WHERE embeddings_fts MATCH 'lantern'");
  }
  ASSERT_TRUE(db::wait_for_read_warmups(index.db_path(), 10s));
  const std::uint64_t before = db::read_warmups(index.db_path());
  constexpr int kWrites = 300;
  for (int n = 0; n < kWrites; ++n)
    index.add({"burst-" + std::to_string(n), "Harbour burst " + std::to_string(n), "notes/burst.md",
               "2024-01-04 00:00:00", search_test::axis(7)});
  ASSERT_TRUE(db::wait_for_read_warmups(index.db_path(), 10s));
  const std::uint64_t warmups = db::read_warmups(index.db_path()) - before;
  EXPECT_LE(warmups, 12u) << "warm-ups for " << kWrites << " writes in a row";
}

// Indexing reads what it has stored between each of its commits, on as
// many handles as the searches keep warm; those reads are not a search's:
// after each commit only the newest handle is warmed, not every handle they
// used, which at one core had cost a twentieth of it while files were
// indexed and no search came.
TEST(ReadWarmup, ReadsBesideSearchesBetweenCommitsCostOneWarmUpACommitNotOneAHandle) {
  Index index;
  fill(index, 200);
  ASSERT_TRUE(db::wait_for_read_warmups(index.db_path(), 10s));
  const std::uint64_t before = db::read_warmups(index.db_path());
  constexpr int kCommits = 20;
  for (int n = 0; n < kCommits; ++n) {
    std::thread indexing([&] {
      const db::ReadsBesideSearches not_searches;
      std::vector<db::Connection> reads;
      for (int k = 0; k < 3; ++k) {
        reads.push_back(db_test::open(index.db_path()));
        (void)db_test::one(reads.back(), "SELECT COUNT(*) FROM embeddings WHERE source_file = 'notes/late.md'");
      }
    });
    indexing.join();
    index.add({"late-" + std::to_string(n), "Harbour late " + std::to_string(n), "notes/late.md",
               "2024-01-05 00:00:00", search_test::axis(7)});
    ASSERT_TRUE(db::wait_for_read_warmups(index.db_path(), 10s));  // the writes pause
  }
  const std::uint64_t warmups = db::read_warmups(index.db_path()) - before;
  EXPECT_LE(warmups, static_cast<std::uint64_t>(kCommits * 3 / 2)) << "warm-ups for " << kCommits << " commits";
}

// The pool gives up the file (a drop, as before a restore) or the file is
// replaced while warm-ups run: the handle being warmed is closed once back,
// never lent again, and every later lease reads the file as it is.
TEST(ReadWarmup, AFileGivenUpOrReplacedMidWarmUpIsNeverReadThroughTheOldHandle) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "dropped");
    test_support::TempVault vault;
    ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok());
    for (int round = 0; round < 30; ++round) {
      {
        auto reader = db_test::open(vault.db_path());
        (void)db_test::one(reader, "SELECT COUNT(*) FROM embeddings");
      }
      {
        auto writer = db_test::open(vault.db_path());
        db_test::exec(writer, "INSERT INTO app_settings (key, value) VALUES ('round', '" + std::to_string(round) +
                                  "') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
      }
      if (replace) {
        std::filesystem::remove(vault.db_path());
        std::filesystem::remove(vault.db_path() + "-wal");
        std::filesystem::remove(vault.db_path() + "-shm");
        db::drop_pooled_connections(vault.db_path());
        ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok());
        auto conn = db_test::open(vault.db_path());
        EXPECT_EQ(db_test::one(conn, "SELECT COUNT(*) FROM app_settings WHERE key = 'round'"), "0") << round;
      } else {
        db::drop_pooled_connections(vault.db_path());
        auto conn = db_test::open(vault.db_path());
        EXPECT_EQ(db_test::one(conn, "SELECT value FROM app_settings WHERE key = 'round'"), std::to_string(round));
      }
    }
    EXPECT_TRUE(db::wait_for_read_warmups(vault.db_path(), 10s));
    EXPECT_LE(db::idle_pooled_connections(vault.db_path()), 8u);
  }
}

std::size_t warmup_threads() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    count += test_support::read_file(task.path() / "comm") == "ra-warm-reads\n";
  return count;
}

// A stop that must leave no thread running (the service's) ends the
// warm-ups and joins their thread, a warm-up under way included; the next
// commit starts it again.
TEST(ReadWarmup, EndingTheWarmUpsJoinsTheirThreadAndTheNextCommitStartsItAgain) {
  Index index;
  fill(index, 300);
  for (int round = 0; round < 3; ++round) {
    {
      // A reader (no search: nothing else of the search layer runs).
      auto reader = db_test::open(index.db_path());
      (void)db_test::one(reader, "SELECT COUNT(*) FROM embeddings");
    }
    index.exec("UPDATE embeddings SET created_at = '2024-02-0" + std::to_string(round + 1) + " 00:00:00'");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (warmup_threads() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(warmup_threads(), 1u) << round << ": the thread names itself once started";
    db::end_read_warmups();
    EXPECT_EQ(warmup_threads(), 0u) << round;
  }
  auto conn = db_test::open(index.db_path());
  EXPECT_EQ(db_test::one(conn, "SELECT COUNT(*) FROM embeddings WHERE created_at = '2024-02-03 00:00:00'"), "300");
}

// The process ends while warm-ups run: the warm-up under way gives way, the
// thread is joined, and the exit is not held up (a child of this test,
// which writes and exits at once, many times over).
TEST(ReadWarmup, TheExitEndsARunningWarmUpAndJoinsItsThread) {
  for (int child_round = 0; child_round < 5; ++child_round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      Index index;
      fill(index, 300);
      search_once(index);
      // Many changed rows: the warm-up this write starts is a long one.
      index.exec("UPDATE embeddings SET created_at = '2024-02-01 00:00:00'");
      std::exit(0);
    }
    int status = 0;
    pid_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the child's exit waited for its warm-up";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

}  // namespace
