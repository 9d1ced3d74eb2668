// The peak memory of the real service (`--service`, fallback embedder) that
// is handed ten 8 MB text files at once in its running vault and then asked
// one search for a word no file holds, against its floor: the same run with
// ten 8 MB files of ordinary words (a vocabulary of 20,000). Files without a single space are the
// hard case: each piece of their text is one long term of the full-text
// index and of the vocabulary. The figure is the process's high-water mark
// of resident memory (VmHWM), read once the ten files are stored and again
// after the search; the bound is 300 MB.
// Usage: big_files_memory_bench [files (10)] [MB per file (8)]
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/agent_scopes.hpp"
#include "db/agent_tokens.hpp"
#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "service_process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::service::count_rows;
using bench::service::read_or_empty;
using bench::service::spawn;
using bench::service::wait_for_text;

// kB of resident memory at its highest so far, or -1.
long peak_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

std::string without_spaces(std::size_t bytes, unsigned seed) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937 random(seed);
  std::string text(bytes, 'a');
  for (char& c : text) c = kAlphabet[random() % (sizeof kAlphabet - 1)];
  return text;
}

// Words of a vocabulary of 20,000, as a person's notes use them.
std::string ordinary_words(std::size_t bytes, unsigned seed) {
  std::mt19937 random(seed), words(7);
  std::vector<std::string> vocabulary(20'000);
  for (auto& word : vocabulary)
    for (int k = 0, length = 3 + static_cast<int>(words() % 7); k < length; ++k)
      word += static_cast<char>('a' + words() % 26);
  std::string text;
  text.reserve(bytes + 16);
  while (text.size() < bytes) {
    text += vocabulary[random() % vocabulary.size()];
    text += random() % 12 == 0 ? ".\n" : " ";
  }
  return text;
}

struct Peaks {
  double indexed_mb = -1, searched_mb = -1;
  long long files = 0;
};

Peaks run(int files, std::size_t bytes, const std::function<std::string(std::size_t, unsigned)>& text) {
  const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  bench::service::ServiceScratch scratch;
  test_support::ScopedEnv key_env(db::crypto::kKeyFileEnv, scratch.key);
  Peaks peaks;
  if (!db::initialize_schema(scratch.db).ok() || !db::update_agent_scope(scratch.db, "bench-agent", true, true, true).ok())
    return peaks;
  auto token = db::create_agent_token(scratch.db, "bench-agent", std::nullopt);
  if (!token.ok()) return peaks;
  // Written beside the vault, then moved in at once.
  const fs::path staging = scratch.dir.path() / "staging";
  fs::create_directories(staging);
  for (int f = 0; f < files; ++f)
    test_support::write_file(staging / ("big-" + std::to_string(f) + ".txt"), text(bytes, 1000u + static_cast<unsigned>(f)));

  const std::uint16_t port = bench::service::free_port();
  const std::map<std::string, std::string> env = {{"TMPDIR", scratch.dir.str()},
                                                  {"VELLUMARK_CONFIG_DIR", scratch.dir.str("config")},
                                                  {"VELLUMARK_DB_KEY_FILE", scratch.key},
                                                  {"VELLUMARK_DB_PATH", scratch.db},
                                                  {"VELLUMARK_WATCH_PATH", scratch.vault},
                                                  {"VELLUMARK_MCP_PORT", std::to_string(port)},
                                                  {"XDG_DATA_HOME", scratch.dir.str("data")}};
  const fs::path out = scratch.dir.path() / "service.out", err = scratch.dir.path() / "service.err";
  const pid_t service = spawn({(build / "rodazavur-adure").string(), "--service"}, env, out, err);
  if (service < 0 || !wait_for_text(out, "MCP server started successfully", 60s)) {
    std::fprintf(stderr, "the service did not start:\n%s%s", read_or_empty(out).c_str(), read_or_empty(err).c_str());
    if (service > 0) kill(service, SIGKILL);
    return peaks;
  }
  wait_for_text(out, "Vault rescan completed", 60s);
  for (int f = 0; f < files; ++f) {
    const std::string name = "big-" + std::to_string(f) + ".txt";
    fs::rename(staging / name, fs::path(scratch.vault) / name);
  }
  const std::string stored = "SELECT COUNT(*) FROM file_cache WHERE file_path LIKE '" + scratch.vault + "/big-%'";
  const auto deadline = std::chrono::steady_clock::now() + 600s;
  while (count_rows(scratch.db, stored) < files && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  peaks.files = count_rows(scratch.db, stored);
  peaks.indexed_mb = static_cast<double>(peak_kb(service)) / 1024.0;

  const fs::path steps = scratch.dir.path() / "steps.json";
  test_support::write_file(steps, "[{\"token\": \"" + *token +
                                      "\", \"name\": \"search_memory\", \"arguments\": {\"query\": \"qzxvnowhere\", "
                                      "\"limit\": 5}}]");
  const fs::path client = fs::path(RA_SOURCE_DIR) / "tests" / "mcp_client" / "call_tools.mjs";
  const fs::path client_out = scratch.dir.path() / "client.out", client_err = scratch.dir.path() / "client.err";
  const pid_t searcher =
      spawn({"node", client.string(), "http://127.0.0.1:" + std::to_string(port) + "/mcp", steps.string()}, {},
            client_out, client_err);
  int status = 0;
  if (searcher > 0) waitpid(searcher, &status, 0);
  if (searcher < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "the search failed: %s\n", read_or_empty(client_err).c_str());
  else
    peaks.searched_mb = static_cast<double>(peak_kb(service)) / 1024.0;
  kill(service, SIGTERM);
  waitpid(service, &status, 0);
  return peaks;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::size_t mb = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 8;
  const Peaks floor = run(files, mb << 20, ordinary_words);
  const Peaks ours = run(files, mb << 20, without_spaces);
  std::printf("big_files_memory_bench: %d files of %zu MB copied into the running vault, then one search\n", files, mb);
  std::printf("  peak memory, files without spaces, stored:    ratio %5.2f   ours %7.1f MB   ordinary words %7.1f MB"
              "   (%lld and %lld of %d stored)\n",
              ours.indexed_mb / floor.indexed_mb, ours.indexed_mb, floor.indexed_mb, ours.files, floor.files, files);
  std::printf("  peak memory, then a search for an absent word: ratio %5.2f   ours %7.1f MB   ordinary words %7.1f MB"
              "   (bound 300 MB)\n",
              ours.searched_mb / floor.searched_mb, ours.searched_mb, floor.searched_mb);
  return ours.files == files && floor.files == files && ours.searched_mb > 0 ? 0 : 1;
}
