// The agent's tool call: `tools/call search_memory` over HTTP on loopback
// against the real connector, next to the official TypeScript SDK's
// stateless Streamable HTTP server answering a trivial tool, driven by the
// same client; then the same search called in process.
//
// The index is a real encrypted database of 10,000 chunks (random words,
// random unit vectors; the query embedder maps each query text to a fixed
// vector, so no model is loaded). An agent with the "communication" tier and
// a bearer token calls search_memory; 1 client, then 8 clients, each on its
// own keep-alive connection, POST JSON-RPC to "/mcp" back to back. Every
// call goes the whole way: gate, dispatcher, identity and scope checks, the
// handler, the reply steps and the HTTP body. The floor is a child process
// running bench/mcp_bench_sdk_server.mjs with the SDK of tests/mcp_client,
// which builds a server and transport per request and answers "ping_tool"
// with a fixed text. Figures: requests per second, median and 99th-percentile
// latency per call and failed calls, ours and the floor's, and the ratios the
// target is stated in (our median over the floor's, our 8-client throughput
// over the floor's). Our JSON-RPC "ping" at 1 client, through the same gate,
// dispatcher and reply steps, shows what a request costs whatever it asks.
// Then the search alone (db::hybrid_search_with_filters), the position
// lookup of one page of hits (db::chunk_positions), the handler alone and
// the dispatcher (the whole tools/call without HTTP: identity and scope,
// the handler, the reply's fix-ups, lines and JSON text), in process on one
// thread, with their median and 99th percentile (the handler and the
// dispatcher each in a loop of their own, after the others). Then the
// SDK's own client (bench/mcp_bench_sdk_client.mjs, as an agent uses it)
// calling search_memory on ours and the trivial tool on the SDK's server,
// one call at a time, ratio first.
//
// Usage: mcp_bench [chunks] [clients] [seconds per run]   (default: 10000 8 10)
//        mcp_bench --service [notes] [seconds per run] [runs] [service cores] [first core]
//                                                          (default: 1000 5 3 4 0; see run_against_service)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.hpp"
#include "common/json.hpp"
#include "db/agent_scopes.hpp"
#include "db/agent_tokens.hpp"
#include "db/chunk_positions.hpp"
#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "db/search.hpp"
#include "db/search_embedder.hpp"
#include "mcp_server/dispatcher.hpp"
#include "mcp_server/routes.hpp"
#include "mcp_server/server_thread.hpp"
#include "mcp_server/state.hpp"
#include "mcp_tools/search_tools.hpp"
#include "mcp_tools/tool_groups.hpp"
#include "common/text.hpp"
#include "ingestion/embeddings/embeddings.hpp"
#include "ingestion/pipeline.hpp"
#include "bench_index.hpp"
#include "service_process.hpp"
#include "test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using common::Json;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using bench::fail;
using bench::percentile;

constexpr const char* kAgent = "bench-agent";

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Two-word queries: a common word and a rarer one.
std::vector<std::string> make_queries(const std::vector<std::string>& words) {
  std::mt19937 rng(7);
  std::vector<std::string> queries;
  std::uniform_int_distribution<std::size_t> common_word(20, 400), rare_word(400, words.size() - 1);
  for (int q = 0; q < 64; ++q) queries.push_back(words[common_word(rng)] + " " + words[rare_word(rng)]);
  return queries;
}

std::string ping_body(std::size_t id) {
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["method"] = "ping";
  return msg.dump();
}

std::string call_body(const std::string& tool, const Json& arguments, std::size_t id) {
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["method"] = "tools/call";
  msg["params"] = Json{{"name", tool}, {"arguments", arguments}};
  return msg.dump();
}

// What one client sends: the body of call n and the bearer token (empty: none).
struct Target {
  unsigned short port = 0;
  std::string token;
  std::function<std::string(std::size_t n)> body;
};

struct ClientResult {
  std::vector<double> latencies_ms;
  std::size_t failures = 0;
};

// One agent's keep-alive connection to /mcp, one call at a time.
class AgentConnection {
 public:
  AgentConnection(unsigned short port, std::string token) : port_(port), token_(std::move(token)), socket_(ioc_) {
    // Room for a whole reply: a flat buffer's reads are sized by its capacity,
    // and one left at its first 512 bytes reads a 25 KB reply in 50 calls.
    buffer_.reserve(64 * 1024);
    if (!connect()) fail("client cannot connect");
  }

