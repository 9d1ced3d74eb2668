// The windows' side of device sync's events in a test process: the trace
// sink can be filled once per process, so every test shares this recorder
// and starts by clearing it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "device_sync/trace.hpp"

namespace trace_test {

class TraceEvents {
 public:
  // The recorder, with the sink filled the first time it is asked for.
  static TraceEvents& installed() {
    static auto* events = new TraceEvents();
    static const bool filled = [] {
      device_sync::TRACE_SINK.fill(common::AppHandle(
          [](std::string_view name, const common::Json& payload) { events->add(name, payload); }));
      return true;
    }();
    (void)filled;
    return *events;
  }

  // While set, every emission is recorded and then throws, as a window
  // that has gone away makes it.
  void fail_emissions(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_ = fail;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  std::vector<common::Json> named(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<common::Json> out;
    for (const auto& [n, payload] : events_)
      if (n == name) out.push_back(payload);
    return out;
  }
  // "status done/total" of each progress event of one activity, in order.
  std::vector<std::string> progress(const std::string& role, const std::string& phase,
                                    const std::string& device_id) const {
    std::vector<std::string> out;
    for (const auto& e : named("device-sync-progress"))
      if (e["role"] == role && e["phase"] == phase && e["device_id"] == device_id)
        out.push_back(e["status"].get<std::string>() + " " + std::to_string(e["done"].get<std::uint64_t>()) + "/" +
                      std::to_string(e["total"].get<std::uint64_t>()));
    return out;
  }
  // Waits (up to 20 s) until the activity has closed: the serving side
  // ends its phase after the puller already has its answer.
  std::vector<std::string> closed_progress(const std::string& role, const std::string& phase,
                                           const std::string& device_id) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& [n, e] : events_)
        if (n == "device-sync-progress" && e["role"] == role && e["phase"] == phase && e["device_id"] == device_id &&
            (e["status"] == "done" || e["status"] == "failed"))
          return true;
      return false;
    });
    lock.unlock();
    return progress(role, phase, device_id);
  }

 private:
  void add(std::string_view name, const common::Json& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(std::string(name), payload);
    changed_.notify_all();
    if (fail_) throw std::runtime_error("the window is gone");
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, common::Json>> events_;
  bool fail_ = false;
};

}  // namespace trace_test
