// The window's count of indexing: a real walk over a vault, many files
// finished from several threads at once, and what the window hears of them.
#include "ingestion/watcher/indexing_progress.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "ingestion/watcher/status_event.hpp"
#include "watcher_test_util.hpp"

namespace {

using watcher_test::EventLog;
using watcher_test::VaultEnv;
namespace fs = std::filesystem;

std::vector<common::Json> progress_events(const EventLog& log) {
  std::vector<common::Json> out;
  for (const auto& [name, payload] : log.all())
    if (name == ingestion::kIndexingProgressEventName) out.push_back(payload);
  return out;
}

// Every event counts up within one pass and only the last one says it
// ended, at the exact count. The files found all at once are the total of
// every event; a walk's total grows as it finds them.
void expect_one_pass_counting_up(const std::vector<common::Json>& events, std::size_t files, bool total_grows = false) {
  ASSERT_FALSE(events.empty());
  std::uint64_t last_done = 0, last_total = 0;
  for (std::size_t n = 0; n < events.size(); ++n) {
    const common::Json& e = events[n];
    if (total_grows)
      EXPECT_GE(e["total"].get<std::uint64_t>(), last_total) << e;
    else
      EXPECT_EQ(e["total"], files) << e;
    last_total = e["total"].get<std::uint64_t>();
    EXPECT_GE(e["done"].get<std::uint64_t>(), last_done) << e;
    EXPECT_LE(e["done"].get<std::uint64_t>(), last_total) << e;
    last_done = e["done"].get<std::uint64_t>();
    EXPECT_EQ(e["running"], n + 1 < events.size()) << e;
  }
  EXPECT_EQ(events.back()["done"], files);
  EXPECT_EQ(events.back()["total"], files);
}

TEST(IndexingProgress, AThousandFilesFinishedAtOnceAreAFewEventsEndingAtTheTotal) {
  EventLog log;
  const common::AppHandle app = log.handle();
  ingestion::set_indexing_progress_interval(std::chrono::milliseconds(250));
  ingestion::note_files_found(app, "/vault", 1000);
  std::vector<std::jthread> finishers;
  for (int t = 0; t < 4; ++t)
    finishers.emplace_back([&app] {
      for (int n = 0; n < 250; ++n) ingestion::note_file_done(app);
    });
  finishers.clear();  // joined
  const auto events = progress_events(log);
  expect_one_pass_counting_up(events, 1000);
  EXPECT_LE(events.size(), 10u) << "one event per file would freeze the window";
  EXPECT_EQ(events.front()["root"], "/vault");
  EXPECT_EQ(ingestion::indexing_progress_now()["running"], false);

  // The next file found starts a new count.
  ingestion::note_files_found(app, "", 2);
  EXPECT_EQ(ingestion::indexing_progress_now(), (common::Json{{"root", "/vault"}, {"done", 0}, {"total", 2}, {"running", true}}));
  ingestion::note_file_done(app);
  ingestion::note_file_done(app);
  EXPECT_EQ(progress_events(log).back(), (common::Json{{"root", "/vault"}, {"done", 2}, {"total", 2}, {"running", false}}));
}

TEST(IndexingProgress, AWalkOfAVaultReportsItsFilesDoneOfFilesFound) {
  VaultEnv env;
  EventLog log;
  constexpr std::size_t kFiles = 300;
  for (std::size_t n = 0; n < kFiles; ++n)
    test_support::write_file(fs::path(env.vault_dir) / ("note-" + std::to_string(n) + ".md"),
                             "Note number " + std::to_string(n) + " about the quarterly plan.");
  ingestion::ingest_root_directory(env.vault_dir, env.db, log.handle());
  const auto events = progress_events(log);
  expect_one_pass_counting_up(events, kFiles, true);
  EXPECT_EQ(events.front()["root"], env.vault_dir);
}

std::vector<common::Json> status_events(const EventLog& log) {
  std::vector<common::Json> out;
  for (const auto& [name, payload] : log.all())
    if (name == ingestion::kIngestionStatusEventName) out.push_back(payload);
  return out;
}

// What the window can have seen over `seconds` at most: the burst and the
// refill, spent once on a file's "processing" and once more on closing it,
// and the latest event of each flush.
double status_bound(std::size_t burst, double per_second, double seconds) {
  return 2 * (static_cast<double>(burst) + per_second * seconds) + 4 * seconds + 2;
}

// No path is left "processing" in the window, and a path's events come in
// their order (a file's outcome never before its start).
void expect_every_file_closed(const std::vector<common::Json>& events) {
  std::map<std::string, std::string> last;
  for (const auto& e : events) {
    const std::string path = e["file_path"];
    const std::string status = e["status"];
    if (status == "processing") {
      EXPECT_NE(last[path], "completed") << "a start after the outcome: " << path;
    }
    last[path] = status;
  }
  for (const auto& [path, status] : last) EXPECT_NE(status, "processing") << path;
}

TEST(IngestionStatus, ThousandsOfFilesAtOnceAreABoundedNumberOfEventsEndingWithTheLastOutcome) {
  EventLog log;
  const common::AppHandle app = log.handle();
  constexpr std::size_t kBurst = 20;
  constexpr double kPerSecond = 10;
  ingestion::set_ingestion_status_budget(kBurst, kPerSecond);
  const auto began = std::chrono::steady_clock::now();
  constexpr int kFiles = 3000;
  for (int n = 0; n < kFiles; ++n) {
    const std::string path = "/vault/note-" + std::to_string(n) + ".md";
    ingestion::emit_ingestion_status(app, {path, "processing", std::nullopt, std::nullopt, "Starting ingestion..."});
    ingestion::emit_ingestion_status(app, {path, n % 100 == 7 ? "failed" : "completed",
                                           n % 100 == 7 ? std::optional<std::string>("unreadable") : std::nullopt,
                                           std::uint64_t{1}, std::nullopt});
  }
  ingestion::flush_ingestion_status();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const auto events = status_events(log);
  ingestion::set_ingestion_status_budget(256, 64);
  EXPECT_LE(static_cast<double>(events.size()), status_bound(kBurst, kPerSecond, seconds)) << seconds << " s";
  expect_every_file_closed(events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["file_path"], "/vault/note-" + std::to_string(kFiles - 1) + ".md");
  EXPECT_EQ(events.back()["status"], "completed");
  // A few files at a time (a save) still get every event, at once.
  ingestion::set_ingestion_status_budget(kBurst, kPerSecond);
  const std::size_t before = status_events(log).size();
  ingestion::emit_ingestion_status(app, {"/vault/saved.md", "processing", std::nullopt, std::nullopt, "Starting ingestion..."});
  ingestion::emit_ingestion_status(app, {"/vault/saved.md", "completed", std::nullopt, std::uint64_t{2}, std::nullopt});
  ingestion::set_ingestion_status_budget(256, 64);
  const auto after = status_events(log);
  ASSERT_EQ(after.size(), before + 2);
  EXPECT_EQ(after.back()["chunks_count"], 2);
}

// A real walk: the window hears a bounded number of file events, none is
// left processing, and the pass's count ends at the total.
TEST(IngestionStatus, AWalkOfManyFilesEmitsABoundedNumberAndTheCountEndsAtTheTotal) {
  VaultEnv env;
  EventLog log;
  constexpr std::size_t kFiles = 2000;
  for (std::size_t n = 0; n < kFiles; ++n)
    test_support::write_file(fs::path(env.vault_dir) / ("note-" + std::to_string(n) + ".md"),
                             "Note number " + std::to_string(n) + " about the orchard.");
  constexpr std::size_t kBurst = 50;
  constexpr double kPerSecond = 20;
  ingestion::set_ingestion_status_budget(kBurst, kPerSecond);
  const auto began = std::chrono::steady_clock::now();
  ingestion::ingest_root_directory(env.vault_dir, env.db, log.handle());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ingestion::set_ingestion_status_budget(256, 64);
  const auto events = status_events(log);
  EXPECT_LE(static_cast<double>(events.size()), status_bound(kBurst, kPerSecond, seconds)) << seconds << " s";
  expect_every_file_closed(events);
  expect_one_pass_counting_up(progress_events(log), kFiles, true);
}

// A walk hands its files over as it finds them, so the preparing threads
// may finish every file found so far before it finds the next: the pass
// goes on until the walk has ended, and ends then at the exact count.
TEST(IndexingProgress, AWalkCaughtUpWithKeepsItsPassRunningUntilItEnds) {
  EventLog log;
  const common::AppHandle app = log.handle();
  ingestion::set_indexing_progress_interval(std::chrono::milliseconds(0));
  ingestion::note_walk_begun(app, "/walked");
  for (int n = 0; n < 3; ++n) {
    ingestion::note_files_found(app, "/walked", 1);
    ingestion::note_file_done(app);
    EXPECT_EQ(ingestion::indexing_progress_now(),
              (common::Json{{"root", "/walked"}, {"done", n + 1}, {"total", n + 1}, {"running", true}}));
  }
  ingestion::note_files_found(app, "/walked", 1);
  ingestion::note_walk_ended(app);
  EXPECT_EQ(ingestion::indexing_progress_now()["running"], true) << "a file found is not done yet";
  ingestion::note_file_done(app);
  ingestion::set_indexing_progress_interval(std::chrono::milliseconds(250));
  expect_one_pass_counting_up(progress_events(log), 4, true);

  // A walk that finds nothing says nothing.
  const std::size_t before = progress_events(log).size();
  ingestion::note_walk_begun(app, "/empty");
  ingestion::note_walk_ended(app);
  EXPECT_EQ(progress_events(log).size(), before);
  EXPECT_EQ(ingestion::indexing_progress_now()["running"], false);
}

}  // namespace
