#include "ingestion/watcher/indexing_progress.hpp"

#include <atomic>
#include <cassert>
#include <mutex>

#include "common/log.hpp"
#include "ingestion/watcher/status_event.hpp"

namespace ingestion {

namespace {

using Clock = std::chrono::steady_clock;

struct Pass {
  std::mutex mutex;
  std::size_t found = 0;
  std::size_t done = 0;
  std::string root;
  Clock::time_point last_sent{};
  // The console's count: the done of its last line and when it was said.
  std::size_t said_done = 0;
  Clock::time_point last_said{};
};

// A pass of files that need no storing (a rescan of an unchanged vault)
// has no batches to tell by: it says how far it has come this often.
constexpr auto kSayEvery = std::chrono::seconds(3);

Pass& pass() {
  static auto* p = new Pass();  // used by detached walk threads up to the process's end
  return *p;
}

std::atomic<std::int64_t> interval_ms{250};

common::Json payload_of(const Pass& p) {
  common::Json j = common::Json::object();
  j["root"] = p.root;
  j["done"] = p.done;
  j["total"] = p.found;
  j["running"] = p.done < p.found;
  return j;
}

// Called under the pass's lock, so that two threads never send their counts
// out of order.
void send(const common::AppHandle& app, Pass& p) {
  p.last_sent = Clock::now();
  emit_quietly(app, kIndexingProgressEventName, payload_of(p));
}

// Under the pass's lock, so that lines never go back in their count.
void say(Pass& p) {
  p.said_done = p.done;
  p.last_said = Clock::now();
  common::log_info("Indexing {}: {} of {} files done", p.root, p.done, p.found);
}

}  // namespace

void note_files_found(const common::AppHandle& app, const std::string& root, std::size_t count) {
  if (count == 0) return;
  Pass& p = pass();
  std::lock_guard<std::mutex> lock(p.mutex);
  const bool starting = p.done >= p.found;
  if (starting) {
    p.found = 0;
    p.done = 0;
    p.said_done = 0;
    p.last_said = Clock::now();
  }
  p.found += count;
  if (!root.empty()) p.root = root;
  if (starting || Clock::now() - p.last_sent >= indexing_progress_interval()) send(app, p);
}

void note_file_done(const common::AppHandle& app) {
  Pass& p = pass();
  std::lock_guard<std::mutex> lock(p.mutex);
  // Every file done was found first; a done without one is a caller's error.
  assert(p.done < p.found);
  if (p.done >= p.found) return;
  ++p.done;
  const bool ended = p.done == p.found;
  // The files' own events that wait go out before the pass's end, which
  // the window takes as the moment to show what they changed. (The pass's
  // lock is taken before the events' own, never after.)
  if (ended) flush_ingestion_status();
  if (ended || Clock::now() - p.last_sent >= indexing_progress_interval()) send(app, p);
  if (ended || Clock::now() - p.last_said >= kSayEvery) say(p);
}

void note_batch_stored() {
  {
    Pass& p = pass();
    std::lock_guard<std::mutex> lock(p.mutex);
    // Not once the pass has ended (its last line is said), nor for a batch
    // that finished no file of it (an agent's document, say).
    if (p.done < p.found && p.done > p.said_done) say(p);
  }
  flush_ingestion_status();
}

common::Json indexing_progress_now() {
  Pass& p = pass();
  std::lock_guard<std::mutex> lock(p.mutex);
  return payload_of(p);
}

std::chrono::milliseconds indexing_progress_interval() { return std::chrono::milliseconds(interval_ms.load()); }
void set_indexing_progress_interval(std::chrono::milliseconds interval) { interval_ms.store(interval.count()); }

}  // namespace ingestion
