// How the search tool scales with threads in one process: calls per second
// of mcp_tools::tool_search_memory, of the search alone and of the chunk
// position lookup, each on 1 thread and on N threads at once, over a
// generated encrypted index (no HTTP, no model). Storage code that
// serialises its callers shows up here as calls/s that do not grow with N.
//
// Usage: tool_threads_bench [chunks] [threads] [seconds]   (default: 2000 8 5)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "bench_index.hpp"
#include "db/chunk_positions.hpp"
#include "db/search.hpp"
#include "db/search_embedder.hpp"
#include "mcp_server/state.hpp"
#include "mcp_tools/search_tools.hpp"
#include "test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double calls_per_second(int threads, int seconds, const std::function<void(int)>& call) {
  std::atomic<long> calls{0};
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int n = t * 1000; Clock::now() < deadline; ++n) {
        call(n);
        ++calls;
      }
    });
  for (auto& worker : pool) worker.join();
  return static_cast<double>(calls.load()) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t chunks = argc > 1 ? std::stoul(argv[1]) : 2000;
  const int threads = argc > 2 ? std::stoi(argv[2]) : 8;
  const int seconds = argc > 3 ? std::stoi(argv[3]) : 5;

  test_support::TempVault vault;
  const std::string db_path = vault.db_path();
  std::vector<std::string> words;
  {
    test_support::CaptureStdout quiet;
    words = bench::build_chunk_index(db_path, chunks).words;
  }
  db::set_query_embedder([](std::string_view text) {
    std::mt19937 rng(static_cast<std::uint32_t>(std::hash<std::string_view>{}(text)));
    return bench::random_unit(rng);
  });
  auto state = mcp_server::McpState::create(db_path, vault.dir().str(), common::AppHandle());
  auto query = [&](int n) {
    return words[20 + static_cast<std::size_t>(n) % 300] + " " + words[400 + static_cast<std::size_t>(n) % 1000];
  };
  // Pages of ten hits, as the handler locates them.
  std::vector<db::SearchHits> pages;
  {
    test_support::CaptureStdout quiet;
    for (int n = 0; n < 16; ++n) {
      auto hits = db::hybrid_search_with_filters(db_path, query(n), db::SearchFilters{});
      if (!hits) bench::fail(hits.error().to_string_unredacted());
      if (hits->size() > 10) hits->resize(10);
      pages.push_back(std::move(*hits));
    }
  }
  struct Case {
    const char* name;
    std::function<void(int)> call;
  };
  const Case cases[] = {
      {"tool_search_memory (handler)  ",
       [&](int n) {
         mcp_tools::tool_search_memory(state, "bench", "127.0.0.1", common::Json{{"query", query(n)}, {"limit", 10}},
                                        common::Json(n));
       }},
      {"db::hybrid_search_with_filters",
       [&](int n) {
         db::SearchFilters filters;
         (void)db::hybrid_search_with_filters(db_path, query(n), filters);
       }},
      {"db::chunk_positions (10 hits) ",
       [&](int n) {
         const db::SearchHits& page = pages[static_cast<std::size_t>(n) % pages.size()];
         (void)db::chunk_positions(db_path, page);
       }},
  };
  std::printf("tool_threads_bench: %zu chunks, %d s per figure\n", chunks, seconds);
  for (const auto& c : cases) {
    double one = 0, many = 0;
    {
      test_support::CaptureStdout quiet;  // the console lines of every call
      one = calls_per_second(1, seconds, c.call);
      many = calls_per_second(threads, seconds, c.call);
    }
    std::printf("  %s  1 thread %7.1f calls/s   %d threads %7.1f calls/s   (x%.1f)\n", c.name, one, threads, many,
                many / std::max(one, 1e-9));
  }
  return 0;
}
