// How quickly the real window answers clicks while a new user's first big
// folder is indexed: 3,000 and then 10,000 notes copied into the files folder
// of a running window (its own Xvfb), a script clicking through the pages
// meanwhile and after. Prints, per drop, the clicks made during indexing and
// after it: their number, median, 95th percentile and slowest, and the share
// answered within one second (the target: all of them).
#include <algorithm>
#include <cstdio>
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

}  // namespace

int main() {
#if defined(__SANITIZE_ADDRESS__)
  std::puts("window_bench: skipped under the sanitizers");
  return 0;
#endif
  if (desktop::shell::ui_files_are_placeholder()) {
    std::puts("window_bench: skipped (the web interface was not built before the program)");
    return 0;
  }
  std::puts("window_bench: clicks through the pages of the real window while notes are indexed");
  for (const std::size_t notes : {std::size_t{3000}, std::size_t{10000}}) {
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
  }
  return 0;
}
