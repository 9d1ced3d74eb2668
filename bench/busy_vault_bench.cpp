// The real service, as a new user meets it: a folder of notes dropped into
// the vault at once while an agent creates a task every 50 ms, another
// searches every 50 ms, and the user saves notes again while they are
// being indexed, the service pinned to a few cores. Prints, for the same
// run:
//   - how long the dropped-in notes took to be indexed;
//   - each agent's calls: how many, how many failed, the slowest against the
//     1 s it may take at most, the median and the 99th percentile;
//   - the write gate: the longest wait of any writer and of the agent's
//     writes, and the longest hold (a batch of files, or a note);
//   - how many times the service logged "database is locked";
//   - how many of the saves ended up indexed as saved;
//   - the searches' median, 90th percentile and slowest while the notes
//     were being indexed against the same once they all were (and the saves
//     settled, searched for 10 s more), the ratio first.
//   busy_vault_bench [notes] [saves] [cores] [vault]
// With "vault" the notes are the generated personal notes vault
// (notes_corpora.hpp) and the searches are of two of its common words.
// Needs the program built beside it and node with tests/mcp_client's
// packages (scripts/install-deps). Talks to 127.0.0.1 only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "common/json.hpp"
#include "db/agent_scopes.hpp"
#include "db/agent_tokens.hpp"
#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "notes_corpora.hpp"
#include "service_process.hpp"
#include "test_support.hpp"


namespace {

namespace fs = std::filesystem;
using bench::service::count_rows;
using bench::service::free_port;
using bench::service::indexed_text;
using bench::service::read_or_empty;
using bench::service::spawn;
using bench::service::wait_for_text;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double unix_ms_now() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Spread {
  double median = 0, p90 = 0, slowest = 0;
  std::size_t calls = 0;
};

// The calls of an agent's report that began in [from, to) (Unix ms).
Spread spread_between(const common::Json& calls, double from, double to) {
  std::vector<double> took;
  if (calls.contains("durations_ms") && calls.contains("started_ms"))
    for (std::size_t i = 0; i < calls["durations_ms"].size() && i < calls["started_ms"].size(); ++i) {
      const double started = calls["started_ms"][i].get<double>();
      if (started >= from && started < to) took.push_back(calls["durations_ms"][i].get<double>());
    }
  std::sort(took.begin(), took.end());
  Spread out;
  out.calls = took.size();
  if (took.empty()) return out;
  out.median = took[took.size() / 2];
  out.p90 = took[std::min(took.size() - 1, took.size() * 9 / 10)];
  out.slowest = took.back();
  return out;
}

// The service's own account of a search (its debug log's timing line).
struct SearchSteps {
  double at_ms = 0, total = 0, lease = 0, search = 0, page = 0, cpu = 0;
  std::vector<double> steps;  // as the line names them
  long voluntary = 0, involuntary = 0;
  int misses = 0;
  std::string notes;  // what the steps said of how they answered
};

const char* const kStepNames[] = {"begin", "rows", "vectors", "text", "names", "vector scan", "filters", "rank"};

std::vector<SearchSteps> search_steps_of(const std::string& log) {
  std::vector<SearchSteps> out;
  const std::string mark = "search_memory took ";
  for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    SearchSteps s;
    double at_ms = 0;
    if (std::sscanf(line.c_str(), "search_memory took %lf ms (at %lf ms): lease %lf ms, search %lf ms", &s.total,
                    &at_ms, &s.lease, &s.search) != 4)
      continue;
    s.at_ms = at_ms;
    for (const char* name : kStepNames) {
      const std::string key = std::string(name) + " ";
      const auto found = line.find(key, line.find("search "));
      s.steps.push_back(found == std::string::npos ? 0 : std::atof(line.c_str() + found + key.size()));
    }
    if (const auto c = line.find("; cpu "); c != std::string::npos)
    {
      std::sscanf(line.c_str() + c, "; cpu %lf ms, switches %ld/%ld, misses %d", &s.cpu, &s.voluntary,
                  &s.involuntary, &s.misses);
      const auto n = line.find("; ", c + 2);
      const auto close = line.rfind("), page");
      if (n != std::string::npos && close != std::string::npos && n < close) s.notes = line.substr(n + 2, close - n - 2);
    }
    if (const auto p = line.rfind("page "); p != std::string::npos) s.page = std::atof(line.c_str() + p + 5);
    out.push_back(std::move(s));
  }
  return out;
}

