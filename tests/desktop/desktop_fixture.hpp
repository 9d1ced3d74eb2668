// A vault with its own database (the watcher tests' environment: fallback
// embedder, private lock port), a private base folder, and a bridge whose
// start-up services are stand-ins that record their calls. The confirmation
// seam answers what the test sets and records each question.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../ingestion/watcher_test_util.hpp"
#include "bridge_test_support.hpp"
#include "db/schema.hpp"
#include "desktop/bridge.hpp"

namespace desktop_test {

class DesktopEnv {
 public:
  DesktopEnv() : base_("VELLUMARK_CONFIG_DIR", base_dir_.str()), bridge_(make_host()) {}

  const desktop::Bridge& bridge() const { return bridge_; }
  Outcome invoke(std::string_view name, const common::Json& args = common::Json::object()) {
    return call(bridge_, name, args, events.handle());
  }
  std::string rejected(std::string_view name, const common::Json& args = common::Json::object()) {
    return rejection(invoke(name, args));
  }
  common::SharedAppContext context() const { return bridge_.host().context; }

  // Returns a copy taken under the lock, so a test can compare it while a service may still be
  // recording.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->calls;
  }
  void answer_yes(bool yes) { state_->yes = yes; }
  // The watcher's start fails with this text from now on (empty: it starts).
  void fail_watcher_with(std::string text) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->watcher_error = std::move(text);
  }

  std::filesystem::path base_dir() const { return base_dir_.path(); }

  watcher_test::VaultEnv vault;
  watcher_test::EventLog events;

 private:
  // The mutex guards calls and watcher_error. The answer is atomic and is read without it.
  struct State {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::atomic<bool> yes{true};
    std::string watcher_error;
    void record(std::string call) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(std::move(call));
    }
  };

  desktop::Host make_host() {
    desktop::Host host = test_host({.db_path = vault.db, .watch_path = vault.vault_dir, .mcp_port = 3001});
    auto state = state_;
    host.services.bootstrap_database = [state](const std::string& db_path) -> desktop::TextResult {
      state->record("bootstrap_database " + db_path);
      auto made = db::initialize_schema(db_path);
      if (!made) return common::Err("Failed to initialize database: " + made.error().display());
      return {};
    };
    host.services.bootstrap_file_watcher = [state](const std::string& watch, const std::string& db,
                                                   common::AppHandle) -> desktop::TextResult {
      // Must come before the lock below: record takes the same mutex, which is not recursive, so
      // calling it under the lock would deadlock.
      state->record("watcher " + watch + " " + db);
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->watcher_error.empty()) return common::Err(state->watcher_error);
      return {};
    };
    host.services.persist_last_known_config = [state](const std::string& db, const std::string& watch,
                                                      std::uint16_t port) -> desktop::TextResult {
      state->record("persist " + db + " " + watch + " " + std::to_string(port));
      return {};
    };
    host.services.confirm_destructive_action = [state](const std::string& title, const std::string&) {
      // Only the title is kept, giving entries such as "confirm Clear Database"; the question's
      // longer text is dropped.
      state->record("confirm " + title);
      return state->yes.load();
    };
    return host;
  }

  // Members are built in declaration order. make_host reads vault and state_, and the base folder
  // must exist before its path goes into the environment, so bridge_ stays last.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  test_support::TempDir base_dir_;
  test_support::ScopedEnv base_;
  desktop::Bridge bridge_;
};

}  // namespace desktop_test
