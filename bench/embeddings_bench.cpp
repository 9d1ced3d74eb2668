// Throughput of the sentence encoder on the chunks our chunker cuts, with the
// shapes of the real model (6 layers, width 384, 12 heads, intermediate 1536,
// vocabulary 30,522) and random weights written by this program; next to it,
// in the same run and on the same texts, the floor: the plain forward pass
// on OpenBLAS the encoder used to be (embeddings_bench_baseline.hpp).
//
// Four configurations (one thread and all of them; one text per call and
// batches of 32), each measured three times alternating ours and the floor,
// medians printed; then the latency of one text on an otherwise idle process.
// Timings include tokenizing.
//
// usage: embeddings_bench [DIR [CONFIGURATION]]   with DIR, the model files
// and the token ids of the chunks (chunk_ids.json) are written there and
// kept, so other runtimes can be measured on the same weights and texts;
// with a CONFIGURATION number (1 to 6, as printed), only that one is run,
// ours alone, once: for running side by side with another program.
#include "../tests/ingestion/embeddings_test_util.hpp"
#include "embeddings_bench_baseline.hpp"

#include "ingestion/chunking.hpp"
#include "ingestion/embeddings/embedder.hpp"
#include "ingestion/embeddings/workers.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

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

// Words outside the vocabulary, which the tokenizer cuts into pieces the way
// names and rare words are cut in real notes.
const char* kRareWords[] = {"Kowalczyk", "photosynthesis", "Reykjavik", "thermocouple", "Dijkstra", "xylophone"};

// A document of paragraphs of 20 to 180 words, sentences of 6 to 18 words,
// commas and the odd number, cut by the chunker into 96 chunks.
std::vector<std::string> chunked_document() {
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1), rare(0, std::size(kRareWords) - 1);
  std::uniform_int_distribution<int> para_len(20, 180), sentence_len(6, 18), percent(0, 99);
  std::string text;
  std::vector<std::string> chunks;
  while (chunks.size() < 96) {
    for (int p = 0; p < 20; ++p) {
      int words = para_len(rng), in_sentence = 0, sentence = sentence_len(rng);
      for (int w = 0; w < words; ++w) {
        std::string word = percent(rng) < 3 ? kRareWords[rare(rng)] : kWords[pick(rng)];
        if (percent(rng) < 2) word = std::to_string(percent(rng) * 37);
        if (in_sentence == 0) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
        text += word;
        if (++in_sentence == sentence || w + 1 == words) {
          text += w + 1 == words ? "." : ". ";
          in_sentence = 0;
          sentence = sentence_len(rng);
        } else {
          text += percent(rng) < 12 ? ", " : " ";
        }
      }
      text += "\n\n";
    }
    chunks = ingestion::chunk_text(text);
  }
  chunks.resize(96);
  return chunks;
}

using EncodeFn = std::function<void(const std::vector<std::string>&)>;