// The mean of each part over `group`, on one line.
void print_steps(const char* what, std::vector<SearchSteps> group) {
  if (group.empty()) return;
  const double n = static_cast<double>(group.size());
  SearchSteps mean;
  mean.steps.assign(std::size(kStepNames), 0);
  double with_misses = 0, preempted = 0, blocked = 0;
  for (const SearchSteps& s : group) {
    mean.total += s.total / n;
    mean.lease += s.lease / n;
    mean.search += s.search / n;
    mean.page += s.page / n;
    mean.cpu += s.cpu / n;
    mean.misses += s.misses;
    for (std::size_t k = 0; k < s.steps.size() && k < mean.steps.size(); ++k) mean.steps[k] += s.steps[k] / n;
    with_misses += s.misses > 0;
    preempted += s.involuntary > 0;
    blocked += s.voluntary > 0;
  }
  std::printf("    %s (%zu): total %.2f ms = lease %.2f + search %.2f + page %.2f; search:", what, group.size(),
              mean.total, mean.lease, mean.search, mean.page);
  for (std::size_t k = 0; k < mean.steps.size(); ++k) std::printf(" %s %.2f", kStepNames[k], mean.steps[k]);
  std::printf("; cpu %.2f ms; misses %.1f (%.0f%% with any); preempted %.0f%%, blocked %.0f%%\n", mean.cpu,
              mean.misses / n, 100 * with_misses / n, 100 * preempted / n, 100 * blocked / n);
  // How the steps answered, their numbers aside (and summed).
  std::map<std::string, std::pair<int, double>> said;
  for (const SearchSteps& s : group) {
    std::size_t from = 0;
    while (from < s.notes.size()) {
      std::size_t to = s.notes.find(", ", from);
      if (to == std::string::npos) to = s.notes.size();
      std::string note = s.notes.substr(from, to - from), shape;
      double number = 0;
      for (std::size_t k = 0; k < note.size(); ++k) {
        if (std::isdigit(static_cast<unsigned char>(note[k]))) {
          number += std::atof(note.c_str() + k);
          while (k < note.size() && std::isdigit(static_cast<unsigned char>(note[k]))) ++k;
          shape += '#';
          if (k < note.size()) shape += note[k];
        } else {
          shape += note[k];
        }
      }
      auto& [count, sum] = said[shape];
      ++count;
      sum += number;
      from = to + 2;
    }
  }
  for (const auto& [shape, tally] : said)
    std::printf("      %s: %.0f%%%s\n", shape.c_str(), 100.0 * tally.first / n,
                tally.second > 0 ? fmt::format(" (# {:.0f} on average)", tally.second / tally.first).c_str() : "");
}

