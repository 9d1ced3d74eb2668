// Three thousand notes copied into the files folder of a running window:
// every click through the pages is answered meanwhile and after, the window
// shows the indexing pass counting up to the notes found, and the Files page
// lists them all a page at a time. How long the clicks take is the bench's
// business (bench/window_bench.cpp); here only that each one is answered.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>

#include "bulk_drop.hpp"
#include "desktop/shell/static_files.hpp"

namespace {

using common::Json;

TEST(WindowBulk, ThreeThousandNotesDroppedInKeepEveryClickAnsweredAndCountTheirProgress) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no window under the sanitizers (Mesa's start-up deadlocks there)";
#endif
  if (desktop::shell::ui_files_are_placeholder())
    GTEST_SKIP() << "the web interface was not built before the program (make ui)";
  constexpr std::size_t kNotes = 3000;
  const ui_e2e::BulkDropRun run = ui_e2e::run_bulk_drop(kNotes, std::chrono::minutes(8));
  ASSERT_TRUE(run.outcome) << run.report << "\n" << run.console.substr(run.console.size() > 20000 ? run.console.size() - 20000 : 0);
  const Json& outcome = *run.outcome;
  EXPECT_EQ(outcome["steps"], Json::array({"dashboard", "indexed"}));
  EXPECT_EQ(outcome["filesTitle"], "Files (3000)");
  EXPECT_EQ(outcome["rows"], 100) << "the Files page draws a page of rows, not all of them";
  // Every note holds the word: the results say how many were found, not
  // only how many are shown.
  std::smatch found;
  const std::string search_title = outcome["searchTitle"].get<std::string>();
  ASSERT_TRUE(std::regex_match(search_title, found, std::regex(R"(Search Results \(([\d,]+) shown of ([\d,]+) found\))")))
      << search_title;
  EXPECT_GE(std::stoul(std::regex_replace(found[2].str(), std::regex(","), "")), kNotes) << search_title;

  // Clicks made while the pass ran, all answered (a click never answered
  // fails the script, naming it).
  std::size_t during = 0;
  for (const Json& click : outcome["clicks"]) during += click.value("during", false);
  EXPECT_GT(during, 0u) << outcome.dump();
  std::cout << "clicks: " << outcome["clicks"].size() << ", of which during indexing: " << during << "\n";

  // The count the window shows grows, and reaches the notes found.
  const std::regex counted(R"(Indexing ([\d,]+) of ([\d,]+))");
  const auto number = [](std::string text) {
    std::erase(text, ',');
    return std::stoul(text);
  };
  unsigned long last_done = 0, most_total = 0;
  std::size_t samples = 0;
  for (const Json& seen : outcome["progress"]) {
    std::smatch m;
    const std::string text = seen.get<std::string>();
    if (!std::regex_search(text, m, counted)) continue;
    ++samples;
    const unsigned long done = number(m[1]), total = number(m[2]);
    EXPECT_LE(done, total) << text;
    if (total == most_total) {
      EXPECT_GE(done, last_done) << text;
    }
    last_done = done;
    most_total = std::max(most_total, total);
  }
  EXPECT_GT(samples, 0u) << "no indexing progress was ever shown: " << outcome["progress"].dump();
  EXPECT_GE(most_total, kNotes) << outcome["progress"].dump();
}

}  // namespace
