// How quickly the real window answers clicks while a new user's first big
// folder is indexed: 3,000 and then 10,000 notes copied into the files folder
// of a running window (its own Xvfb), a script clicking through the pages
// meanwhile and after. Prints, per drop, the clicks made during indexing and
// after it: their number, median, 95th percentile and slowest, and the share
// answered within one second (the target: all of them); then the clicks over
// a second, how often and how long the page could not run its script, the
// slowest answers of the back end, and what a search for a word every note
// holds says it found.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../tests/ui_e2e/bulk_drop.hpp"
#include "desktop/shell/static_files.hpp"

namespace {

void report(const char* label, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("  %-17s no clicks\n", label);
    return;
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  const auto quick = std::count_if(ms.begin(), ms.end(), [](double v) { return v < 1000; });
  std::printf("  %-17s %3zu clicks  median %6.0f ms  p95 %6.0f ms  slowest %6.0f ms  under 1 s %5.1f%%\n", label,
              ms.size(), at(0.5), at(0.95), ms.back(), 100.0 * static_cast<double>(quick) / static_cast<double>(ms.size()));
}

// The clicks that took a second or more: where they went and when (from
// the first click), to tell what the window was doing then.
void report_slow(const common::Json& clicks) {
  for (const auto& click : clicks)
    if (click["ms"].get<double>() >= 1000)
      std::printf("  slow: %-12s %6.0f ms at t+%.1f s%s\n", click.value("to", "").c_str(), click["ms"].get<double>(),
                  click.value("at", 0.0) / 1000.0,
                  click.value("during", false) ? " (during indexing)" : (click.value("after", false) ? " (after)" : ""));
}

// What the page itself went through: the times its script could not run for
// more than 150 ms (a large reply read, a large draw), and per command the
// slowest answer and the most rows it carried.
void report_page(const common::Json& stalls, const common::Json& replies) {
  double longest = 0;
  for (const auto& stall : stalls) longest = std::max(longest, stall["ms"].get<double>());
  std::printf("  page held over 150 ms: %zu times, longest %.0f ms\n", stalls.size(), longest);
  std::map<std::string, std::pair<double, double>> slowest;  // command -> (ms, rows)
  for (const auto& reply : replies) {
    auto& [ms, rows] = slowest[reply.value("cmd", "?")];
    ms = std::max(ms, reply["rt"].get<double>());
    rows = std::max(rows, reply["size"].get<double>());
  }
  for (const auto& [cmd, figures] : slowest)
    if (figures.first >= 300)
      std::printf("  slowest answer: %-22s %6.0f ms (up to %.0f rows)\n", cmd.c_str(), figures.first, figures.second);
}

}  // namespace

// Arguments: the sizes of the drops, 3,000 and 10,000 notes unless given.
int main(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__)
  std::puts("window_bench: skipped under the sanitizers");
  return 0;
#endif
  if (desktop::shell::ui_files_are_placeholder()) {
    std::puts("window_bench: skipped (the web interface was not built before the program)");
    return 0;
  }
  std::puts("window_bench: clicks through the pages of the real window while notes are indexed");
  std::vector<std::size_t> drops;
  for (int arg = 1; arg < argc; ++arg) drops.push_back(std::stoul(argv[arg]));
  if (drops.empty()) drops = {3000, 10000};
  for (const std::size_t notes : drops) {
    const auto started = std::chrono::steady_clock::now();
    const ui_e2e::BulkDropRun run = ui_e2e::run_bulk_drop(notes, std::chrono::minutes(20));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!run.outcome) {
      std::printf("%zu notes: no result (%s)\n", notes, run.report.c_str());
      return 1;
    }
    std::vector<double> during, after;
    for (const auto& click : (*run.outcome)["clicks"])
      (click.value("during", false) ? during : after).push_back(click["ms"].get<double>());
    std::printf("%zu notes (%s, run %.0f s):\n", notes, (*run.outcome)["filesTitle"].get<std::string>().c_str(), seconds);
    report("during indexing", during);
    report("otherwise", after);
    report_slow((*run.outcome)["clicks"]);
    report_page((*run.outcome)["stalls"], (*run.outcome)["replies"]);
    std::printf("  searched for a word every note holds: %s\n", (*run.outcome).value("searchTitle", "").c_str());
  }
  return 0;
}
