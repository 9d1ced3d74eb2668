// The window's count of indexing: a real walk over a vault, many files
// finished from several threads at once, and what the window hears of them.
#include "ingestion/watcher/indexing_progress.hpp"

#include <gtest/gtest.h>

#include <thread>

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

// Every event counts up within one pass and only the last one says it ended.
void expect_one_pass_counting_up(const std::vector<common::Json>& events, std::size_t files) {
  ASSERT_FALSE(events.empty());
  std::uint64_t last_done = 0;
  for (std::size_t n = 0; n < events.size(); ++n) {
    const common::Json& e = events[n];
    EXPECT_EQ(e["total"], files) << e;
    EXPECT_GE(e["done"].get<std::uint64_t>(), last_done) << e;
    last_done = e["done"].get<std::uint64_t>();
    EXPECT_EQ(e["running"], n + 1 < events.size()) << e;
  }
  EXPECT_EQ(events.back()["done"], files);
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
  expect_one_pass_counting_up(events, kFiles);
  EXPECT_EQ(events.front()["root"], env.vault_dir);
}

}  // namespace
