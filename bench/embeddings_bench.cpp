// Throughput of the sentence encoder on 100-word English chunks, with the
// shapes of the real model (6 layers, width 384, 12 heads, vocabulary
// 30,522) and random weights written by this program: one calling thread and
// one per core, one text per call and batches of 32, and the share of the
// time spent inside cblas_sgemm.
#include "../tests/ingestion/embeddings_test_util.hpp"

#include "ingestion/embeddings/embedder.hpp"
#include "ingestion/embeddings/embeddings.hpp"
#include "test_support.hpp"

#include <cblas.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> g_sgemm_ns{0};
std::atomic<std::int64_t> g_sgemm_calls{0};

using SgemmFn = void (*)(enum CBLAS_ORDER, enum CBLAS_TRANSPOSE, enum CBLAS_TRANSPOSE, blasint, blasint, blasint,
                         float, const float*, blasint, const float*, blasint, float, float*, blasint);

SgemmFn real_sgemm() {
  static SgemmFn fn = reinterpret_cast<SgemmFn>(dlsym(RTLD_NEXT, "cblas_sgemm"));
  return fn;
}

const char* kWords[] = {
    "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with", "be", "by", "on", "not",
    "he", "this", "are", "or", "his", "from", "at", "which", "but", "have", "an", "had", "they", "you", "were",
    "their", "one", "all", "we", "can", "her", "has", "there", "been", "if", "more", "when", "will", "would",
    "who", "so", "no", "meeting", "project", "report", "quarter", "budget", "team", "review", "plan", "notes",
    "customer", "product", "design", "release", "schedule", "document", "analysis", "results", "data", "system",
    "memory", "search", "index", "file", "folder", "summary", "decision", "action", "items", "follow", "next",
    "week", "month", "year", "today", "tomorrow", "discussed", "agreed", "proposed", "updated", "reviewed",
    "completed", "pending", "important", "priority", "deadline", "contract", "invoice", "payment", "travel",
    "research", "paper", "experiment", "measurement", "temperature", "pressure", "energy", "market", "growth",
    "revenue", "costs", "hiring", "engineering", "support", "feedback", "question", "answer", "problem",
    "solution", "approach", "method", "model", "training", "performance", "quality", "security", "privacy",
    "network", "server", "client", "database", "backup", "recovery", "incident", "timeline", "milestone",
    "stakeholder", "manager", "director", "colleague", "friend", "family", "health", "doctor", "appointment",
    "recipe", "kitchen", "garden", "weather", "holiday", "birthday", "library", "museum", "concert", "journey"};


std::vector<std::string> chunks(std::size_t count) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::vector<std::string> out;
  for (std::size_t c = 0; c < count; ++c) {
    std::string text;
    for (int w = 0; w < 100; ++w) {
      std::string word = kWords[pick(rng)];
      if (w % 12 == 0) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      text += word;
      text += (w % 12 == 11) ? ". " : (w % 5 == 4 ? ", " : " ");
    }
    out.push_back(text);
  }
  return out;
}

struct Figures {
  double chunks_per_second;
  double sgemm_share;
};

// `callers` threads each embed `per_thread` chunks, `batch` texts per call.
Figures run(const embeddings::Embedder& model, const std::vector<std::string>& texts, std::size_t callers,
            std::size_t per_thread, std::size_t batch) {
  g_sgemm_ns = 0;
  g_sgemm_calls = 0;
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < callers; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t done = 0; done < per_thread; done += batch) {
        std::vector<std::string> group;
        for (std::size_t i = 0; i < batch && done + i < per_thread; ++i)
          group.push_back(texts[(t * per_thread + done + i) % texts.size()]);
        auto r = model.embed(group);
        if (!r || r->size() != group.size()) std::abort();
      }
    });
  for (auto& th : threads) th.join();
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double busy = wall * static_cast<double>(callers);
  return {static_cast<double>(callers * per_thread) / wall, static_cast<double>(g_sgemm_ns.load()) / 1e9 / busy};
}

}  // namespace

// Every matrix product of the encoder passes through here on its way to
// OpenBLAS, which lets the benchmark time them.
extern "C" void cblas_sgemm(const enum CBLAS_ORDER order, const enum CBLAS_TRANSPOSE ta,
                            const enum CBLAS_TRANSPOSE tb, const blasint m, const blasint n, const blasint k,
                            const float alpha, const float* a, const blasint lda, const float* b, const blasint ldb,
                            const float beta, float* c, const blasint ldc) {
  auto t0 = Clock::now();
  real_sgemm()(order, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  g_sgemm_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  ++g_sgemm_calls;
}

int main() {
  if (!real_sgemm()) {
    std::fprintf(stderr, "cannot find OpenBLAS's cblas_sgemm\n");
    return 1;
  }
  test_support::TempDir dir;
  auto t0 = Clock::now();
  embeddings_test::write_model(dir.path(), embeddings_test::real_model_shape(),
                               embeddings_test::real_size_vocab(kWords, true));
  auto t1 = Clock::now();
  auto loaded = embeddings::Embedder::load(embeddings::ModelPaths::in(dir.path()));
  auto t2 = Clock::now();
  if (!loaded) {
    std::fprintf(stderr, "model load failed: %s\n", loaded.error().c_str());
    return 1;
  }
  const auto& model = loaded.value();
  auto texts = chunks(512);
  std::size_t tokens = 0;
  for (const auto& t : texts) tokens += model.tokenizer().encode(t).size();

  const auto cores = static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()));
  std::printf("embeddings_bench: 6 layers, hidden 384, 12 heads, vocabulary 30522, random weights\n");
  std::printf("  model written in %.2f s, loaded in %.3f s; %.1f tokens per 100-word chunk; %zu cores\n",
              std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
              static_cast<double>(tokens) / static_cast<double>(texts.size()), cores);

  struct Config {
    const char* name;
    std::size_t callers, blas_threads, per_thread, batch;
  };
  const Config configs[] = {
      {"1 thread, 1 text per call      ", 1, 1, 64, 1},
      {"1 thread, batches of 32        ", 1, 1, 64, 32},
      {"all threads, 1 text per call   ", cores, 1, 32, 1},
      {"all threads, batches of 32     ", cores, 1, 64, 32},
      {"1 caller, BLAS on all threads, 1 text per call", 1, cores, 64, 1},
      {"1 caller, BLAS on all threads, batches of 32  ", 1, cores, 128, 32},
  };
  run(model, texts, 1, 4, 1);  // warm-up
  for (const auto& c : configs) {
    openblas_set_num_threads(static_cast<int>(c.blas_threads));
    Figures f = run(model, texts, c.callers, c.per_thread, c.batch);
    std::printf("  %s: %8.1f chunks/s, %4.1f%% of the time in cblas_sgemm\n", c.name, f.chunks_per_second,
                100.0 * f.sgemm_share);
  }
  return 0;
}
