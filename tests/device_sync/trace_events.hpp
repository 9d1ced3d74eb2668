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
  // Every event as one line, in order: "{role} {phase} {status} {done}/{total}
  // {device_id}", "changed: {summary}" or "log: {message}: {response}".
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [n, e] : events_) {
      if (n == "device-sync-progress")
        out.push_back(e["role"].get<std::string>() + " " + e["phase"].get<std::string>() + " " +
                      e["status"].get<std::string>() + " " + std::to_string(e["done"].get<std::uint64_t>()) + "/" +
                      std::to_string(e["total"].get<std::uint64_t>()) + " " + e["device_id"].get<std::string>());
      else if (n == "vault-data-changed")
        out.push_back("changed: " + e["summary"].get<std::string>());
      else if (n == "mcp-agent-log")
        out.push_back("log: " + e["message"].get<std::string>() + ": " + e["response"].get<std::string>());
    }
    return out;
  }
  // The lines that start with `prefix` ("pull ", "serve ", "changed", "log").
  std::vector<std::string> lines_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (line.rfind(prefix, 0) == 0) out.push_back(std::move(line));
    return out;
  }
  // The pulling side's story: its progress lines, data changes and failure
  // entries, without the serving side's lines, which interleave freely.
  std::vector<std::string> pull_story() const {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (line.rfind("serve ", 0) != 0) out.push_back(std::move(line));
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
