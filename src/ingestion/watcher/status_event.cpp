/*
 * Paces the status events sent to the window with a token budget shared by all threads and guarded
 * by one mutex. An event either spends a token and is sent at once, or is stored under its path
 * until a flush picks which stored events go out and discards the others. No timer runs here: a
 * flush happens only inside a later emit or an explicit flush call, so the last events of a pass
 * stay stored until one of these comes.
 */
#include "ingestion/watcher/status_event.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace ingestion {

common::Json IngestionStatusEvent::to_json() const {
  common::Json j = common::Json::object();
  j["file_path"] = file_path;
  j["status"] = status;
  j["error"] = error ? common::Json(*error) : common::Json(nullptr);
  j["chunks_count"] = chunks_count ? common::Json(*chunks_count) : common::Json(nullptr);
  j["progress_message"] = progress_message ? common::Json(*progress_message) : common::Json(nullptr);
  return j;
}

void emit_quietly(const common::AppHandle& app, std::string_view name, const common::Json& payload) {
  try {
    app.emit(name, payload);
  } catch (const std::exception&) {
    // The window may be gone; ingestion goes on regardless.
  }
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFlushEvery = std::chrono::milliseconds(250);

// Holds its own copy of the event and the handle, since the flush that sends it may run in a later
// call from another thread.
struct Waiting {
  IngestionStatusEvent event;
  common::AppHandle app;
  std::uint64_t order = 0;
};

// Invariant: an event goes out at once only while nothing waits, so events
// leave in the order they came.
struct Pace {
  std::mutex mutex;
  std::size_t burst = 256;
  double per_second = 64.0;
  double tokens = 256.0;
  Clock::time_point refilled = Clock::now();
  Clock::time_point flushed = Clock::now();
  std::map<std::string, Waiting> waiting;  // by path: its latest event
  std::set<std::string> shown_processing;  // paths the window last saw processing
  std::uint64_t next_order = 0;
};

Pace& pace() {
  static auto* p = new Pace();  // events may be sent while statics are destroyed
  return *p;
}

// Adds tokens for the time elapsed, up to the burst: at 64 per second, half a second adds 32, and
// 250 tokens would stop at 256.
void refill(Pace& p) {
  const auto now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - p.refilled).count();
  p.tokens = std::min(static_cast<double>(p.burst), p.tokens + seconds * p.per_second);
  p.refilled = now;
}

// Sent under the pace's lock, so that two threads never send out of order.
void send(Pace& p, const common::AppHandle& app, const IngestionStatusEvent& event) {
  if (event.status == "processing")
    p.shown_processing.insert(event.file_path);
  else
    p.shown_processing.erase(event.file_path);
  emit_quietly(app, kIngestionStatusEventName, event.to_json());
}

void flush_locked(Pace& p) {
  // Set even when nothing waits, so the interval restarts at every flush.
  p.flushed = Clock::now();
  if (p.waiting.empty()) return;
  refill(p);
  std::vector<Waiting*> all;
  all.reserve(p.waiting.size());
  for (auto& [path, waiting] : p.waiting) all.push_back(&waiting);
  std::sort(all.begin(), all.end(), [](const Waiting* a, const Waiting* b) { return a->order < b->order; });
  std::vector<bool> chosen(all.size(), false);
  // Picks an event for one whole token; one already picked costs nothing more.
  const auto spend = [&](std::size_t at) {
    if (chosen[at] || p.tokens < 1.0) return;
    p.tokens -= 1.0;
    chosen[at] = true;
  };
  chosen.back() = true;  // the latest: where the pass stands
  for (std::size_t at = 0; at < all.size(); ++at)
    if (all[at]->event.status != "processing" && p.shown_processing.contains(all[at]->event.file_path))
      chosen[at] = true;
  // With 3 tokens and orders 0 to 9 waiting, none shown as processing and only 2 failed, 9 goes
  // free, 2 takes a token, then 8 and 7: sent as 2, 7, 8, 9.
  for (std::size_t at = 0; at < all.size(); ++at)
    if (all[at]->event.status == "failed") spend(at);
  for (std::size_t at = all.size(); at-- > 0;) spend(at);
  for (std::size_t at = 0; at < all.size(); ++at)
    if (chosen[at]) send(p, all[at]->app, all[at]->event);
  p.waiting.clear();
}

}  // namespace

void emit_ingestion_status(const common::AppHandle& app, const IngestionStatusEvent& event) {
  Pace& p = pace();
  std::lock_guard<std::mutex> lock(p.mutex);
  refill(p);
  if (p.waiting.empty() && p.tokens >= 1.0) {
    p.tokens -= 1.0;
    send(p, app, event);
    return;
  }
  // Replacing a path's event also gives it a new order, so it moves behind everything already
  // waiting.
  p.waiting.insert_or_assign(event.file_path, Waiting{event, app, p.next_order++});
  if (Clock::now() - p.flushed >= kFlushEvery) flush_locked(p);
}

void flush_ingestion_status() {
  Pace& p = pace();
  std::lock_guard<std::mutex> lock(p.mutex);
  flush_locked(p);
}

void set_ingestion_status_budget(std::size_t burst, double per_second) {
  Pace& p = pace();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.burst = burst;
  p.per_second = per_second;
  p.tokens = static_cast<double>(burst);
  p.refilled = Clock::now();
}

}  // namespace ingestion