// `callers` threads take batches of `batch` texts from `texts` repeated
// `rounds` times until none are left; chunks per second.
double throughput(const EncodeFn& encode, const std::vector<std::string>& texts, std::size_t callers,
                  std::size_t batch, std::size_t rounds) {
  const std::size_t total = texts.size() * rounds;
  std::atomic<std::size_t> next{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < callers; ++t)
    threads.emplace_back([&] {
      std::vector<std::string> group;
      for (std::size_t first; (first = next.fetch_add(batch)) < total;) {
        group.clear();
        for (std::size_t i = first; i < std::min(total, first + batch); ++i) group.push_back(texts[i % texts.size()]);
        encode(group);
      }
    });
  for (auto& th : threads) th.join();
  return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds for one text, each call after a pause long enough for every
// helper to have gone to sleep.
double idle_latency_ms(const EncodeFn& encode, const std::string& text) {
  std::vector<double> ms;
  for (int i = 0; i < 25; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto t0 = Clock::now();
    encode({text});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return median(ms);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::optional<test_support::TempDir> temp;
  fs::path dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    temp.emplace();
    dir = temp->path();
  }
  embeddings_test::write_model(dir, embeddings_test::real_model_shape(),
                               embeddings_test::real_size_vocab(kWords, true));
  auto loaded = embeddings::Embedder::load(embeddings::ModelPaths::in(dir));
  if (!loaded) {
    std::fprintf(stderr, "model load failed: %s\n", loaded.error().c_str());
    return 1;
  }
  const auto& model = loaded.value();
  bench::BlasEncoder floor(model.encoder().config(), dir / "model.safetensors");

  const auto texts = chunked_document();
  std::size_t tokens = 0;
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& t : texts) {
    auto seq = model.tokenizer().encode(t);
    tokens += seq.size();
    ids.push_back(seq);
  }
  if (argc > 1) embeddings_test::write_text(dir / "chunk_ids.json", ids.dump());

  auto& workers = embeddings::Workers::shared();
  const std::size_t cores = workers.cores();
  std::printf("embeddings_bench: 6 layers, hidden 384, 12 heads, intermediate 1536, vocabulary 30522, random weights\n");
  std::printf("  %zu chunks from the chunker, %.1f tokens each on average; %zu cores; our kernel: %s\n", texts.size(),
              static_cast<double>(tokens) / static_cast<double>(texts.size()), cores, embeddings::gemm::best_kernel().name);

  const EncodeFn ours = [&](const std::vector<std::string>& group) {
    auto r = model.embed(group);
    if (!r || r->size() != group.size()) std::abort();
  };
  const EncodeFn blas = [&](const std::vector<std::string>& group) {
    std::vector<std::vector<std::int32_t>> seqs;
    for (const auto& t : group) seqs.push_back(model.tokenizer().encode(t));
    if (floor.encode(seqs).size() != group.size()) std::abort();
  };

  struct Config {
    const char* name;
    std::size_t callers, threads_per_call, batch, rounds;
  };
  const std::vector<Config> configs = {
      {"1 thread,    1 text per call          ", 1, 1, 1, 1},
      {"1 thread,    batches of 32            ", 1, 1, 32, 1},
      {"all threads, 1 text per call, 1 caller", 1, cores, 1, 2},
      {"all threads, 1 text per call, a caller per core", cores, 1, 1, 4},
      {"all threads, batches of 32, 1 caller  ", 1, cores, 32, 4},
      {"all threads, batches of 32, a caller per core", cores, 1, 32, std::max<std::size_t>(4, cores)},
  };
  ours({texts[0]});  // warm-up: helpers started, scratch grown
  if (argc > 2) {
    const auto pick = static_cast<std::size_t>(std::atoi(argv[2]));
    if (pick < 1 || pick > configs.size()) return 2;
    const Config& c = configs[pick - 1];
    workers.set_thread_limit(c.threads_per_call);
    auto cpu_seconds = [] {
      rusage u{};
      getrusage(RUSAGE_SELF, &u);
      return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    // Chunks per second of processor time as well: on a shared machine it
    // shows what the program costs apart from the time it waited for a core.
    const double cpu0 = cpu_seconds();
    const double rate = throughput(ours, texts, c.callers, c.batch, c.rounds);
    const double per_cpu = static_cast<double>(texts.size() * c.rounds) / (cpu_seconds() - cpu0);
    std::printf("  ours %.1f chunks/s, %.1f chunks per processor second   %s\n", rate, per_cpu, c.name);
    return 0;
  }
  // Only where the floor is measured: its threads keep spinning for a while
  // after a call, on cores a lone configuration of ours would share.
  blas({texts[0]});
  std::printf("  ratio ours/floor   ours chunks/s   floor chunks/s   (medians of 3; floor: OpenBLAS, %s)\n",
              "its own threads when one caller has all of them");
  for (const auto& c : configs) {
    std::vector<double> a, b;
    for (int round = 0; round < 3; ++round) {
      workers.set_thread_limit(c.threads_per_call);
      a.push_back(throughput(ours, texts, c.callers, c.batch, c.rounds));
      openblas_set_num_threads(static_cast<int>(c.threads_per_call));
      b.push_back(throughput(blas, texts, c.callers, c.batch, c.rounds));
      openblas_set_num_threads(1);
    }
    std::printf("  %6.2f  %12.1f  %15.1f     %s\n", median(a) / median(b), median(a), median(b), c.name);
  }

  workers.set_thread_limit(cores);
  const std::string query = "notes from the budget review meeting with the design team";
  for (const auto& [what, text] : {std::pair<const char*, std::string>{"a 10-word query", query},
                                   {"a 100-word chunk", texts[1]}}) {
    double mine = idle_latency_ms(ours, text), theirs = idle_latency_ms(blas, text);
    std::printf("  idle process, %s (%zu tokens): floor/ours %.2f, ours %.2f ms, floor %.2f ms on 1 thread\n", what,
                model.tokenizer().encode(text).size(), theirs / mine, mine, theirs);
  }
  return 0;
}
