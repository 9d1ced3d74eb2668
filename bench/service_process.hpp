// What a benchmark needs to drive the real program in `--service` mode: the
// child process in an environment of its own (its database, key file, vault,
// port and data folder in a scratch folder), its output files, a free
// loopback port, and reads of its database beside it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db/crypto.hpp"
#include "test_support.hpp"

extern char** environ;

namespace bench::service {

namespace fs = std::filesystem;

inline std::string read_or_empty(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? test_support::read_file(path) : std::string();
}

inline bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_or_empty(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A port free for the service and kept for it.
inline std::uint16_t free_port() { return test_support::unused_loopback_port(); }

// Starts `args` with this environment less every VELLUMARK_ variable, plus
// `env`; standard output and error go to the two files.
inline pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   const fs::path& out, const fs::path& err) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (!name.starts_with("VELLUMARK_") && !env.contains(name)) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_copy = args;
  for (auto& s : arg_copy) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The chunk texts of one file, in order, joined: what the index holds of it.
inline std::string indexed_text(const std::string& db, const std::string& path) {
  auto conn = db::crypto::open_encrypted(db);
  if (!conn.ok()) return {};
  auto stmt = conn->prepare("SELECT content FROM embeddings WHERE source_file = ? ORDER BY rowid");
  if (!stmt.ok() || !stmt->bind(1, path).ok()) return {};
  std::string text;
  while (stmt->step().value_or(false)) text += stmt->text(0).value_or("");
  return text;
}

inline long long count_rows(const std::string& db, const std::string& sql) {
  auto conn = db::crypto::open_encrypted(db);
  if (!conn.ok()) return -1;
  auto stmt = conn->prepare(sql);
  if (!stmt.ok()) return -1;
  return stmt->step().value_or(false) ? stmt->int64(0).value_or(-1) : -1;
}

// "first,first+1,...": the cores a child is pinned to.
inline std::string core_list(int first, int count) {
  std::string cpus;
  for (int c = 0; c < count; ++c) cpus += (c ? "," : "") + std::to_string(first + c);
  return cpus;
}

// Pins this process (and the children it starts from now on) to those cores.
inline void pin_self(int first, int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < count; ++c) CPU_SET(first + c, &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

// A scratch folder for one service run: an empty vault, where its database
// and key file go, and stand-in model files so that the service takes its
// fallback embedder instead of fetching the model.
struct ServiceScratch {
  test_support::TempDir dir;
  std::string vault = dir.str("vault");
  std::string db = dir.str("memory.db");
  std::string key = dir.str("db.key");
  ServiceScratch() {
    fs::create_directories(vault);
    for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
      test_support::write_file(dir.path() / "data" / "VellumarkVault" / "models" / "all-MiniLM-L6-v2" / name, "x");
  }
};

}  // namespace bench::service
