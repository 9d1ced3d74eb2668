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
  std::size_t walks = 0;  // walks still finding files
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

bool idle(const Pass& p) { return p.done >= p.found && p.walks == 0; }

common::Json payload_of(const Pass& p) {
  common::Json j = common::Json::object();
  j["root"] = p.root;
  j["done"] = p.done;
  j["total"] = p.found;
  j["running"] = !idle(p);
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

// Resets the counts of a pass that has ended, for the next to start from.
void start_again(Pass& p) {
  p.found = 0;
  p.done = 0;
  p.said_done = 0;
  p.last_said = Clock::now();
}

// The pass has ended: the files' own events that wait go out before its
// end, which the window takes as the moment to show what they changed.
// (The pass's lock is taken before the events' own, never after.)
void end_pass(const common::AppHandle& app, Pass& p) {
  flush_ingestion_status();
  send(app, p);
  say(p);
}

}  // namespace

void note_files_found(const common::AppHandle& app, const std::string& root, std::size_t count) {
  if (count == 0) return;
  Pass& p = pass();
  std::lock_guard<std::mutex> lock(p.mutex);
  const bool starting = idle(p) || p.found == 0;
  if (idle(p)) start_again(p);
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
  if (idle(p)) {
    end_pass(app, p);
    return;
  }
  if (Clock::now() - p.last_sent >= indexing_progress_interval()) send(app, p);
  if (Clock::now() - p.last_said >= kSayEvery) say(p);
}

void note_walk_begun(const common::AppHandle&, const std::string& root) {
  Pass& p = pass();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (idle(p)) start_again(p);
  ++p.walks;
  if (!root.empty()) p.root = root;
}

void note_walk_ended(const common::AppHandle& app) {
  Pass& p = pass();
  std::lock_guard<std::mutex> lock(p.mutex);
  assert(p.walks > 0);
  if (p.walks == 0) return;
  --p.walks;
  // A walk that found nothing leaves nothing to say.
  if (idle(p) && p.found > 0) end_pass(app, p);
}

void note_batch_stored() {
  {
    Pass& p = pass();
    std::lock_guard<std::mutex> lock(p.mutex);
    // Not once the pass has ended (its last line is said), nor for a batch
    // that finished no file of it (an agent's document, say).
    if (!idle(p) && p.done > p.said_done) say(p);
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
