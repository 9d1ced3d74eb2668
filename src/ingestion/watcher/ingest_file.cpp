#include "ingestion/watcher/ingest_file.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/cores.hpp"
#include "common/log.hpp"
#include "common/runtime_paths.hpp"
#include "common/text.hpp"
#include "db/chunk_store.hpp"
#include "db/crypto.hpp"
#include "db/file_cache.hpp"
#include "db/graph_links.hpp"
#include "db/read_transaction.hpp"
#include "db/vault_files.hpp"
#include "ingestion/pipeline.hpp"
#include "ingestion/watcher/batch_writer.hpp"
#include "ingestion/watcher/freed_memory.hpp"
#include "ingestion/watcher/preparers.hpp"
#include "ingestion/watcher/profile_file.hpp"
#include "ingestion/watcher/status_event.hpp"
#include "ingestion/watcher/watch_root_fields.hpp"
#include "ingestion/watcher/watcher.hpp"

namespace ingestion {

namespace fs = std::filesystem;

bool is_recorded_profile_file(const std::string& path) {
  auto paths = common::get_runtime_paths();
  if (!paths || paths->watch_path.empty()) return false;
  const fs::path file(path);
  const std::string name = file.filename().string();
  if (!common::is_valid_utf8(name) || !common::ascii_iequals(name, "profile.md")) return false;
  std::error_code ec;
  const fs::path parent = fs::canonical(file.parent_path().empty() ? fs::path(".") : file.parent_path(), ec);
  if (ec) return false;
  const fs::path vault = fs::canonical(paths->watch_path, ec);
  if (ec) return false;
  return parent == vault;  // component by component
}

namespace {

void emit_status(const common::AppHandle& app, const std::string& path, std::string status,
                 std::optional<std::string> error = std::nullopt,
                 std::optional<std::uint64_t> chunks_count = std::nullopt,
                 std::optional<std::string> progress_message = std::nullopt) {
  emit_ingestion_status(app, IngestionStatusEvent{path, std::move(status), std::move(error), chunks_count,
                                                  std::move(progress_message)});
}

// The pace of one file's progress steps. The chunks of a large file are
// stored in microseconds, every third one a step: far more than the file
// list can show or anyone read, and each step an event the writer sends
// (in a service, a line of its trace log too). A step is passed on once the
// last one passed is 100 ms old, and so is the first step of the storing,
// which tells that the file has reached the writer. Called from the
// preparing thread and then from the writer's, never at once.
class StepPace {
 public:
  bool due(const std::string& text) {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::int64_t last = last_.load(std::memory_order_relaxed);
    if (last != kNever && now - last < kGap && !is_first_chunk_step(text)) return false;
    last_.store(now, std::memory_order_relaxed);
    return true;
  }

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
  static constexpr std::int64_t kGap =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100)).count();
  std::atomic<std::int64_t> last_{kNever};
};

// The paths saved again while in flight. Guarded by the in-flight set's
// lock.
std::set<std::string>& saved_again() {
  static auto* set = new std::set<std::string>();  // lives as long as the process
  return *set;
}

