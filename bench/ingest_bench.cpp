// Throughput of indexing a generated folder of 1,000 Markdown files of
// about 1,500 words each into a real encrypted database, ratio first:
//   - the service's own path (the folder walked, files prepared side by
//     side ahead of one writer, fallback embedder), each run in a fresh
//     process pinned to 1 core and to all the cores this process may use;
//   - Recoll's indexer over the same folder under the same pinning and at
//     the same priority (nice 0; it lowers its own to 19 unless told), in
//     the same run (skipped with a message when recollindex is not
//     installed: Debian's package "recoll");
//   - while the service's run indexes, another writer (a task created every
//     50 ms, as an agent would) and the longest it waited: for its write to
//     land, and for the write gate as the gate itself measured it;
//   - the storage floor: the same chunks and vectors, computed beforehand,
//     written by the storage layer alone, one transaction per file and as
//     many files per transaction as the batch writer stores together.
// Then the processing pipeline alone, one file per call and one transaction
// per call (the path of the index tool and of a forced re-index, whose
// caller waits for its own file), with the fallback
// embedder and with the sentence encoder (real model shapes, random
// weights written by this program), on one thread and on one per core. The
// encoder costs a few gigaflops per chunk, so its runs take the first 100
// files unless told otherwise.
//   ingest_bench [files] [encoder files]
#include "../tests/ingestion/embeddings_test_util.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "common/cores.hpp"
#include "common/text.hpp"
#include "db/connection_pool.hpp"
#include "db/schema.hpp"
#include "db/tasks/task_writes.hpp"
#include "db/write_gate.hpp"
#include "ingestion/embeddings/embeddings.hpp"
#include "ingestion/pipeline.hpp"
#include "ingestion/watcher/batch_writer.hpp"
#include "ingestion/watcher/rescan.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* kWords[] = {"meeting", "project", "report", "quarter", "budget", "team", "review", "plan", "notes",
                        "customer", "product", "design", "release", "schedule", "document", "analysis", "results",
                        "data", "system", "memory", "search", "index", "file", "folder", "summary", "decision",
                        "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "with", "on", "by"};

struct Corpus {
  std::vector<std::string> paths;
  std::size_t bytes = 0;
};

// About 1,500 words per Markdown file under a heading, paragraphs of 40 to
// 200 words so that both the packing of short paragraphs and the cutting of
// long ones are exercised.
Corpus make_corpus(const fs::path& dir, std::size_t count) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> para(40, 200);
  Corpus corpus;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = "# Notes " + std::to_string(i) + "\n\n";
    for (int words = 0; words < 1500;) {
      int n = para(rng);
      for (int w = 0; w < n; ++w) {
        text += kWords[word(rng)];
        text += w + 1 == n ? ".\n\n" : " ";
      }
      words += n;
    }
    fs::path path = dir / (std::to_string(i) + ".md");
    test_support::write_file(path, text);
    corpus.paths.push_back(path.string());
    corpus.bytes += text.size();
  }
  return corpus;
}

// Pins the calling thread (and the threads and children it makes from now
// on) to the first `n` processors it may use; gives the set it had.
cpu_set_t pin_to_first(std::size_t n) {
  cpu_set_t before, pinned;
  CPU_ZERO(&before);
  CPU_ZERO(&pinned);
  sched_getaffinity(0, sizeof before, &before);
  std::size_t taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &pinned);
      ++taken;
    }
  sched_setaffinity(0, sizeof pinned, &pinned);
  return before;
}

void restore_affinity(const cpu_set_t& set) { sched_setaffinity(0, sizeof set, &set); }

// The pipeline logs a line per chunk; the benchmark keeps its own output
// readable by sending those lines to /dev/null while it measures.
class Silence {
 public:
  Silence() : out_(dup(1)), err_(dup(2)) {
    std::fflush(stdout);
    std::fflush(stderr);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }
  ~Silence() {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out_, 1);
    dup2(err_, 2);
    close(out_);
    close(err_);
  }

 private:
  int out_, err_;
};

double run(const Corpus& corpus, std::size_t threads, const ingestion::ChunkEmbedder& embed, std::size_t& chunks) {
  test_support::TempVault vault;
  if (!db::initialize_schema(vault.db_path()).ok()) std::abort();
  std::atomic<std::size_t> next{0}, stored{0}, failed{0};
  std::mutex first_error_mutex;
  std::string first_error;
  auto start = Clock::now();
  {
    Silence quiet;
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (std::size_t i; (i = next++) < corpus.paths.size();) {
          auto r = ingestion::process_document_inner(corpus.paths[i], vault.db_path(), nullptr, embed);
          if (r) {
            stored += r.value();
          } else if (failed++ == 0) {
            std::lock_guard<std::mutex> lock(first_error_mutex);
            first_error = r.error().display();
          }
        }
      });
    for (auto& th : pool) th.join();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::printf("  %zu files failed, the first with: %s\n", failed.load(), first_error.c_str());
  chunks = stored;
  return seconds;
}

