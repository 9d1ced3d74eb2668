// How fast the service indexes a folder from empty, ratio first, for four
// shapes of folder (1,000 generated notes of about 1,500 words; 10,000
// generated notes of about 200 words; a personal notes vault of 3,000
// generated notes with front matter, headings, lists and wiki links; real
// documents of mixed kinds, by
// default Debian's package documentation, the files of the kinds the
// program reads copied into a folder of their own; and, asked for by name,
// 50,000 generated notes of about 200 words, "many", where the start of
// indexing shows most) on 1 core and on all the cores this process may
// use. For each:
//   - the real service (`--service`, fallback embedder, an empty database),
//     pinned to the cores, timed from its start to its line "Vault rescan
//     completed", against Recoll's indexer (recollindex, Debian's package
//     recollcmd) from an empty index over the same files, on the same cores
//     and at the service's priority (nice 0, no I/O class; left alone it
//     lowers both; the service's preparing threads step a little lower
//     themselves, below its writer): Recoll's time over ours, above 1 when
//     we are faster;
//   - ours against its floor: the same files prepared beforehand as the
//     service's preparing threads prepare them (extracted, chunked,
//     embedded, their words for the vocabulary found), then their chunks,
//     vectors, words and tables stored by one writer, 128 files per
//     transaction; the floor is that writer's time, or all the work's CPU
//     time spread evenly over the cores when that is longer (on one core
//     the preparing cannot hide behind the writer): floor time over ours;
//   - the cores each process tree kept busy (CPU time over the time to the
//     end, from wait4, the helper processes included: the reader host and
//     its readers), the peak memory of each tree (sampled from /proc) with
//     the service's own beside it, the time from the start to the first
//     chunk stored (its file's chunks committed), and our peak thread
//     count (sampled from /proc);
//   - both started again on the index their last run made, nothing changed
//     in the folder (what a person waits for at every start after the
//     first): Recoll's time over ours, our time to the MCP server's line,
//     and the CPU time of each tree.
// For the long notes on the most cores, a second run of the service with
// another writer meanwhile, an agent creating a task every 50 ms through the
// MCP server: its slowest call, its failures, and the longest any writer of
// the service waited for the write gate.
//   ingest_bench [--corpus long,short,many,vault,docs] [--cores 1,7] [--folder DIR] [--repeat N] [--make DIR]
// (--make DIR only writes the corpora into DIR and keeps them.)
// Runs on the first cores of the ones it may use (choose them with taskset).
// Needs the program built beside it; the agent needs node with
// tests/mcp_client's packages (scripts/install-deps). Talks to 127.0.0.1
// only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "db/agent_scopes.hpp"
#include "db/agent_tokens.hpp"
#include "db/chunk_rows.hpp"
#include "db/connection_pool.hpp"
#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "db/vault_files.hpp"
#include "db/write_batch_budget.hpp"
#include "ingestion/chunking.hpp"
#include "ingestion/pipeline.hpp"
#include "ingestion/watcher/batch_writer.hpp"
#include "ingestion/vault_walk.hpp"
#include "ingest_bench_child.hpp"
#include "notes_corpora.hpp"
#include "service_process.hpp"
#include "test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench_child::Child;
using Clock = std::chrono::steady_clock;

constexpr const char* kRescanDone = "Vault rescan completed";
// The service's writer thread, as it names itself.
constexpr const char* kWriterThreadName = "ra-writer";
// The console's count, said once a batch's files are committed: the first
// is the start of indexing as a user sees it.
constexpr const char* kFirstStored = " files done";
constexpr const char* kGateLine = "Writes this run";
constexpr const char* kMcpStarted = "MCP server started successfully";
constexpr const char* kLocked = "database is locked";
constexpr auto kRunLimit = std::chrono::seconds(1800);

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ingest_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Corpus {
  std::string name;         // as --corpus names it
  std::string description;  // for the heading
  fs::path dir;
  std::vector<std::string> files;
  std::size_t bytes = 0;
};