// Takes a path into the in-flight set for the life of the object. A second
// arrival while the path is in the set marks it saved again, and the pass
// under way is then followed by another (another_pass), so the last save
// is the one indexed. A poisoned set guards nothing: the path is processed
// unguarded.
class InFlight {
 public:
  explicit InFlight(const std::string& path) : path_(path) {
    auto set = processing_paths().lock();
    if (!set) return;
    registered_ = (*set)->insert(path).second;
    duplicate_ = !registered_;
    // A mark belongs to the pass under way when it was made.
    if (registered_)
      saved_again().erase(path);
    else
      saved_again().insert(path);
  }
  ~InFlight() {
    if (!registered_) return;
    if (auto set = processing_paths().lock()) {
      (*set)->erase(path_);
      saved_again().erase(path_);
    }
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  bool duplicate() const { return duplicate_; }

  // The pass ended: whether the path was saved again meanwhile (it then
  // stays in flight for one more pass); else it leaves the set.
  bool another_pass() {
    if (!registered_) return false;
    auto set = processing_paths().lock();
    if (!set) return false;
    if (saved_again().erase(path_) > 0) return true;
    (*set)->erase(path_);
    registered_ = false;
    return false;
  }

 private:
  std::string path_;
  bool registered_ = false;
  bool duplicate_ = false;
};

// The bytes of files being prepared at once, a file larger than this going
// alone. A file held while it is prepared takes several times its size (its
// text, its chunks, their words and vectors), so without it a few large
// files prepared side by side, one per core, took the service's memory
// past a desktop's share; small files never meet it. Two files of 8 MB
// side by side took as much again as the queue they wait in.
constexpr std::uintmax_t kPreparingBytes = std::uintmax_t{8} << 20;

// How many files are extracted and embedded at once, and how many bytes of
// them, each holding its slot until the writer has room for it: the bound
// on the memory that files being prepared take. A slow file (a long PDF,
// an hour of audio) holds one slot, not the others. A thread waiting for a
// slot sleeps on the lock's condition (a semaphore's wait would spin
// first, taking a core from the threads that hold slots).
class PreparationSlots {
 public:
  void acquire(std::uintmax_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    free_.wait(lock, [&] {
      return taken_ < preparation_slot_count() && (bytes_ == 0 || bytes_ + bytes <= kPreparingBytes);
    });
    ++taken_;
    bytes_ += bytes;
  }
  void release(std::uintmax_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --taken_;
      bytes_ -= bytes;
    }
    // The room freed may be what any of the waiting files needs.
    free_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  std::size_t taken_ = 0;
  std::uintmax_t bytes_ = 0;
};

PreparationSlots& preparation_slots() {
  static auto* slots = new PreparationSlots();  // lives as long as the process
  return *slots;
}

class PreparationSlot {
 public:
  explicit PreparationSlot(std::uintmax_t bytes) : bytes_(bytes) { preparation_slots().acquire(bytes_); }
  ~PreparationSlot() { preparation_slots().release(bytes_); }
  PreparationSlot(const PreparationSlot&) = delete;
  PreparationSlot& operator=(const PreparationSlot&) = delete;

