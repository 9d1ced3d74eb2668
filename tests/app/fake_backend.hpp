// A recording stand-in for the subsystems the start-up drives: every hook
// call is appended to one event list, and tests wait for the calls made on
// other threads. The state is shared, so hooks copied into detached threads
// stay valid after a test ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/backend_hooks.hpp"

namespace app_test {

class FakeBackend {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
  };

  FakeBackend() : state_(std::make_shared<State>()) {}

  void record(const std::string& event) const { record_in(*state_, event); }

  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->events;
  }

  // Waits until an event starting with `prefix` was recorded.
  bool wait_for(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] {
      for (const auto& e : state_->events)
        if (e.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }

  // Index of the first event starting with `prefix`, or -1.
  int index_of(const std::string& prefix) const {
    auto all = events();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  }

  // Hooks that record every call and succeed; tests override single members.
  app::BackendHooks hooks() const {
    auto s = state_;
    app::BackendHooks h = app::standin_backend_hooks();
    h.backfill_attended_triples = [s](const std::string& db) -> db::DbResult<void> {
      record_in(*s, "backfill:" + db);
      return {};
    };
    h.start_watcher = [s](const std::string& watch, const std::string& db, common::AppHandle) -> app::TextResult {
      record_in(*s, "watcher:" + watch + "|" + db);
      return {};
    };
    h.retirement_refresh = [s] { record_in(*s, "retirement_refresh"); };
    h.spawn_retirement_monitor = [s](common::AppHandle) { record_in(*s, "retirement_monitor"); };
    h.version_retired = [] { return false; };
    h.start_mcp_server = [s](const std::string& db, const std::string& watch, const std::string& bind,
                             common::AppHandle) -> app::TextResult {
      record_in(*s, "connector:" + db + "|" + watch + "|" + bind);
      return {};
    };
    h.connector_listening = [] { return true; };
    h.mcp_lan_access_enabled = [] { return true; };
    h.store_lan_access_allowed = [s](bool allowed) { record_in(*s, std::string("lan:") + (allowed ? "on" : "off")); };
    h.get_or_create_pairing_code = [s]() -> std::string {
      record_in(*s, "pairing_code");
      return "SECRET-PAIRING-CODE";
    };
    h.set_device_sync_trace_sink = [s](common::AppHandle) { record_in(*s, "trace_sink"); };
    h.device_sync_start = [s](std::string db) -> boost::asio::awaitable<app::TextResult> {
      record_in(*s, "sync_start:" + db);
      co_return app::TextResult{};
    };
    h.open_main_window = [s](app::Application&, bool show) -> common::Result<bool, std::string> {
      record_in(*s, std::string("window:") + (show ? "shown" : "hidden"));
      return true;
    };
    return h;
  }

 private:
  static void record_in(State& s, const std::string& event) {
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.events.push_back(event);
    }
    s.changed.notify_all();
  }

  std::shared_ptr<State> state_;
};

}  // namespace app_test
