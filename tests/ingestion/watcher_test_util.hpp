// Shared parts of the watcher and ingestion-scheduling tests: a temporary
// vault with its own database, the fallback embedder (model files that do
// not load, so nothing is downloaded), a lock port that never collides with
// tests running side by side, an event recorder and a readable copy of
// standard output. Waits poll for an outcome with generous deadlines, never
// assuming a speed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/app_handle.hpp"
#include "common/json.hpp"
#include "db/chunk_store.hpp"
#include "db/crypto.hpp"
#include "db/schema.hpp"
#include "ingestion/watcher/ingest_file.hpp"
#include "ingestion/watcher/rescan.hpp"
#include "ingestion/watcher/watcher.hpp"
#include "test_support.hpp"

namespace watcher_test {

namespace fs = std::filesystem;

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Records every event the back end emits. The record outlives the object
// while a handle to it is still held by a thread of the back end.
class EventLog {
 public:
  common::AppHandle handle() {
    return common::AppHandle([state = state_](std::string_view name, const common::Json& payload) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->events.emplace_back(std::string(name), payload);
    });
  }
  std::vector<std::pair<std::string, common::Json>> all() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->events;
  }
  // The "ingestion-status" payloads of one path, in order.
  std::vector<common::Json> statuses(const std::string& path) const {
    std::vector<common::Json> out;
    for (const auto& [name, payload] : all())
      if (name == "ingestion-status" && payload.value("file_path", "") == path) out.push_back(payload);
    return out;
  }
  std::size_t count(const std::string& path, const std::string& status) const {
    std::size_t n = 0;
    for (const auto& e : statuses(path)) n += e.value("status", "") == status;
    return n;
  }
  std::size_t named(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& e : all()) n += e.first == name;
    return n;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::pair<std::string, common::Json>> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Sends standard output (or, with `fd` 2, standard error) to a file for the
// life of the object; its text can be read at any time.
class StdoutFile {
 public:
  explicit StdoutFile(fs::path file, int fd = 1) : path_(std::move(file)), fd_(fd) {
    flush();
    saved_ = ::dup(fd_);
    const int opened = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    ::dup2(opened, fd_);
    ::close(opened);
  }
  // A failing test shows what was written meanwhile (its failure messages
  // included) on standard error.
  ~StdoutFile() {
    flush();
    ::dup2(saved_, fd_);
    ::close(saved_);
    if (::testing::Test::HasFailure())
      std::fprintf(stderr, "--- standard %s ---\n%s", fd_ == 2 ? "error" : "output", text().c_str());
  }
  StdoutFile(const StdoutFile&) = delete;
  StdoutFile& operator=(const StdoutFile&) = delete;
  std::string text() const {
    flush();
    return test_support::read_file(path_);
  }
  bool has(const std::string& line) const { return text().find(line) != std::string::npos; }
  std::size_t occurrences(const std::string& needle) const {
    const std::string t = text();
    std::size_t n = 0;
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
    return n;
  }

 private:
  void flush() const { std::fflush(fd_ == 2 ? stderr : stdout); }
  fs::path path_;
  int fd_ = 1;
  int saved_ = -1;
};

inline std::string write_broken_model(const test_support::TempDir& data_home) {
  const fs::path dir = data_home.path() / "VellumarkVault" / "models" / "all-MiniLM-L6-v2";
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
    test_support::write_file(dir / name, "not a model");
  return data_home.str();
}

// A vault folder "vault" beside the database, the schema created.
class VaultEnv {
 public:
  VaultEnv()
      : xdg_("XDG_DATA_HOME", write_broken_model(data_home_)),
        base_("VELLUMARK_CONFIG_DIR", data_home_.str()) {
    fs::create_directories(vault_dir);
    EXPECT_TRUE(db::initialize_schema(db).ok());
  }
  ~VaultEnv() { settle(); }

  // Waits until no rescan runs and no path is debouncing or being
  // processed, so nothing outlives the test's folders.
  static void settle() {
    eventually([] {
      auto set = ingestion::processing_paths().lock();
      return ingestion::background_walks_running() == 0 && ingestion::pending_watch_path_count() == 0 && set &&
             (*set)->empty();
    });
  }

  std::string file(const std::string& relative, const std::string& content) const {
    const std::string path = vault_dir + "/" + relative;
    test_support::write_file(path, content);
    return path;
  }

  fs::path base_dir() const { return data_home_.path(); }

  bool indexed(const std::string& path) const {
    auto r = db::file_has_embeddings(db, path);
    return r.ok() && *r;
  }

  std::vector<std::string> chunks(const std::string& path) const {
    std::vector<std::string> out;
    auto conn = db::crypto::open_encrypted(db);
    if (!conn) return out;
    auto stmt = conn->prepare("SELECT content FROM embeddings WHERE source_file = ? ORDER BY rowid");
    if (!stmt || !stmt->bind(1, path).ok()) return out;
    while (stmt->step().value_or(false)) out.push_back(stmt->text(0).value_or(""));
    return out;
  }

 private:
  test_support::TempVault vault_;
  test_support::TempDir data_home_;
  test_support::ScopedEnv xdg_;
  // The base folder too: the watcher's lock is per base folder.
  test_support::ScopedEnv base_;

 public:
  const std::string db = vault_.db_path();
  const std::string vault_dir = vault_.dir().str("vault");
  const fs::path scratch = vault_.dir().path();
};

}  // namespace watcher_test