// Markdown notes of about `words` words under a heading, in paragraphs of
// `shortest` to `longest` words, so that both the packing of short
// paragraphs into a chunk and the cutting of long ones are exercised.
void generate_notes(Corpus& corpus, std::size_t count, int words, int shortest, int longest) {
  std::mt19937 rng(7);
  const std::vector<std::string> vocabulary = bench::note_words();
  std::vector<double> weights;
  for (std::size_t k = 0; k < vocabulary.size(); ++k) weights.push_back(1.0 / static_cast<double>(k + 10));
  std::discrete_distribution<std::size_t> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> para(shortest, longest);
  fs::create_directories(corpus.dir);
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = "# Notes " + std::to_string(i) + "\n\n";
    for (int written = 0; written < words;) {
      const int n = std::min(para(rng), std::max(words - written, 8));
      for (int w = 0; w < n; ++w) {
        text += vocabulary[word(rng)];
        text += w + 1 == n ? ".\n\n" : " ";
      }
      written += n;
    }
    const fs::path path = corpus.dir / ("note-" + std::to_string(i) + ".md");
    test_support::write_file(path, text);
    corpus.files.push_back(path.string());
    corpus.bytes += text.size();
  }
}

// The personal notes vault (notes_corpora.hpp).
void generate_vault(Corpus& corpus, std::size_t count) {
  bench::write_notes_vault(corpus.dir, count, [&](const fs::path& path, const std::string& text) {
    corpus.files.push_back(path.string());
    corpus.bytes += text.size();
  });
}

