// 1,000 files dropped into a watched vault at once: seconds from the drop to
// the last "completed" event, and the peak resident memory of the process.
// The real watcher, a real encrypted database and the fallback embedder (the
// model files in the data home do not load, so nothing is downloaded).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "../tests/ingestion/watcher_test_util.hpp"
#include "ingestion/watcher/watcher.hpp"

namespace {

constexpr int kFiles = 1000;

std::string note_text(int n) {
  std::string text = "# Note " + std::to_string(n) + "\n\n";
  for (int p = 0; p < 4; ++p)
    text += "Paragraph " + std::to_string(p) + " of note " + std::to_string(n) +
            " talks about gardens, kitchens, invoices and the weekly plan in some detail.\n\n";
  return text;
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  using Clock = std::chrono::steady_clock;
  watcher_test::VaultEnv env;
  std::atomic<int> completed{0}, failed{0}, skipped{0};
  std::mutex last_mutex;
  Clock::time_point last_completed{};
  common::AppHandle app([&](std::string_view name, const common::Json& payload) {
    if (name != "ingestion-status") return;
    const std::string status = payload.value("status", "");
    if (status == "completed") {
      std::lock_guard<std::mutex> lock(last_mutex);
      last_completed = Clock::now();
      ++completed;
    } else if (status == "failed") {
      ++failed;
      std::fprintf(stderr, "failed: %s\n", payload.value("error", "").c_str());
    } else if (status == "skipped" && payload["chunks_count"] == 0) {
      ++skipped;
    }
  });

  bool all = false;
  double seconds = 0;
  {
    watcher_test::StdoutFile quiet(env.scratch / "stdout.txt");  // the per-file console lines
    if (!ingestion::start_watcher(env.vault_dir, env.db, app).ok()) return 1;
    if (!watcher_test::eventually([&] { return quiet.has("Vault rescan completed for 1 root(s)"); })) return 1;

    const auto dropped = Clock::now();
    for (int n = 0; n < kFiles; ++n) env.file("drop/note-" + std::to_string(n) + ".md", note_text(n));
    all = watcher_test::eventually([&] { return completed + failed + skipped >= kFiles; }, std::chrono::minutes(20));
    watcher_test::VaultEnv::settle();
    std::lock_guard<std::mutex> lock(last_mutex);
    seconds = std::chrono::duration<double>(last_completed - dropped).count();
  }
  std::printf("watch_bench: %d files dropped, %d completed, %d failed, %d skipped%s\n", kFiles, completed.load(),
              failed.load(), skipped.load(), all ? "" : " (timed out)");
  std::printf("watch_bench: %.2f s from the drop to the last \"completed\" event (%.0f files/s)\n", seconds,
              seconds > 0 ? completed.load() / seconds : 0.0);
  std::printf("watch_bench: peak resident memory %.1f MiB\n", peak_rss_kib() / 1024.0);
  return all && failed == 0 ? 0 : 1;
}