 private:
  std::uintmax_t bytes_;
};

// An exception out of the preparation (a read that fails part-way, say)
// would end this thread and with it the program; it becomes the file's
// extraction failure instead.
common::Result<PreparedDocument, IngestionError> prepare_guarded(const std::string& path, const std::string& db_path,
                                                                 const ProgressReporter& reporter) {
  try {
    return prepare_document(path, db_path, reporter);
  } catch (const std::exception& e) {
    return common::Err(IngestionError::document_extraction(path, e.what()));
  }
}

// Once the process stops storing, nothing more is prepared: the thread
// waits for the end, reading nothing meanwhile.
void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// A file that could not be indexed is the one outcome the console names
// (the others are the progress lines' count and the debug log's detail).
void report_failure(const common::AppHandle& app, const std::string& path, const std::string& error) {
  common::log_error("Could not index {}: {}", path, error);
  emit_status(app, path, "failed", error);
}

void report_outcome(const common::AppHandle& app, const std::string& path, const Stored& outcome) {
  if (removed_before_stored(outcome)) {
    common::log_detail("Not indexed, removed while it was read: {}", path);
    emit_status(app, path, "skipped", std::nullopt, std::nullopt, std::string("The file was removed before it was indexed."));
    return;
  }
  if (!outcome) {
    report_failure(app, path, outcome.error().display());
    return;
  }
  const std::size_t chunks = *outcome;
  if (chunks >= 1) {
    emit_status(app, path, "completed", std::nullopt, chunks);
    return;
  }
  const std::string reason = db::kNoExtractableContentReason;
  common::log_detail("Skipped {}: {}", path, reason);
  emit_status(app, path, "skipped", std::nullopt, std::uint64_t{0}, reason);
}

// One pass over a file: prepared on this thread, then handed to the
// writer. `ended` runs once the outcome is reported: here when the
// preparation failed, else on the writer's thread.
void run_pass(const std::string& path, const std::string& db_path, const common::AppHandle& app,
              std::function<void()> ended, std::optional<db::SyncManifestRow> manifest_row = std::nullopt) {
  // The values from before processing go into the cache, so an edit made
  // while the file is processed shows as a change at the next discovery.
  const auto [mtime, size] = db::file_mtime_and_size(path);
  PreparationSlot slot(size);
  if (storing_stopped()) wait_for_the_end();
  emit_status(app, path, "processing", std::nullopt, std::nullopt, std::string("Starting ingestion..."));

  // Progress goes to the window's file list; the console keeps one line
  // per outcome (a step per chunk would flood a service's journal).
  ProgressReporter reporter = std::make_shared<const std::function<void(const std::string&)>>(
      [app, path, pace = std::make_shared<StepPace>()](const std::string& text) {
        if (pace->due(text)) emit_status(app, path, "processing", std::nullopt, std::nullopt, text);
      });
  auto prepared = prepare_guarded(path, db_path, reporter);
  // What reading and chunking a large file took beside what it keeps.
  give_back_freed_memory(size);
  if (!prepared) {
    report_failure(app, path, prepared.error().display());
    if (manifest_row)
      submit_manifest_row(path, db_path, std::move(*manifest_row), std::move(ended));
    else
      ended();
    return;
  }
  auto job = std::make_unique<StoreJob>();
  job->path = path;
  job->db_path = db_path;
  job->document = std::move(prepared).value();
  job->mtime = mtime;
  job->size = static_cast<std::int64_t>(size);
  job->reporter = std::move(reporter);
  job->manifest_row = std::move(manifest_row);
  job->finished = [app, path, ended = std::move(ended)](Stored outcome) {
    report_outcome(app, path, outcome);
    ended();
  };
  submit_store_job(std::move(job));
}

// One pass, waited for.
void run_pass_and_wait(const std::string& path, const std::string& db_path, const common::AppHandle& app) {
  struct Ended {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
  };
  auto ended = std::make_shared<Ended>();
  run_pass(path, db_path, app, [ended] {
    std::lock_guard<std::mutex> lock(ended->mutex);
    ended->ended = true;
    ended->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(ended->mutex);
  ended->cv.wait(lock, [&] { return ended->ended; });
}

// Discovery without the processing: whether the file needs a pass. The
// steps of handle_discovered_file: what is ignored, the profile file, an
// unsupported kind, an unchanged cached file (relinked and reported
// "skipped") and a cached skip need none.
bool discovery_wants_a_pass(const std::string& path, const std::string& db_path, const common::AppHandle& app) {
  if (db::path_is_ignored(path)) return false;
  if (is_recorded_profile_file(path)) {
    sync_profile_file(path, db_path, app);
    return false;
  }
  if (!db::is_supported_vault_file(path)) return false;

  // Reads only: the file's transaction removes its old chunks. One handle
  // for all of them: a rescan asks this of every file, and a lease per
  // question was most of what an unchanged file cost.
  const auto [mtime, size] = db::file_mtime_and_size(path);
  const auto signed_size = static_cast<std::int64_t>(size);
  auto conn = db::connect(db_path);
  if (!conn) {
    common::log_detail("Ingesting or updating changed file: {}", path);
    return true;
  }
  db::DbResult<bool> has_chunks = false;
  {
    const db::ReadTransaction reads(*conn);
    auto valid = db::is_file_cache_valid(*conn, path, mtime, signed_size);
    if (!valid || !*valid) {
      common::log_detail("Ingesting or updating changed file: {}", path);
      return true;
    }

    auto skip = db::file_cache_skip_reason(*conn, path, mtime, signed_size);
    if (skip && *skip) return false;  // recorded as skipped at this very time and size
    if (!skip) common::log_error("Could not check cached skip outcome for {}: {}", path, skip.error().display());

    has_chunks = db::file_has_embeddings(*conn, path);
  }
  if (!has_chunks) {
    common::log_error("Could not verify embeddings for {}: {}", path, has_chunks.error().display());
    return true;
  }
  if (*has_chunks) {
    common::log_detail("Skipping unmodified cached file: {}", path);
    relink_cached_file_to_graph(*conn, path);
    emit_status(app, path, "skipped");
    return false;
  }
  common::log_detail("Stale cache entry (no embeddings) \u2014 re-ingesting: {}", path);
  return true;
}

// After a pass: whether another is due (saved meanwhile, and changed since
// the pass read it). A file removed meanwhile has its records purged once
// more: the pass may have stored them after the watcher's purge.
bool another_pass_due(InFlight& guard, const std::string& path, const std::string& db_path,
                      const common::AppHandle& app) {
  while (guard.another_pass()) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
      purge_removed_path(path, db_path);
      continue;
    }
    if (discovery_wants_a_pass(path, db_path, app)) return true;
  }
  return false;
}

// The passes of a file whose first pass is under way without its caller
// waiting: once it ends, a save that came meanwhile gets its pass from the
// preparing threads (never on the writer's, which the pass needs).
void continue_in_background(std::shared_ptr<InFlight> guard, const std::string& path, const std::string& db_path,
                            const common::AppHandle& app, std::function<void()> ended) {
  if (!another_pass_due(*guard, path, db_path, app)) {
    ended();
    return;
  }
  post_preparation([guard, path, db_path, app, ended] {
    run_pass(path, db_path, app, [guard, path, db_path, app, ended] {
      continue_in_background(guard, path, db_path, app, ended);
    });
  });
}

}  // namespace