// The files of `source` the program would index (the walk a watch makes,
// the kinds it reads), copied under `corpus.dir`: both indexers get the
// same files, and the service's own files (its profile note, task files)
// go to the copy. Links are not followed, as neither indexer follows them.
std::size_t copy_documents(Corpus& corpus, const fs::path& source) {
  std::size_t seen = 0;
  ingestion::walk_vault_files(source.string(), [&](const fs::path& file) {
    ++seen;
    if (!db::is_supported_vault_file(file.string())) return true;
    const fs::path to = corpus.dir / fs::relative(file, source);
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (!ec) fs::copy_file(file, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return true;
    corpus.files.push_back(to.string());
    corpus.bytes += fs::file_size(to, ec);
    return true;
  });
  return seen;
}

// Everything below `dir` now, to take away what a run added.
std::set<fs::path> entries_below(const fs::path& dir) {
  std::set<fs::path> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    entries.insert(it->path());
  return entries;
}

void remove_added(const fs::path& dir, const std::set<fs::path>& before) {
  for (const fs::path& entry : entries_below(dir))
    if (!before.contains(entry)) {
      std::error_code ec;
      fs::remove_all(entry, ec);
    }
}

// The pipeline logs lines per file; they go to /dev/null while the floor
// is measured.
class Silence {
 public:
  Silence() : out_(dup(1)), err_(dup(2)) {
    std::fflush(stdout);
    std::fflush(stderr);
    const int null = open("/dev/null", O_WRONLY);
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
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

 private:
  int out_, err_;
};

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Floor {
  double writer_s = 0, writer_cpu_s = 0, prepare_cpu_s = 0;
  std::size_t chunks = 0, failed = 0;
  std::size_t words_left = 0;  // files with chunks whose words the writer had to find
  double seconds(std::size_t cores) const {
    return std::max(writer_s, (writer_cpu_s + prepare_cpu_s) / static_cast<double>(cores));
  }
};

// The floor of the files below `dir` (as the service's walk finds them),
// in a process of its own started on the run's cores: the files prepared on
// one thread per core (untimed but for their CPU time), then stored by this
// thread alone. Its own process, so that the documents it holds never
// count in the peak memory of the processes started after it.
Floor floor_child(const fs::path& dir, const fs::path& db, std::size_t cores) {
  Silence quiet;
  if (!db::initialize_schema(db.string()).ok()) fail("cannot make the floor's database");
  Corpus corpus;
  ingestion::walk_vault_files(dir.string(), [&](const fs::path& file) {
    corpus.files.push_back(file.string());
    return true;
  });
  Floor floor;
  std::vector<std::optional<ingestion::PreparedDocument>> prepared(corpus.files.size());
  {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failed{0};
    std::vector<double> cpu(cores, 0.0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < cores; ++t)
      threads.emplace_back([&, t] {
        for (std::size_t i; (i = next++) < corpus.files.size();) {
          auto document = ingestion::prepare_document(corpus.files[i], db.string(), nullptr);
          if (document.ok())
            prepared[i] = std::move(document).value();
          else
            ++failed;
        }
        cpu[t] = thread_cpu_seconds();
      });
    for (auto& thread : threads) thread.join();
    for (double c : cpu) floor.prepare_cpu_s += c;
    floor.failed = failed;

    constexpr std::size_t kPerTransaction = 128;
    const double cpu_before = thread_cpu_seconds();
    const auto start = Clock::now();
    for (std::size_t first = 0; first < prepared.size(); first += kPerTransaction) {
      auto unit = db::UnitOfWork::begin(db.string(), db::Durability::Rebuildable);
      if (!unit.ok()) fail("the floor's transaction did not begin");
      auto held = db::HeldChunkRows::open(unit->connection());
      if (!held.ok()) fail("the floor's held rows did not open");
      for (std::size_t i = first; i < std::min(prepared.size(), first + kPerTransaction); ++i) {
        if (!prepared[i]) continue;
        if (!prepared[i]->concept_file && !prepared[i]->chunks.empty() && !prepared[i]->terms) ++floor.words_left;
        auto stored = ingestion::store_prepared_document(*prepared[i], db.string(), nullptr);
        if (stored.ok())
          floor.chunks += *stored;
        else
          ++floor.failed;
      }
      if (!held->release().ok() || !unit->commit().ok()) fail("the floor's batch did not commit");
    }
    floor.writer_s = seconds_since(start);
    floor.writer_cpu_s = thread_cpu_seconds() - cpu_before;
  }
  return floor;
}

constexpr const char* kFloorLine = "floor:";

int floor_main(const fs::path& dir, const fs::path& db, std::size_t cores) {
  const Floor f = floor_child(dir, db, cores);
  std::printf("%s %.6f %.6f %.6f %zu %zu %zu\n", kFloorLine, f.writer_s, f.writer_cpu_s, f.prepare_cpu_s, f.chunks,
              f.failed, f.words_left);
  return 0;
}

// This process's environment without the program's own settings, with
// `set` added.
std::vector<std::string> child_env(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = name.starts_with("VELLUMARK_");
    for (const auto& [key, value] : set) replaced = replaced || key == name;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [key, value] : set) env.push_back(key + "=" + value);
  return env;
}

long long indexed_files(const std::string& db) {
  auto conn = db::crypto::open_encrypted(db);
  if (!conn.ok()) return -1;
  auto stmt = conn->prepare("SELECT COUNT(*) FROM file_cache WHERE index_status = 'indexed'");
  if (!stmt.ok()) return -1;
  return stmt->step().value_or(false) ? stmt->int64(0).value_or(-1) : -1;
}

struct Run {
  double seconds = 0;
  double first_stored = -1;  // seconds to the first file's chunks committed
  bench_child::Usage usage;
  int peak_threads = 0;
  long long indexed = 0;
  double writer_cpu_s = 0;  // the writer thread's, once the rescan was done
  double mcp_started = -1;  // seconds to the MCP server's line
  fs::path db;              // what the service indexed into
};

struct Agent {
  std::string report;       // the agent's JSON line
  std::string gate;         // the service's line on the write gate
  std::size_t locked = 0;   // the service's lines that say "database is locked"
};

struct Bench {
  fs::path scratch;
  fs::path program;
  std::string key_file;
  bool recoll = false;
  bool agent_possible = false;
  int runs = 0;

  std::optional<Floor> run_floor(const Corpus& corpus, const cpu_set_t& cpus, std::size_t cores) {
    const fs::path db = scratch / ("floor-" + std::to_string(++runs) + ".db");
    auto child = Child::start({fs::read_symlink("/proc/self/exe").string(), "--floor", corpus.dir.string(),
                               db.string(), std::to_string(cores)},
                              child_env({{db::crypto::kKeyFileEnv, key_file}}), cpus, {kFloorLine});
    if (!child) return std::nullopt;
    const auto usage = child->finish(false);
    const auto lines = child->lines_with(kFloorLine);
    Floor f;
    if (usage.status != 0 || lines.empty() ||
        std::sscanf(lines.front().c_str() + std::strlen(kFloorLine), "%lf %lf %lf %zu %zu %zu", &f.writer_s,
                    &f.writer_cpu_s, &f.prepare_cpu_s, &f.chunks, &f.failed, &f.words_left) != 6) {
      std::printf("    the floor's run failed (status %d); its last lines:\n%s", usage.status, child->tail().c_str());
      return std::nullopt;
    }
    return f;
  }

  std::vector<std::string> service_env(const Corpus& corpus, const fs::path& db, std::uint16_t port) {
    const fs::path run = scratch / ("run-" + std::to_string(++runs));
    fs::create_directories(run);
    return child_env({{"TMPDIR", run.string()},
                      {"VELLUMARK_CONFIG_DIR", (run / "config").string()},
                      {"VELLUMARK_PAIRING_CODE_FILE", (run / "pairing-code").string()},
                      {"VELLUMARK_DB_KEY_FILE", key_file},
                      {"VELLUMARK_DB_PATH", db.string()},
                      {"VELLUMARK_WATCH_PATH", corpus.dir.string()},
                      {"VELLUMARK_MCP_PORT", std::to_string(port)},
                      {"XDG_DATA_HOME", (scratch / "data").string()}});
  }

  // The service from an empty database (or the one `db` names, already
  // made), until it says the rescan is done; with `agent`, the agent
  // writes through its MCP server meanwhile.
  std::optional<Run> run_service(const Corpus& corpus, const cpu_set_t& cpus, Agent* agent,
                                 const std::string& token = {}, const fs::path& made_db = {}) {
    const fs::path db = made_db.empty() ? scratch / ("service-" + std::to_string(runs + 1) + ".db") : made_db;
    const std::uint16_t port = bench::service::free_port();
    const auto before = entries_below(corpus.dir);
    auto child = Child::start({program.string(), "--service"}, service_env(corpus, db, port), cpus,
                              {kRescanDone, kGateLine, kMcpStarted, kLocked, kFirstStored});
    if (!child) return std::nullopt;
    std::unique_ptr<Child> writer;
    const fs::path stop_file = scratch / ("agent-" + std::to_string(runs) + ".stop");
    if (agent && child->wait_for_line(kMcpStarted, std::chrono::seconds(60))) {
      const fs::path script = fs::path(RA_SOURCE_DIR) / "tests" / "mcp_client" / "create_tasks_steadily.mjs";
      writer = Child::start({"node", script.string(), "http://127.0.0.1:" + std::to_string(port) + "/mcp", token,
                             "50", stop_file.string()},
                            child_env({}), bench_child::first_cpus(bench_child::allowed_cpus().size()), {"\"calls\""});
    }
    const auto done = child->wait_for_line(kRescanDone, kRunLimit);
    // Read before the service is stopped: the writer thread ends with it.
    const double writer_cpu_s = bench_child::named_threads_cpu_s(child->pid(), kWriterThreadName);
    if (writer) {
      test_support::write_file(stop_file, "");
      (void)writer->finish(false);
      const auto report = writer->lines_with("\"calls\"");
      agent->report = report.empty() ? "no report:\n" + writer->tail() : report.front();
    }
    Run run;
    run.usage = child->finish(true);
    run.peak_threads = child->peak_threads();
    run.writer_cpu_s = writer_cpu_s;
    if (agent) {
      const auto gate = child->lines_with(kGateLine);
      agent->gate = gate.empty() ? std::string() : gate.front().substr(gate.front().find(kGateLine));
      agent->locked = child->lines_with(kLocked).size();
    }
    remove_added(corpus.dir, before);
    if (!done) {
      std::printf("    the service did not finish its rescan (status %d); its last lines:\n%s", run.usage.status,
                  child->tail().c_str());
      return std::nullopt;
    }
    run.seconds = *done;
    const auto stored = child->wait_for_line(kFirstStored, std::chrono::seconds(0));
    run.first_stored = stored ? *stored : -1;
    const auto mcp = child->wait_for_line(kMcpStarted, std::chrono::seconds(0));
    run.mcp_started = mcp ? *mcp : -1;
    run.db = db;
    run.indexed = indexed_files(db.string());
    return run;
  }

  // With `kept`, its configuration and index stay there for a run after it
  // (one that finds its index already made).
  std::optional<Run> run_recoll(const Corpus& corpus, const cpu_set_t& cpus, const fs::path& kept = {}) {
    const fs::path conf = kept.empty() ? scratch / ("recoll-" + std::to_string(++runs)) : kept;
    // Left alone it lowers itself to nice 19 and to idle I/O; the service
    // runs at nice 0 with no I/O class of its own, and so does this.
    const bool fresh = !fs::exists(conf / "recoll.conf");
    if (fresh)
      test_support::write_file(conf / "recoll.conf", "topdirs = " + corpus.dir.string() +
                                                         "\nnoaspell = 1\nidxniceprio = 0\nmonioniceclass = 0\n");
    // -z empties the index first; a run on the index already made keeps it.
    std::vector<std::string> args = {"recollindex", "-c", conf.string()};
    if (fresh) args.push_back("-z");
    auto child = Child::start(args, child_env({}), cpus, {});
    if (!child) return std::nullopt;
    Run run;
    run.usage = child->finish(false);
    if (kept.empty()) fs::remove_all(conf);
    if (run.usage.status != 0) {
      std::printf("    recollindex failed (status %d); its last lines:\n%s", run.usage.status, child->tail().c_str());
      return std::nullopt;
    }
    run.seconds = run.usage.wall_s;
    return run;
  }
};

double load_now() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Both started again on the index they made, nothing changed in the folder:
// what a person waits for at every start after the first.
void measure_restart(Bench& bench, const Corpus& corpus, const cpu_set_t& cpus, const fs::path& recoll_kept,
                     const fs::path& ours_db) {
  if (ours_db.empty()) return;
  ::sync();
  const auto peer = bench.recoll && fs::exists(recoll_kept) ? bench.run_recoll(corpus, cpus, recoll_kept) : std::nullopt;
  ::sync();
  const auto ours = bench.run_service(corpus, cpus, nullptr, {}, ours_db);
  if (!ours) {
    std::printf("    started again on its index: the service's run failed\n");
    return;
  }
  const std::string ratio = peer ? fmt::format("Recoll/ours time {:.2f}, ", peer->seconds / ours->seconds) : "";
  const std::string peer_times =
      peer ? fmt::format("; Recoll {:.2f} s, CPU of its tree {:.2f} s", peer->seconds, peer->usage.tree_cpu_s) : "";
  std::printf("    started again on its index, nothing changed: %s(ours %.2f s to the rescan's end, its MCP server up "
              "%.2f s after the start, CPU of the tree %.2f s%s)\n",
              ratio.c_str(), ours->seconds, ours->mcp_started, ours->usage.tree_cpu_s, peer_times.c_str());
  std::fflush(stdout);
}

void measure(Bench& bench, const Corpus& corpus, std::size_t cores, int repeat) {
  const cpu_set_t cpus = bench_child::first_cpus(cores);
  std::printf("  %zu core%s (load %.1f):\n", cores, cores == 1 ? "" : "s", load_now());
  std::fflush(stdout);
  const auto floor = bench.run_floor(corpus, cpus, cores);
  std::vector<double> ratios;
  // The last run's index, for a start on it again.
  const fs::path recoll_kept = bench.scratch / ("recoll-kept-" + std::to_string(++bench.runs));
  fs::path ours_db;
  for (int r = 0; r < repeat; ++r) {
    // Each run starts once what the one before wrote is on the disk: the
    // writeback of the run before (Recoll's index is hundreds of MB on the
    // larger corpora) would otherwise be paid during the next one.
    ::sync();
    const bool last = r + 1 == repeat;
    const auto peer = bench.recoll ? bench.run_recoll(corpus, cpus, last ? recoll_kept : fs::path()) : std::nullopt;
    ::sync();
    const auto ours = bench.run_service(corpus, cpus, nullptr);
    if (last && ours) ours_db = ours->db;
    if (!ours) {
      std::printf("    the service's run failed\n");
      continue;
    }
    std::string ratio, times = fmt::format("ours {:.2f} s, {:.0f} files/s", ours->seconds,
                                           static_cast<double>(corpus.files.size()) / ours->seconds);
    if (peer) {
      ratios.push_back(peer->seconds / ours->seconds);
      ratio = fmt::format("Recoll/ours time {:.2f}, ", ratios.back());
      times += fmt::format("; Recoll {:.2f} s", peer->seconds);
    }
    if (floor) {
      ratio += fmt::format("floor/ours time {:.2f}", floor->seconds(cores) / ours->seconds);
      times += fmt::format("; floor {:.2f} s", floor->seconds(cores));
    }
    std::printf("    %s (%s)\n", ratio.c_str(), times.c_str());
    const std::string peer_use =
        peer ? fmt::format(" / Recoll {:.2f}", peer->usage.tree_cpu_s / peer->seconds) : "";
    const std::string peer_rss = peer ? fmt::format(" / Recoll {:.0f}", peer->usage.tree_max_rss_mb) : "";
    std::printf("      cores used by the process tree: ours %.2f (the service alone %.2f)%s; peak MB of the tree: ours "
                "%.0f (the service alone %.0f)%s\n",
                ours->usage.tree_cpu_s / ours->seconds, ours->usage.cpu_s / ours->seconds, peer_use.c_str(),
                ours->usage.tree_max_rss_mb, ours->usage.max_rss_mb, peer_rss.c_str());
    std::printf("      first chunk stored %.2f s after the start; the writer thread's CPU %.2f s, %.0f us per file\n",
                ours->first_stored, ours->writer_cpu_s,
                1e6 * ours->writer_cpu_s / static_cast<double>(std::max<std::size_t>(1, corpus.files.size())));
    std::printf("      peak threads: ours %d; indexed by ours: %lld of %zu files\n", ours->peak_threads, ours->indexed,
                corpus.files.size());
    std::fflush(stdout);
  }
  measure_restart(bench, corpus, cpus, recoll_kept, ours_db);
  fs::remove_all(recoll_kept);
  if (ratios.size() > 1)
    std::printf("    Recoll/ours time over %zu runs: min %.2f, median %.2f, max %.2f\n", ratios.size(),
                *std::min_element(ratios.begin(), ratios.end()), median(ratios),
                *std::max_element(ratios.begin(), ratios.end()));
  if (floor) {
    std::string failed = floor->failed ? fmt::format("; {} files failed", floor->failed) : "";
    if (floor->words_left) failed += fmt::format("; the writer found the words of {} files itself", floor->words_left);
    const double work = floor->writer_cpu_s + floor->prepare_cpu_s;
    std::printf("      floor: %zu chunks; one writer %.2f s; all its CPU work, %.2f s, over %zu core%s %.2f s%s\n",
                floor->chunks, floor->writer_s, work, cores, cores == 1 ? "" : "s", work / static_cast<double>(cores),
                failed.c_str());
  }
  std::fflush(stdout);
}

void measure_agent(Bench& bench, const Corpus& corpus, std::size_t cores) {
  if (!bench.agent_possible) {
    std::printf("  another writer meanwhile: not measured (node or tests/mcp_client's packages missing)\n");
    return;
  }
  const fs::path db = bench.scratch / ("agent-" + std::to_string(++bench.runs) + ".db");
  if (Silence quiet; !db::initialize_schema(db.string()).ok() ||
                     !db::update_agent_scope(db.string(), "bench-agent", true, true, true).ok())
    fail("cannot make the agent's database");
  auto token = db::create_agent_token(db.string(), "bench-agent", std::nullopt);
  if (!token.ok()) fail("cannot make the agent's token");
  Agent agent;
  const auto run = bench.run_service(corpus, bench_child::first_cpus(cores), &agent, *token, db);
  if (!run) return;
  std::printf("  %zu cores, another writer meanwhile (an agent's create_task every 50 ms through the MCP server): "
              "indexed in %.2f s\n",
              cores, run->seconds);
  const common::Json calls = common::Json::parse(agent.report, nullptr, false);
  if (calls.is_object() && calls.contains("failures") && calls["failures"].is_array()) {
    const int failed = calls.value("failed", 0);
    const std::string first =
        failed > 0 && !calls["failures"].empty() ? ", the first: " + calls["failures"][0].get<std::string>() : "";
    std::printf("    the agent's slowest call %d ms; %d calls, %d failed%s\n", calls.value("slowest_ms", 0),
                calls.value("calls", 0), failed, first.c_str());
  } else {
    std::printf("    the agent gave no report: %s\n", agent.report.c_str());
  }
  unsigned long long turns = 0, longest_ms = 0;
  if (std::sscanf(agent.gate.c_str(), "Writes this run: %llu turns of the write gate, the longest wait %llu ms", &turns,
                  &longest_ms) == 2)
    std::printf("    the longest wait for the write gate %llu ms against a batch budget of %lld ms (%llu turns); \"%s\" "
                "logged %zu times\n",
                longest_ms, static_cast<long long>(db::write_batch_budget().count()), turns, kLocked,
                agent.locked);
  else
    std::printf("    the service said nothing of the write gate; \"%s\" logged %zu times\n", kLocked, agent.locked);
  std::fflush(stdout);
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--floor") return floor_main(argv[2], argv[3], std::stoul(argv[4]));
  bench_child::become_subreaper();
  const std::size_t allowed = bench_child::allowed_cpus().size();
  std::vector<std::string> corpora = {"long", "short", "vault", "docs"};
  std::vector<std::size_t> core_counts = {1, allowed};
  fs::path folder = "/usr/share/doc";
  fs::path keep;  // with --make, the corpora are made there and kept, for profiling by hand
  int repeat = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--corpus" && has_value) {
      corpora = split(argv[++i]);
    } else if (arg == "--cores" && has_value) {
      core_counts.clear();
      for (const auto& c : split(argv[++i])) core_counts.push_back(std::clamp<std::size_t>(std::stoul(c), 1, allowed));
    } else if (arg == "--folder" && has_value) {
      folder = argv[++i];
    } else if (arg == "--make" && has_value) {
      keep = argv[++i];
    } else if (arg == "--repeat" && has_value) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: ingest_bench [--corpus long,short,many,vault,docs] [--cores 1,%zu] [--folder DIR] [--repeat N] [--make DIR]\n",
                   allowed);
      return 2;
    }
  }
  core_counts.erase(std::unique(core_counts.begin(), core_counts.end()), core_counts.end());

  test_support::TempDir scratch;
  Bench bench;
  bench.scratch = scratch.path();
  bench.program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "rodazavur-adure";
  if (!fs::exists(bench.program)) fail("the program is not built beside the benchmark: " + bench.program.string());
  // The model files the program looks for do not load: every run uses the
  // fallback embedder, the floor's preparing included.
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
    test_support::write_file(scratch.path() / "data" / "VellumarkVault" / "models" / "all-MiniLM-L6-v2" / name,
                             "not a model");
  test_support::ScopedEnv data_home("XDG_DATA_HOME", scratch.str("data"));
  bench.key_file = scratch.str("db.key");
  test_support::ScopedEnv key_env(db::crypto::kKeyFileEnv, bench.key_file);
  bench.recoll = std::system("command -v recollindex > /dev/null 2>&1") == 0;
  bench.agent_possible = std::system("command -v node > /dev/null 2>&1") == 0 &&
                         fs::exists(fs::path(RA_SOURCE_DIR) / "tests" / "mcp_client" / "node_modules");

  std::printf("ingest_bench: %zu cores allowed (%u in the machine), load %.1f\n", allowed,
              std::thread::hardware_concurrency(), load_now());
  if (!bench.recoll) std::printf("  Recoll: not installed (recollindex, Debian's package recollcmd), not measured\n");
  for (const std::string& name : corpora) {
    Corpus corpus;
    corpus.name = name;
    corpus.dir = (keep.empty() ? scratch.path() : keep) / ("corpus-" + name);
    if (name == "long") {
      generate_notes(corpus, 1000, 1500, 40, 200);
      corpus.description = "1,000 generated notes of about 1,500 words";
    } else if (name == "short") {
      generate_notes(corpus, 10000, 200, 20, 80);
      corpus.description = "10,000 generated notes of about 200 words";
    } else if (name == "many") {
      generate_notes(corpus, 50000, 200, 20, 80);
      corpus.description = "50,000 generated notes of about 200 words";
    } else if (name == "vault") {
      generate_vault(corpus, 3000);
      corpus.description = "a personal notes vault of 3,000 notes of 100 to 5,000 words";
    } else if (name == "docs") {
      const std::size_t seen = copy_documents(corpus, folder);
      corpus.description = fmt::format("{}: the {} files of the kinds the program reads, of {}", folder.string(),
                                       corpus.files.size(), seen);
    } else {
      fail("no corpus named " + name + " (long, short, many, vault, docs)");
    }
    if (corpus.files.empty()) fail("the corpus " + name + " has no files");
    std::printf("%s (%.1f MB):\n", corpus.description.c_str(), static_cast<double>(corpus.bytes) / (1024.0 * 1024.0));
    std::fflush(stdout);
    if (!keep.empty()) continue;
    for (const std::size_t cores : core_counts) measure(bench, corpus, cores, repeat);
    if (name == "long") measure_agent(bench, corpus, *std::max_element(core_counts.begin(), core_counts.end()));
    fs::remove_all(corpus.dir);
  }
  return 0;
}