std::string note_text(int i, const std::string& version) {
  std::string text = "# Note " + std::to_string(i) + "\n\n" + version + ".\n\n";
  for (int p = 0; p < 12; ++p) {
    for (int w = 0; w < 40; ++w) text += "harbour ledger tide meeting budget " + std::to_string((i * 7 + p * 3 + w) % 97) + " ";
    text += "\n\n";
  }
  return text;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int notes = argc > 1 ? std::atoi(argv[1]) : 6000;
  const int saves = argc > 2 ? std::atoi(argv[2]) : 120;
  const int cores = argc > 3 ? std::atoi(argv[3]) : 2;
  const bool notes_vault = argc > 4 && std::string(argv[4]) == "vault";
  const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  const fs::path program = build / "rodazavur-adure";
  const fs::path client_dir = fs::path(RA_SOURCE_DIR) / "tests" / "mcp_client";

  bench::service::ServiceScratch run;
  test_support::TempDir& scratch = run.dir;
  const std::string& vault = run.vault;
  const std::string& db = run.db;
  const std::string& key = run.key;
  test_support::ScopedEnv key_env(db::crypto::kKeyFileEnv, key);
  if (!db::initialize_schema(db).ok() || !db::update_agent_scope(db, "bench-agent", true, true, true).ok()) return 1;
  auto token = db::create_agent_token(db, "bench-agent", std::nullopt);
  if (!token.ok()) return 1;

  // The notes are written beside the vault first, then moved in at once.
  const fs::path staging = scratch.path() / "staging";
  fs::create_directories(staging);
  std::vector<fs::path> staged;
  if (notes_vault) {
    bench::write_notes_vault(staging, static_cast<std::size_t>(notes),
                             [&](const fs::path& path, const std::string&) { staged.push_back(path); });
  } else {
    for (int i = 0; i < notes; ++i) {
      staged.push_back(staging / ("note-" + std::to_string(i) + ".md"));
      test_support::write_file(staged.back(), note_text(i, "first version"));
    }
  }

  const std::uint16_t port = free_port();
  const std::map<std::string, std::string> env = {{"TMPDIR", scratch.str()},
                                                  {"VELLUMARK_CONFIG_DIR", scratch.str("config")},
                                                  {"VELLUMARK_DB_KEY_FILE", key},
                                                  {"VELLUMARK_DB_PATH", db},
                                                  {"VELLUMARK_WATCH_PATH", vault},
                                                  {"VELLUMARK_MCP_PORT", std::to_string(port)},
                                                  {"XDG_DATA_HOME", scratch.str("data")},
                                                  // The debug log (its search timings) is this run's own.
                                                  {"XDG_RUNTIME_DIR", scratch.str()}};
  // The first cores this bench may use (taskset on it chooses them), not
  // the machine's first: those are where everything else runs too.
  std::string cpus;
  {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
      for (int c = 0; c < cores; ++c) CPU_SET(c, &allowed);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < cores; ++c)
      if (CPU_ISSET(c, &allowed)) cpus += (taken++ ? "," : "") + std::to_string(c);
  }
  const fs::path out = scratch.path() / "service.out", err = scratch.path() / "service.err";
  const pid_t service = spawn({"taskset", "-c", cpus, program.string(), "--service"}, env, out, err);
  if (service < 0 || !wait_for_text(out, "MCP server started successfully", 60s)) {
    std::fprintf(stderr, "the service did not start:\n%s%s", read_or_empty(out).c_str(), read_or_empty(err).c_str());
    return 1;
  }
  wait_for_text(out, "Vault rescan completed", 60s);

  const fs::path stop_file = scratch.path() / "agent.stop";
  const fs::path agent_out = scratch.path() / "agent.out", agent_err = scratch.path() / "agent.err";
  const pid_t agent = spawn({"node", (client_dir / "create_tasks_steadily.mjs").string(),
                             "http://127.0.0.1:" + std::to_string(port) + "/mcp", *token, "50", stop_file.string()},
                            {}, agent_out, agent_err);
  const fs::path searcher_out = scratch.path() / "searcher.out", searcher_err = scratch.path() / "searcher.err";
  std::vector<std::string> searcher_args = {"node", (client_dir / "create_tasks_steadily.mjs").string(),
                                            "http://127.0.0.1:" + std::to_string(port) + "/mcp", *token, "50",
                                            stop_file.string(), "search"};
  if (notes_vault) searcher_args.push_back("meeting budget|project review|team plan|customer design|release data");
  const pid_t searcher = spawn(searcher_args, {}, searcher_out, searcher_err);
  std::this_thread::sleep_for(1s);

  const auto dropped = Clock::now();
  const double dropped_unix_ms = unix_ms_now();
  for (const fs::path& path : staged) fs::rename(path, fs::path(vault) / path.filename());
  // Saves while the notes are indexed: one every 0.1 s, each a note of
  // the dropped ones written again with a text of its own.
  std::map<std::string, std::string> saved;
  std::this_thread::sleep_for(2s);
  for (int s = 0; s < saves; ++s) {
    const int i = (s * 37) % notes;
    const std::string path = vault + "/note-" + std::to_string(i) + ".md";
    const std::string version = "saved version " + std::to_string(s);
    test_support::write_file(path, note_text(i, version));
    saved[path] = version;
    std::this_thread::sleep_for(100ms);
  }

  const std::string all_notes = "SELECT COUNT(*) FROM file_cache WHERE file_path LIKE '" + vault + "/note-%'";
  const auto deadline = Clock::now() + std::chrono::seconds(1800);
  while (count_rows(db, all_notes) < notes && Clock::now() < deadline) std::this_thread::sleep_for(200ms);
  const double indexing_s = seconds_since(dropped);
  const double indexed_unix_ms = unix_ms_now();
  // The saves come last; each gets a few seconds to settle.
  std::size_t as_saved = 0;
  const auto settle = Clock::now() + 120s;
  for (;;) {
    as_saved = 0;
    for (const auto& [path, version] : saved) as_saved += indexed_text(db, path).find(version) != std::string::npos;
    if (as_saved == saved.size() || Clock::now() > settle) break;
    std::this_thread::sleep_for(500ms);
  }
  // Searches once nothing is left to index.
  const double settled_unix_ms = unix_ms_now();
  std::this_thread::sleep_for(10s);

  test_support::write_file(stop_file, "");
  int status = 0;
  waitpid(agent, &status, 0);
  waitpid(searcher, &status, 0);
  kill(service, SIGTERM);
  waitpid(service, &status, 0);
  const std::string log = read_or_empty(out) + read_or_empty(err);
  // One agent's line: its calls from its report, or why there is none.
  auto report_agent = [](const char* what, const fs::path& report, const fs::path& errors) {
    const common::Json calls = common::Json::parse(read_or_empty(report), nullptr, false);
    if (!calls.is_object()) {
      std::printf("  agent, %s: no report (%s)\n", what, read_or_empty(errors).c_str());
      return;
    }
    std::vector<double> took;
    if (calls.contains("durations_ms"))
      for (const auto& d : calls["durations_ms"]) took.push_back(d.get<double>());
    std::sort(took.begin(), took.end());
    auto percentile = [&](double p) {
      return took.empty() ? 0.0 : took[std::min(took.size() - 1, static_cast<std::size_t>(p * took.size()))];
    };
    const int slowest = calls.value("slowest_ms", 0);
    std::printf("  agent, %s meanwhile: slowest %.2fx the 1 s allowed (%d ms), p50 %.0f ms, "
                "p99 %.0f ms; %d calls, %d failed%s%s\n",
                what, slowest / 1000.0, slowest, percentile(0.5), percentile(0.99), calls.value("calls", 0),
                calls.value("failed", 0), calls.value("failed", 0) > 0 ? ", first failure: " : "",
                calls.value("failed", 0) > 0 ? calls["failures"][0].get<std::string>().c_str() : "");
  };

  std::printf("busy_vault_bench: %d notes dropped into the vault at once, service pinned to %d core(s) (%s)\n", notes,
              cores, cpus.c_str());
  std::printf("  indexed in %.1f s (%.1f notes/s), %lld of %d recorded\n", indexing_s, notes / indexing_s,
              count_rows(db, all_notes), notes);
  report_agent("create_task every 50 ms", agent_out, agent_err);
  report_agent("search_memory every 50 ms", searcher_out, searcher_err);
  {
    const common::Json calls = common::Json::parse(read_or_empty(searcher_out), nullptr, false);
    if (calls.is_object()) {
      const Spread during = spread_between(calls, dropped_unix_ms, indexed_unix_ms);
      const Spread after = spread_between(calls, settled_unix_ms, 1e300);
      auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
      std::printf("  search_memory during the index / after it: median %.2fx, p90 %.2fx, slowest %.2fx; "
                  "during (%zu calls): median %.1f ms, p90 %.1f ms, slowest %.1f ms; after (%zu calls): median "
                  "%.1f ms, p90 %.1f ms, slowest %.1f ms\n",
                  ratio(during.median, after.median), ratio(during.p90, after.p90),
                  ratio(during.slowest, after.slowest), during.calls, during.median, during.p90, during.slowest,
                  after.calls, after.median, after.p90, after.slowest);
    }
  }
  {
    // The service's account of the same searches: the slowest tenth during
    // the index against the others then, and against those after it.
    std::vector<SearchSteps> all = search_steps_of(read_or_empty(scratch.path() / "vellumark_mcp_debug.log"));
    std::vector<SearchSteps> during, after;
    for (const SearchSteps& s : all) {
      if (s.at_ms >= dropped_unix_ms && s.at_ms < indexed_unix_ms) during.push_back(s);
      if (s.at_ms >= settled_unix_ms) after.push_back(s);
    }
    auto by_total = [](const SearchSteps& a, const SearchSteps& b) { return a.total < b.total; };
    std::sort(during.begin(), during.end(), by_total);
    std::sort(after.begin(), after.end(), by_total);
    if (!during.empty() && !after.empty()) {
      auto at = [](const std::vector<SearchSteps>& v, double p) {
        return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))].total;
      };
      std::printf("  in the service during / after: median %.2fx, p90 %.2fx, slowest %.2fx (%.2f / %.2f / %.2f ms "
                  "against %.2f / %.2f / %.2f ms)\n",
                  at(during, 0.5) / at(after, 0.5), at(during, 0.9) / at(after, 0.9),
                  during.back().total / after.back().total, at(during, 0.5), at(during, 0.9), during.back().total,
                  at(after, 0.5), at(after, 0.9), after.back().total);
      const auto tenth = during.size() - during.size() / 10;
      print_steps("slowest tenth during", {during.begin() + static_cast<std::ptrdiff_t>(tenth), during.end()});
      print_steps("the rest during", {during.begin(), during.begin() + static_cast<std::ptrdiff_t>(tenth)});
      print_steps("after", after);
    }
  }
  std::printf("  \"database is locked\" logged %zu times\n", occurrences(log, "database is locked"));
  // The first few in full: which write waited, and for whom.
  for (std::size_t at = log.find("database is locked"), shown = 0; at != std::string::npos && shown < 3;
       at = log.find("database is locked", at + 1), ++shown) {
    const std::size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    std::printf("    %s\n", log.substr(begin, log.find('\n', at) - begin).c_str());
  }
  if (const auto at = log.find("Writes this run: "); at != std::string::npos)
    std::printf("  service: %s\n", log.substr(at, log.find('\n', at) - at).c_str());
  std::printf("  saves during indexing indexed as saved: %zu of %zu\n", as_saved, saved.size());
  std::printf("  service ended with status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