  // The call's latency in milliseconds; none when it failed.
  std::optional<double> call(const std::string& body) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/mcp", 11};
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(bhttp::field::content_type, "application/json");
    req.set(bhttp::field::accept, "application/json, text/event-stream");
    if (!token_.empty()) req.set(bhttp::field::authorization, "Bearer " + token_);
    req.set(bhttp::field::user_agent, kAgent);  // the same name as the token's agent: no identity drift
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    const auto start = Clock::now();
    boost::system::error_code ec;
    bhttp::write(socket_, req, ec);
    bhttp::response<bhttp::string_body> res;
    if (!ec) bhttp::read(socket_, buffer_, res, ec);
    const auto end = Clock::now();
    bool ok = !ec && res.result_int() == 200;
    if (ok) {
      Json reply = Json::parse(res.body(), nullptr, false);
      ok = reply.is_object() && reply.contains("result") && reply["result"].is_object() &&
           !reply["result"].contains("isError");
    }
    if (ec || !res.keep_alive()) {
      buffer_.clear();
      if (!connect()) fail("client cannot reconnect");
    }
    if (!ok) return std::nullopt;
    return ms_between(start, end);
  }

 private:
  bool connect() {
    boost::system::error_code ec;
    socket_.close(ec);
    socket_ = tcp::socket(ioc_);
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    return !ec;
  }

  unsigned short port_;
  std::string token_;
  asio::io_context ioc_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// One agent on one keep-alive connection, calling until the deadline (or
// `max_calls` calls).
ClientResult run_client(const Target& target, std::size_t seed, Clock::time_point deadline,
                        std::size_t max_calls = SIZE_MAX) {
  ClientResult out;
  AgentConnection connection(target.port, target.token);
  for (std::size_t n = seed; Clock::now() < deadline && n - seed < max_calls; ++n) {
    if (auto ms = connection.call(target.body(n))) out.latencies_ms.push_back(*ms);
    else ++out.failures;
  }
  return out;
}

struct RunFigures {
  std::size_t calls = 0, failures = 0;
  double wall_s = 0, median_ms = 0, p99_ms = 0;
  double per_second() const { return static_cast<double>(calls) / wall_s; }
};

// `clients` clients on their own connections for `seconds`, after a short warm-up.
RunFigures run_clients(const Target& target, int clients, int seconds) {
  run_client(target, 0, Clock::now() + std::chrono::milliseconds(500));
  std::vector<ClientResult> results(static_cast<std::size_t>(clients));
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      results[static_cast<std::size_t>(c)] = run_client(target, static_cast<std::size_t>(c) * 7, deadline);
    });
  for (auto& t : threads) t.join();
  RunFigures out;
  out.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& r : results) {
    all.insert(all.end(), r.latencies_ms.begin(), r.latencies_ms.end());
    out.failures += r.failures;
  }
  out.calls = all.size();
  out.median_ms = percentile(all, 0.5);
  out.p99_ms = percentile(all, 0.99);
  return out;
}