common::PoisonMutex<std::set<std::string>>& processing_paths() {
  static auto* set = new common::PoisonMutex<std::set<std::string>>();  // lives as long as the process
  return *set;
}

void note_removal_in_flight(const std::string& path) {
  auto set = processing_paths().lock();
  if (!set) return;
  const std::string below = path + "/";
  for (auto it = (*set)->lower_bound(path); it != (*set)->end(); ++it) {
    if (*it != path && !it->starts_with(below)) {
      if (it->starts_with(path)) continue;  // "/a/b c" sorts between "/a/b" and "/a/b/"
      break;
    }
    saved_again().insert(*it);
  }
}

void relink_cached_file_to_graph(const std::string& db_path, const std::string& path) {
  if (auto linked = db::ensure_file_attended_triple(db_path, path); !linked)
    common::log_error("Failed to relink cached file to graph: {}", linked.error().display());
}

void relink_cached_file_to_graph(db::Connection& conn, const std::string& path) {
  if (auto linked = db::ensure_file_attended_triple(conn, path); !linked)
    common::log_error("Failed to relink cached file to graph: {}", linked.error().display());
}

std::size_t preparation_slot_count() { return common::usable_cores(); }

void process_file_with_status(const std::string& path, const std::string& db_path, const common::AppHandle& app) {
  InFlight guard(path);
  if (guard.duplicate()) {
    common::log_detail("Skipping duplicate in-flight ingestion for: {}", path);
    return;
  }
  do {
    run_pass_and_wait(path, db_path, app);
  } while (another_pass_due(guard, path, db_path, app));
}

void handle_discovered_file(const std::string& path, const std::string& db_path, const common::AppHandle& app) {
  if (discovery_wants_a_pass(path, db_path, app)) process_file_with_status(path, db_path, app);
}

void submit_manifest_row(const std::string& path, const std::string& db_path, db::SyncManifestRow row,
                         std::function<void()> ended) {
  auto job = std::make_unique<StoreJob>();
  job->path = path;
  job->db_path = db_path;
  job->document.file_path = path;
  job->manifest_row = std::move(row);
  job->manifest_only = true;
  job->finished = [ended = std::move(ended)](Stored) { ended(); };
  submit_store_job(std::move(job));
}

void handle_discovered_file_without_waiting(const std::string& path, const std::string& db_path, const common::AppHandle& app,
                                    std::function<void()> ended, std::optional<db::SyncManifestRow> manifest_row) {
  // No pass: the row alone, if there is one.
  const auto without_a_pass = [&] {
    if (manifest_row)
      submit_manifest_row(path, db_path, std::move(*manifest_row), std::move(ended));
    else
      ended();
  };
  if (!discovery_wants_a_pass(path, db_path, app)) {
    without_a_pass();
    return;
  }
  auto guard = std::make_shared<InFlight>(path);
  if (guard->duplicate()) {
    common::log_detail("Skipping duplicate in-flight ingestion for: {}", path);
    without_a_pass();
    return;
  }
  run_pass(
      path, db_path, app,
      [guard, path, db_path, app, ended = std::move(ended)] { continue_in_background(guard, path, db_path, app, ended); },
      std::move(manifest_row));
}

}  // namespace ingestion