// The encoder is found where the program looks for its model; writing it
// there before the first encoder run means nothing is ever fetched.
void write_bench_model() {
  embeddings_test::write_model(fs::path(embeddings::model_cache_dir()) / "all-MiniLM-L6-v2",
                               embeddings_test::real_model_shape(), embeddings_test::real_size_vocab(kWords, false));

}

}  // namespace

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The service's path over the folder, timed inside a process of its own:
// the model slot is filled once per process, and here it must find model
// files that do not load, so that the fallback embedder is used.
// Prints the seconds, then the other writer's longest wait for its task to
// land, the gate's longest wait, the tasks created and the ones that failed.
int service_child(const std::string& vault, const std::string& db, std::size_t cores) {
  // Before any pool is made: every pool sizes itself from the cores it may use.
  (void)pin_to_first(cores);
  if (!db::initialize_schema(db).ok()) return 1;
  // INGEST_BENCH_BATCH_MS: the writer's batch budget for this run, to see
  // what the bound costs.
  if (const char* budget = std::getenv("INGEST_BENCH_BATCH_MS"))
    ingestion::set_write_batch_budget(std::chrono::milliseconds(std::strtol(budget, nullptr, 10)));
  double s = 0;
  std::atomic<bool> indexing{true};
  double longest_task = 0;
  std::size_t tasks = 0, failed_tasks = 0;
  {
    Silence quiet;
    std::thread agent([&] {
      while (indexing) {
        const auto asked = Clock::now();
        auto made = db::create_task(db, "Call the harbour master " + std::to_string(tasks), std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, false, std::nullopt, std::nullopt);
        longest_task = std::max(longest_task, seconds_since(asked));
        ++tasks;
        if (!made.ok()) ++failed_tasks;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const auto start = Clock::now();
    ingestion::ingest_root_directory(vault, db, common::AppHandle());
    s = seconds_since(start);
    indexing = false;
    agent.join();
  }
  const auto gate = db::write_gate_stats(db::write_gate_for(db));
  std::printf("%.6f %.6f %.6f %zu %zu\n", s, longest_task, static_cast<double>(gate.longest_wait.count()) / 1e6,
              tasks, failed_tasks);
  return 0;
}

struct ServiceRun {
  double seconds = 0;
  double longest_task = 0, longest_gate_wait = 0;
  std::size_t tasks = 0, failed_tasks = 0;
};

std::optional<ServiceRun> run_service(const fs::path& dir, const fs::path& vault, std::size_t cores) {
  const fs::path home = dir / "service-data";
  const fs::path models = home / "VellumarkVault" / "models" / "all-MiniLM-L6-v2";
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
    test_support::write_file(models / name, "not a model");
  const fs::path db = dir / ("service-" + std::to_string(cores) + ".db");
  const std::string cmd = "XDG_DATA_HOME='" + home.string() + "' '" + fs::read_symlink("/proc/self/exe").string() +
                          "' --service-child '" + vault.string() + "' '" + db.string() + "' " + std::to_string(cores);
  FILE* child = popen(cmd.c_str(), "r");
  if (!child) return std::nullopt;
  // The timing is the child's last line; the schema set-up prints before it.
  ServiceRun run;
  char line[512];
  while (std::fgets(line, sizeof line, child)) {
    if (std::sscanf(line, "%lf %lf %lf %zu %zu", &run.seconds, &run.longest_task, &run.longest_gate_wait, &run.tasks,
                    &run.failed_tasks) != 5)
      run.seconds = -1;
  }
  if (pclose(child) != 0 || run.seconds <= 0) return std::nullopt;
  return run;
}

// The same chunks and vectors the service stores, computed beforehand,
// written by the storage layer alone, `per_transaction` files at a time.
double run_floor(const Corpus& corpus, const ingestion::ChunkEmbedder& embed, std::size_t per_transaction) {
  test_support::TempVault vault;
  if (!db::initialize_schema(vault.db_path()).ok()) std::abort();
  struct File {
    std::vector<std::string> chunks;
    std::vector<std::vector<float>> vectors;
  };
  std::vector<File> files;
  for (const auto& path : corpus.paths) {
    File f;
    f.chunks = ingestion::chunk_text(test_support::read_file(path));
    f.vectors = ingestion::embed_chunks(path, f.chunks, embed);
    files.push_back(std::move(f));
  }
  Silence quiet;
  const auto start = Clock::now();
  for (std::size_t first = 0; first < files.size(); first += per_transaction) {
    auto unit = db::UnitOfWork::begin(vault.db_path(), db::Durability::Rebuildable);
    if (!unit.ok()) std::abort();
    // Many files at once are stored as the batch writer stores them: their
    // rows join the index together at the end.
    std::optional<ingestion::HeldChunkRows> held;
    if (per_transaction > 1) {
      auto opened = ingestion::HeldChunkRows::open(unit->connection());
      if (!opened.ok()) std::abort();
      held.emplace(std::move(opened).value());
    }
    for (std::size_t i = first; i < std::min(files.size(), first + per_transaction); ++i)
      if (!ingestion::store_embedded_chunks(vault.db_path(), corpus.paths[i], files[i].chunks, files[i].vectors,
                                            nullptr)
               .ok())
        std::abort();
    if (held && !held->release().ok()) std::abort();
    if (!unit->commit().ok()) std::abort();
  }
  return seconds_since(start);
}

// The writer's cost per chunk for one long file against many short ones:
// the same 2,000 chunks stored as one file and as 100 files of 20, each file
// under its own savepoint in one transaction, as the batch writer stores
// them. A ratio near 1 means a long file costs no more per chunk.
struct LongFile {
  double long_s = 0, short_s = 0;
};

LongFile run_long_file(const Corpus& corpus, const ingestion::ChunkEmbedder& embed) {
  constexpr std::size_t kChunks = 2000, kShortFiles = 100;
  std::vector<std::string> chunks;
  for (const auto& path : corpus.paths) {
    for (auto& c : ingestion::chunk_text(test_support::read_file(path))) chunks.push_back(std::move(c));
    if (chunks.size() >= kChunks) break;
  }
  chunks.resize(std::min(chunks.size(), kChunks));
  const auto vectors = ingestion::embed_chunks("long.md", chunks, embed);
  auto store = [&](std::size_t files) {
    test_support::TempVault vault;
    if (!db::initialize_schema(vault.db_path()).ok()) std::abort();
    Silence quiet;
    const auto start = Clock::now();
    auto unit = db::UnitOfWork::begin(vault.db_path(), db::Durability::Rebuildable);
    if (!unit.ok()) std::abort();
    const std::size_t each = chunks.size() / files;
    for (std::size_t f = 0; f < files; ++f) {
      auto savepoint = db::Transaction::savepoint(unit->connection(), "file");
      if (!savepoint.ok()) std::abort();
      const auto from = static_cast<std::ptrdiff_t>(f * each), to = static_cast<std::ptrdiff_t>((f + 1) * each);
      const std::vector<std::string> part(chunks.begin() + from, chunks.begin() + to);
      const std::vector<std::vector<float>> part_vectors(vectors.begin() + from, vectors.begin() + to);
      if (!ingestion::store_embedded_chunks(vault.db_path(), "/bench/f" + std::to_string(f) + ".md", part,
                                            part_vectors, nullptr)
               .ok() ||
          !savepoint->commit().ok())
        std::abort();
    }
    if (!unit->commit().ok()) std::abort();
    return seconds_since(start);
  };
  LongFile r;
  r.long_s = store(1);
  r.short_s = store(kShortFiles);
  return r;
}

// Recoll's indexer over the same folder, from an empty index, pinned as the
// service's run is and at its priority: left alone it lowers its own
// priority to nice 19.
std::optional<double> run_recoll(const fs::path& dir, const fs::path& vault, std::size_t cores) {
  const fs::path conf = dir / ("recoll-" + std::to_string(cores));
  test_support::write_file(conf / "recoll.conf",
                           "topdirs = " + vault.string() + "\nnoaspell = 1\nidxniceprio = 0\n");
  const cpu_set_t before = pin_to_first(cores);
  const auto start = Clock::now();
  const std::string cmd = "recollindex -c '" + conf.string() + "' -z > /dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  const double s = seconds_since(start);
  restore_affinity(before);
  if (rc != 0) return std::nullopt;
  return s;
}

bool recoll_installed() { return std::system("command -v recollindex > /dev/null 2>&1") == 0; }

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--service-child")
    return service_child(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10));
  std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  std::size_t encoder_files = std::min(files, argc > 2 ? std::strtoul(argv[2], nullptr, 10) : std::size_t{100});
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "vault");
  Corpus corpus = make_corpus(dir.path() / "vault", files);
  test_support::ScopedEnv data_home("XDG_DATA_HOME", dir.str("data"));
  // The service's run is a child process: it finds its key the way the
  // service does, in the key file the environment names.
  test_support::ScopedEnv key_file("VELLUMARK_DB_KEY_FILE", dir.str("service.key"));

  const std::size_t cores = common::usable_cores();
  const double mb = static_cast<double>(corpus.bytes) / (1024.0 * 1024.0);
  std::printf("ingest_bench: %zu Markdown files of about 1,500 words, %.1f MB, %zu cores allowed (%u in the machine)\n",
              files, mb, cores, std::thread::hardware_concurrency());

  // What the program computes for every chunk when the model is unavailable.
  const ingestion::ChunkEmbedder fallback = [](std::string_view text) {
    return embeddings::fallback_embedding(common::trim(text), "benchmark");
  };
  {
    const double n = static_cast<double>(files);
    const double floor_each = run_floor(corpus, fallback, 1);
    const double floor_batched = run_floor(corpus, fallback, 128);
    const LongFile long_file = run_long_file(corpus, fallback);
    std::printf("  one file of 2,000 chunks / 100 files of 20 chunks, writer time per chunk: %.2f (%.0f ms "
                "against %.0f ms)\n",
                long_file.long_s / long_file.short_s, long_file.long_s * 1000, long_file.short_s * 1000);
    const bool recoll = recoll_installed();
    if (!recoll) std::printf("  Recoll: not installed (recollindex, Debian's package recoll), not measured\n");
    std::optional<double> ours_one;
    for (const std::size_t threads : {std::size_t{1}, cores}) {
      auto run = run_service(dir.path(), dir.path() / "vault", threads);
      // Recoll's seconds, 0 when it was not run or failed.
      const double peer = recoll ? run_recoll(dir.path(), dir.path() / "vault", threads).value_or(0.0) : 0.0;
      const std::optional<double> ours = run ? std::optional<double>(run->seconds) : std::nullopt;
      if (threads == 1) ours_one = ours;
      if (!ours) {
        std::printf("  service, %zu thread(s): failed\n", threads);
        continue;
      }
      const std::string versus = peer > 0 ? fmt::format("ours/Recoll {:.2f}, ", peer / *ours) : std::string();
      const std::string peer_rate = peer > 0 ? fmt::format("Recoll {:.1f} files/s, ", n / peer) : std::string();
      std::printf("  service, %2zu thread(s): %sours/floor %.2f (ours %.1f files/s; %sfloor %.1f files/s one "
                  "transaction per file, %.1f files/s 128 per transaction)\n",
                  threads, versus.c_str(), floor_each / *ours, n / *ours, peer_rate.c_str(), n / floor_each,
                  n / floor_batched);
      std::printf("  service, %2zu thread(s), another writer meanwhile: longest wait for a task to land %.0f ms "
                  "against a batch budget of %lld ms, longest wait for the write gate %.0f ms (%zu tasks, %zu "
                  "failed)\n",
                  threads, run->longest_task * 1000,
                  std::getenv("INGEST_BENCH_BATCH_MS") ? std::strtoll(std::getenv("INGEST_BENCH_BATCH_MS"), nullptr, 10)
                                                      : static_cast<long long>(ingestion::write_batch_budget().count()),
                  run->longest_gate_wait * 1000, run->tasks, run->failed_tasks);
      if (threads == cores && threads > 1 && ours_one)
        std::printf("  service, all threads / 1 thread: %.2f\n", *ours_one / *ours);
      std::fflush(stdout);
      if (threads == cores) break;
    }
  }
  struct Config {
    const char* name;
    bool encoder;
    std::size_t threads;
  };
  const Config configs[] = {{"fallback embedder, 1 thread   ", false, 1},
                            {"fallback embedder, all threads", false, cores},
                            {"encoder, 1 thread             ", true, 1},
                            {"encoder, all threads          ", true, cores}};
  const char* only = std::getenv("INGEST_BENCH_ONLY");  // "fallback" or "encoder"
  for (const auto& c : configs) {
    if (only && (std::string(only) == "encoder") != c.encoder) continue;
    static bool model_written = false;
    if (c.encoder && !model_written) {
      write_bench_model();
      model_written = true;
    }
    Corpus part = corpus;
    if (c.encoder) {
      part.paths.resize(encoder_files);
      part.bytes = 0;
      for (const auto& p : part.paths) part.bytes += fs::file_size(p);
    }
    const double part_mb = static_cast<double>(part.bytes) / (1024.0 * 1024.0);
    std::size_t chunks = 0;
    double s = run(part, c.threads, c.encoder ? ingestion::ChunkEmbedder{} : fallback, chunks);
    std::printf("  %s: %7.1f files/s, %6.2f MB/s (%zu files, %zu chunks in %.2f s)\n", c.name,
                static_cast<double>(part.paths.size()) / s, part_mb / s, part.paths.size(), chunks, s);
    std::fflush(stdout);
  }
  return 0;
}