// The SDK's stateless server in a child process; stopped (its standard input
// closed, then killed) when this goes.
class SdkFloorServer {
 public:
  SdkFloorServer() {
    const std::string script = std::string(RA_SOURCE_DIR) + "/bench/mcp_bench_sdk_server.mjs";
    const std::string modules = std::string(RA_SOURCE_DIR) + "/tests/mcp_client/node_modules";
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) fail("pipe");
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("node", "node", script.c_str(), modules.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) fail("the SDK floor server did not start (is node installed, and tests/mcp_client set up?)");
    port_ = static_cast<unsigned short>(std::stoi(line));
  }
  ~SdkFloorServer() {
    ::close(stdin_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  SdkFloorServer(const SdkFloorServer&) = delete;
  SdkFloorServer& operator=(const SdkFloorServer&) = delete;
  unsigned short port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  unsigned short port_ = 0;
};

// The 1-minute load average: figures taken on a machine busy with other work
// show waiting for a core, not the server.
double load_average() {
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

// The SDK's own client calling `tool` on 127.0.0.1:`port` back to back for
// `seconds`, with `calls` in turn, in a node process of its own.
RunFigures run_sdk_client(unsigned short port, const std::string& token, const std::string& tool, const Json& calls,
                          int seconds, const test_support::TempDir& tmp) {
  const std::string args_file = tmp.str("sdk-client-" + tool + ".json");
  test_support::write_file(args_file, calls.dump());
  const std::string cmd = "node --no-warnings '" + std::string(RA_SOURCE_DIR) + "/bench/mcp_bench_sdk_client.mjs' '" +
                          std::string(RA_SOURCE_DIR) + "/tests/mcp_client/node_modules' 'http://127.0.0.1:" +
                          std::to_string(port) + "/mcp' '" + (token.empty() ? "-" : token) + "' '" + tool + "' '" +
                          args_file + "' " + std::to_string(seconds);
  FILE* child = popen(cmd.c_str(), "r");
  if (!child) fail("cannot start the SDK client");
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, child)) > 0;) out.append(buf, n);
  if (pclose(child) != 0) fail("the SDK client failed (is node installed, and tests/mcp_client set up?)");
  Json reply = Json::parse(out, nullptr, false);
  if (!reply.is_object() || !reply["latencies"].is_array() || reply["latencies"].empty())
    fail("the SDK client printed no figures: " + out);
  std::vector<double> all;
  for (const Json& ms : reply["latencies"]) all.push_back(ms.get<double>());
  RunFigures f;
  f.calls = all.size();
  f.failures = reply["failures"].get<std::size_t>();
  f.wall_s = seconds;
  f.median_ms = percentile(all, 0.5);
  f.p99_ms = percentile(all, 0.99);
  return f;
}

void print_run(const char* who, int clients, const RunFigures& f) {
  std::printf("  %-28s %d client%s: %7.1f requests/s, median %6.2f ms, p99 %6.2f ms, calls %zu (failed %zu)\n", who,
              clients, clients == 1 ? " " : "s", f.per_second(), f.median_ms, f.p99_ms, f.calls, f.failures);
}

// ---- against the real service ----

// A note of about `words` words drawn from the vocabulary (frequent words
// more often), in paragraphs of 60, with `marker` in its first line.
std::string service_note(std::mt19937& rng, const std::vector<std::string>& vocabulary, int words,
                         const std::string& marker) {
  std::vector<double> weights;
  for (std::size_t k = 0; k < vocabulary.size(); ++k) weights.push_back(1.0 / static_cast<double>(k + 10));
  std::discrete_distribution<std::size_t> word(weights.begin(), weights.end());
  std::string text = "# Note " + marker + "\n\n";
  for (int w = 0; w < words; ++w) text += vocabulary[word(rng)] + (w % 60 == 59 ? ".\n\n" : " ");
  return text;
}

// mcp_bench --service [notes] [seconds per run] [runs] [service cores] [first core]
// The program itself in `--service` mode, started on a vault of `notes`
// notes of about 1,500 words (fallback embedder: its model files are
// placeholders) and pinned to its cores; this process, the SDK's client and
// its server on the two cores after them. Once the vault is indexed:
//   - `runs` times in turn, the SDK's client calling search_memory on the
//     service, then the trivial tool on the SDK's server, for `seconds`
//     each: our median over the floor's, every run;
//   - 15 edits: a note saved again with other words, waited for until its
//     new text is in the index (counted), then one search_memory on a
//     keep-alive connection and two more with nothing between: the first
//     call's median over the steady calls'.
int run_against_service(int argc, char** argv) {
  namespace svc = bench::service;
  namespace fs = std::filesystem;
  const int notes = argc > 2 ? std::stoi(argv[2]) : 1000;
  const int seconds = argc > 3 ? std::stoi(argv[3]) : 5;
  const int runs = argc > 4 ? std::stoi(argv[4]) : 3;
  const int cores = argc > 5 ? std::stoi(argv[5]) : 4;
  const int first_core = argc > 6 ? std::stoi(argv[6]) : 0;
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "rodazavur-adure";
  svc::pin_self(first_core + cores, 2);

  bench::service::ServiceScratch run;
  test_support::TempDir& scratch = run.dir;
  const std::string& vault = run.vault;
  const std::string& db = run.db;
  const std::string& key = run.key;
  test_support::ScopedEnv key_env(db::crypto::kKeyFileEnv, key);
  if (!db::initialize_schema(db) || !db::update_agent_scope(db, kAgent, false, true, false)) fail("schema or grant");
  auto token = db::create_agent_token(db, kAgent, std::nullopt);
  if (!token) fail("token");

  std::mt19937 rng(42);
  const std::vector<std::string> vocabulary = bench::vocabulary(rng, 5000);
  for (int i = 0; i < notes; ++i)
    test_support::write_file(fs::path(vault) / ("note-" + std::to_string(i) + ".md"),
                             service_note(rng, vocabulary, 1500, std::to_string(i)));

  const std::uint16_t port = svc::free_port();
  const std::map<std::string, std::string> env = {{"TMPDIR", scratch.str()},
                                                  {"VELLUMARK_CONFIG_DIR", scratch.str("config")},
                                                  {"VELLUMARK_DB_KEY_FILE", key},
                                                  {"VELLUMARK_DB_PATH", db},
                                                  {"VELLUMARK_WATCH_PATH", vault},
                                                  {"VELLUMARK_MCP_PORT", std::to_string(port)},
                                                  {"XDG_DATA_HOME", scratch.str("data")}};
  const fs::path out = scratch.path() / "service.out", err = scratch.path() / "service.err";
  std::printf("mcp_bench --service: indexing %d notes in the service on cores %s...\n", notes,
              svc::core_list(first_core, cores).c_str());
  std::fflush(stdout);
  const pid_t service = svc::spawn({"taskset", "-c", svc::core_list(first_core, cores), program.string(), "--service"},
                                   env, out, err);
  auto stop_service = [&] {
    kill(service, SIGTERM);
    int status = 0;
    waitpid(service, &status, 0);
  };
  if (service < 0 || !svc::wait_for_text(out, "MCP server started successfully", std::chrono::seconds(60))) {
    std::fprintf(stderr, "the service did not start:\n%s%s", svc::read_or_empty(out).c_str(),
                 svc::read_or_empty(err).c_str());
    if (service > 0) stop_service();
    return 1;
  }
  const std::string all_notes = "SELECT COUNT(DISTINCT source_file) FROM embeddings WHERE source_file LIKE '" + vault +
                                "/note-%'";
  const auto indexing_deadline = Clock::now() + std::chrono::seconds(1800);
  while (svc::count_rows(db, all_notes) < notes && Clock::now() < indexing_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  svc::wait_for_text(out, "Vault rescan completed", std::chrono::seconds(120));
  const long long chunks = svc::count_rows(db, "SELECT COUNT(*) FROM embeddings");

  // Two-word queries: a common word and a rarer one, as in process.
  const std::vector<std::string> queries = make_queries(vocabulary);
  Json search_calls = Json::array();
  for (const std::string& q : queries) search_calls.push_back(Json{{"query", q}, {"limit", 10}});

  const double load_before = load_average();
  std::vector<RunFigures> ours_runs, floor_runs;
  {
    SdkFloorServer sdk;
    for (int r = 0; r < runs; ++r) {
      ours_runs.push_back(run_sdk_client(port, *token, "search_memory", search_calls, seconds, scratch));
      floor_runs.push_back(run_sdk_client(sdk.port(), "", "ping_tool", Json::array({Json::object()}), seconds, scratch));
    }
  }

  // Edits, each waited for in the index, then three calls on one connection.
  std::vector<double> after_edit_ms, steady_ms;
  int reindexed = 0;
  constexpr int kEdits = 15;
  {
    AgentConnection agent(port, *token);
    std::size_t n = 0;
    auto body = [&] {
      ++n;
      return call_body("search_memory", Json{{"query", queries[n % queries.size()]}, {"limit", 10}}, n);
    };
    for (int warm = 0; warm < 20; ++warm) agent.call(body());
    for (int edit = 0; edit < kEdits; ++edit) {
      const std::string marker = "editmark" + std::to_string(edit);
      const std::string path = vault + "/note-" + std::to_string((edit * 61) % notes) + ".md";
      test_support::write_file(path, service_note(rng, vocabulary, 300, marker));
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      bool seen = false;
      while (!(seen = svc::indexed_text(db, path).find(marker) != std::string::npos) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!seen) continue;
      ++reindexed;
      // The writer's last statements of the file are done by now.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto first = agent.call(body());
      auto second = agent.call(body());
      auto third = agent.call(body());
      if (!first || !second || !third) fail("a call after an edit failed");
      after_edit_ms.push_back(*first);
      steady_ms.push_back(*second);
      steady_ms.push_back(*third);
    }
  }
  const double load_after = load_average();
  stop_service();

  std::printf("the real service (--service) on cores %s: %d notes, %lld chunks; SDK client on cores %s; "
              "%d s per run; load average %.1f before, %.1f after (%u cores)\n",
              svc::core_list(first_core, cores).c_str(), notes, chunks, svc::core_list(first_core + cores, 2).c_str(),
              seconds, load_before, load_after, std::thread::hardware_concurrency());
  double worst = 0;
  for (int r = 0; r < runs; ++r) {
    const double ratio = ours_runs[r].median_ms / std::max(floor_runs[r].median_ms, 1e-9);
    worst = std::max(worst, ratio);
    std::printf("  run %d: ratio %.2fx: search_memory through the SDK client median %.2f ms (p99 %.2f, %zu calls, "
                "%zu failed) against the SDK server's trivial tool %.2f ms (p99 %.2f, %zu calls, %zu failed)\n",
                r + 1, ratio, ours_runs[r].median_ms, ours_runs[r].p99_ms, ours_runs[r].calls, ours_runs[r].failures,
                floor_runs[r].median_ms, floor_runs[r].p99_ms, floor_runs[r].calls, floor_runs[r].failures);
  }
  std::printf("  ratio: search_memory median at most %.2fx the SDK's trivial tool's over %d runs (target <= 2 "
              "in every run)\n",
              worst, runs);
  if (!after_edit_ms.empty())
    std::printf("  ratio: the first search_memory after an edit %.2fx a steady one (target <= 2): median %.2f ms "
                "(p90 %.2f) against %.2f ms; %d of %d edits re-indexed, each a note of 300 words saved again\n",
                percentile(after_edit_ms, 0.5) / std::max(percentile(steady_ms, 0.5), 1e-9),
                percentile(after_edit_ms, 0.5), percentile(after_edit_ms, 0.9), percentile(steady_ms, 0.5), reindexed,
                kEdits);
  else
    std::printf("  no edit was re-indexed within 30 s (0 of %d)\n", kEdits);
  std::size_t failures = 0;
  for (int r = 0; r < runs; ++r) failures += ours_runs[r].failures + floor_runs[r].failures;
  return failures == 0 && reindexed == kEdits ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--service") return run_against_service(argc, argv);
  const std::size_t chunks = argc > 1 ? std::stoul(argv[1]) : 10000;
  const int clients = argc > 2 ? std::stoi(argv[2]) : 8;
  const int seconds = argc > 3 ? std::stoi(argv[3]) : 10;

  test_support::TempVault vault;
  test_support::TempDir tmp;
  test_support::ScopedEnv tmpdir("TMPDIR", tmp.str());  // the connector's debug log
  const std::string db_path = vault.db_path();
  std::printf("mcp_bench: building an index of %zu chunks...\n", chunks);
  std::fflush(stdout);
  std::vector<std::string> queries;
  std::string token;
  {
    test_support::CaptureStdout quiet;  // the console lines of every call
    queries = make_queries(bench::build_chunk_index(db_path, chunks).words);
    if (!db::update_agent_scope(db_path, kAgent, false, true, false)) fail("grant");
    auto created = db::create_agent_token(db_path, kAgent, std::nullopt);
    if (!created) fail("token");
    token = created.value();
  }
  // Each query text embeds to its own fixed unit vector.
  db::set_query_embedder([](std::string_view text) {
    std::mt19937 rng(static_cast<std::uint32_t>(std::hash<std::string_view>{}(text)));
    return bench::random_unit(rng);
  });

  auto state = mcp_server::McpState::create(db_path, vault.dir().str(), common::AppHandle());
  mcp_tools::install_tool_table();
  mcp_server::install_message_dispatcher();
  auto [sender, receiver] = mcp_server::shutdown_channel();
  auto bound = std::make_shared<std::promise<unsigned short>>();
  auto thread = mcp_server::spawn_server("127.0.0.1:0",
                                         std::make_shared<const mcp_server::http::Router>(
                                             mcp_server::build_connector_router(state)),
                                         std::move(receiver), [bound](const tcp::endpoint& ep) { bound->set_value(ep.port()); });
  if (!thread) fail(thread.error());
  mcp_server::ServerControl server(std::move(thread).value(), std::move(sender));
  const unsigned short port = bound->get_future().get();

  Target ours{port, token, [&](std::size_t n) {
                 return call_body("search_memory", Json{{"query", queries[n % queries.size()]}, {"limit", 10}}, n);
               }};
  Target ours_ping{port, token, [](std::size_t n) { return ping_body(n); }};
  RunFigures ours_one, ours_many, floor_one, floor_many, ping_one, sdk_ours, sdk_floor;
  Json search_calls = Json::array();
  for (const std::string& q : queries) search_calls.push_back(Json{{"query", q}, {"limit", 10}});
  const double load_before = load_average();
  {
    test_support::CaptureStdout quiet;  // the console lines of every call
    ours_one = run_clients(ours, 1, seconds);
    ours_many = run_clients(ours, clients, seconds);
    ping_one = run_clients(ours_ping, 1, seconds);
    sdk_ours = run_sdk_client(port, token, "search_memory", search_calls, seconds, tmp);
  }
  {
    SdkFloorServer sdk;
    Target floor{sdk.port(), "", [](std::size_t n) { return call_body("ping_tool", Json::object(), n); }};
    floor_one = run_clients(floor, 1, seconds);
    floor_many = run_clients(floor, clients, seconds);
    sdk_floor = run_sdk_client(sdk.port(), "", "ping_tool", Json::array({Json::object()}), seconds, tmp);
  }
  const double load_after = load_average();

  // The first call after an edit: a note of the vault saved again with
  // other words and indexed by the pipeline (its chunks replaced in one
  // transaction, as the service's writer stores a file), then one call.
  std::vector<double> after_edit_ms, steady_ms;
  {
    test_support::CaptureStdout quiet;
    const std::string note = vault.dir().str("edited-note.md");
    const ingestion::ChunkEmbedder embed = [](std::string_view text) {
      return embeddings::fallback_embedding(common::trim(text), "bench");
    };
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> word(0, queries.size() - 1);
    for (int edit = 0; edit < 15; ++edit) {
      std::string text = "# Edited note\n\n";
      for (int w = 0; w < 300; ++w) text += queries[word(rng)] + (w % 12 == 11 ? ".\n\n" : " ");
      test_support::write_file(note, text);
      if (!ingestion::process_document_inner(note, db_path, nullptr, embed)) fail("edit not indexed");
      // The call right after the edit, then two more with nothing between.
      ClientResult r = run_client(ours, static_cast<std::size_t>(edit) * 3, Clock::now() + std::chrono::seconds(30), 3);
      if (r.latencies_ms.size() != 3) fail("a call after an edit failed");
      after_edit_ms.push_back(r.latencies_ms[0]);
      steady_ms.push_back(r.latencies_ms[1]);
      steady_ms.push_back(r.latencies_ms[2]);
    }
  }

  // The same search in process, one call at a time.
  std::vector<double> search_ms, positions_ms, handler_ms, dispatcher_ms;
  {
    test_support::CaptureStdout quiet;  // the console lines of every call
    db::SearchFilters filters;
    for (int n = 0; n < 200; ++n) {
      const std::string& q = queries[static_cast<std::size_t>(n) % queries.size()];
      auto t0 = Clock::now();
      auto hits = db::hybrid_search_with_filters(db_path, q, filters);
      search_ms.push_back(ms_between(t0, Clock::now()));
      if (!hits) fail(hits.error().to_string_unredacted());
      // The handler locates the chunks of its page (10 hits) in their files.
      if (hits->size() > 10) hits->resize(10);
      auto t1 = Clock::now();
      db::chunk_positions(db_path, *hits);
      positions_ms.push_back(ms_between(t1, Clock::now()));
    }
    // The handler in a loop of its own: right after the same search it
    // would find that query's rows hot in the caches, as a call never does.
    for (int n = 0; n < 200; ++n) {
      const std::string& q = queries[static_cast<std::size_t>(n) % queries.size()];
      auto t2 = Clock::now();
      mcp_tools::tool_search_memory(state, kAgent, "127.0.0.1", Json{{"query", q}, {"limit", 10}}, Json(n));
      handler_ms.push_back(ms_between(t2, Clock::now()));
    }
    bhttp::fields headers;
    headers.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    headers.set(bhttp::field::authorization, "Bearer " + token);
    headers.set(bhttp::field::user_agent, kAgent);
    const tcp::endpoint client(asio::ip::make_address("127.0.0.1"), 50000);
    for (std::size_t n = 0; n < 200; ++n) {
      const std::string body = call_body("search_memory", Json{{"query", queries[n % queries.size()]}, {"limit", 10}}, n);
      auto t3 = Clock::now();
      auto res = mcp_server::mcp_message_handler(state, headers, client, mcp_server::MessageParams{}, body);
      dispatcher_ms.push_back(ms_between(t3, Clock::now()));
      if (res.result_int() != 200) fail("dispatcher call failed");
    }
  }
  server.stop_and_join();

  std::printf("tools/call over HTTP on loopback, %zu chunks, %d s per run, load average %.1f before, %.1f after "
              "(%u cores)\n",
              chunks, seconds, load_before, load_after, std::thread::hardware_concurrency());
  print_run("search_memory (ours)", 1, ours_one);
  print_run("ping_tool (SDK stateless)", 1, floor_one);
  print_run("search_memory (ours)", clients, ours_many);
  print_run("ping_tool (SDK stateless)", clients, floor_many);
  print_run("ping (ours)", 1, ping_one);
  std::printf("  through the SDK's own client (it checks each result against the tool's output schema):\n"
              "  ratio: search_memory median %.2fx the SDK server's trivial tool's (target <= 2)\n",
              sdk_ours.median_ms / std::max(sdk_floor.median_ms, 1e-9));
  print_run("search_memory (ours), SDK", 1, sdk_ours);
  print_run("ping_tool (SDK), SDK client", 1, sdk_floor);
  std::printf("  ratio: median at 1 client %.2fx the floor's (target <= 2), at %d clients %.2fx; "
              "throughput at %d clients %.2fx the floor's (target >= 0.5)\n",
              ours_one.median_ms / std::max(floor_one.median_ms, 1e-9), clients,
              ours_many.median_ms / std::max(floor_many.median_ms, 1e-9), clients,
              ours_many.per_second() / std::max(floor_many.per_second(), 1e-9));
  std::printf("  ratio: the first search_memory after an edit %.2fx a steady one (target <= 2): median %.2f ms "
              "against %.2f ms (15 edits, each a note of 300 words re-indexed, the two calls after it steady)\n",
              percentile(after_edit_ms, 0.5) / std::max(percentile(steady_ms, 0.5), 1e-9),
              percentile(after_edit_ms, 0.5), percentile(steady_ms, 0.5));
  std::printf("in process, one thread, 200 calls\n");
  std::printf("  db::hybrid_search_with_filters   median %.2f ms, p99 %.2f ms\n", percentile(search_ms, 0.5),
              percentile(search_ms, 0.99));
  std::printf("  db::chunk_positions (10 hits)    median %.2f ms, p99 %.2f ms\n", percentile(positions_ms, 0.5),
              percentile(positions_ms, 0.99));
  std::printf("  tool_search_memory (handler)     median %.2f ms, p99 %.2f ms\n", percentile(handler_ms, 0.5),
              percentile(handler_ms, 0.99));
  std::printf("  mcp_message_handler (dispatcher) median %.2f ms, p99 %.2f ms\n", percentile(dispatcher_ms, 0.5),
              percentile(dispatcher_ms, 0.99));
  std::printf("  HTTP median at 1 client - dispatcher median: %.2f ms; ours ping median - floor median: %.2f ms\n",
              ours_one.median_ms - percentile(dispatcher_ms, 0.5), ping_one.median_ms - floor_one.median_ms);
  std::printf("  HTTP median at 1 client / in-process search median: %.2f\n",
              ours_one.median_ms / std::max(percentile(search_ms, 0.5), 1e-9));
  return ours_one.failures + ours_many.failures + floor_one.failures + floor_many.failures + ping_one.failures +
                     sdk_ours.failures + sdk_floor.failures ==
                 0
             ? 0
             : 1;
}
