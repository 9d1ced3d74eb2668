#include "ingestion/watcher/ingest_file.hpp"

#include <filesystem>
#include <functional>
#include <exception>
#include <memory>
#include <semaphore>
#include <thread>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "common/cores.hpp"
#include "common/log.hpp"
#include "common/runtime_paths.hpp"
#include "common/text.hpp"
#include "db/chunk_store.hpp"
#include "db/connection_pool.hpp"
#include "db/file_cache.hpp"
#include "db/graph_links.hpp"
#include "db/timeline.hpp"
#include "db/vault_files.hpp"
#include "ingestion/pipeline.hpp"
#include "ingestion/watcher/profile_file.hpp"
#include "ingestion/watcher/status_event.hpp"
#include "ingestion/watcher/watch_root_fields.hpp"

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

std::string display_name_of(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return !name.empty() && common::is_valid_utf8(name) ? name : path;
}

void emit_status(const common::AppHandle& app, const std::string& path, std::string status,
                 std::optional<std::string> error = std::nullopt,
                 std::optional<std::uint64_t> chunks_count = std::nullopt,
                 std::optional<std::string> progress_message = std::nullopt) {
  emit_ingestion_status(app, IngestionStatusEvent{path, std::move(status), std::move(error), chunks_count,
                                                  std::move(progress_message)});
}

// Takes a path into the in-flight set for the life of the object. A
// poisoned set guards nothing: the path is processed unguarded.
class InFlight {
 public:
  explicit InFlight(const std::string& path) : path_(path) {
    auto set = processing_paths().lock();
    if (!set) return;
    registered_ = (*set)->insert(path).second;
    duplicate_ = !registered_;
  }
  ~InFlight() {
    if (!registered_) return;
    if (auto set = processing_paths().lock()) (*set)->erase(path_);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  bool duplicate() const { return duplicate_; }

 private:
  std::string path_;
  bool registered_ = false;
  bool duplicate_ = false;
};

// The one writer: a file's transaction, and a purge, take this turn. Two
// writers in one process gain nothing (the database has one write lock)
// and one of them would only wait out the busy timeout.
std::counting_semaphore<>& processing_gate() {
  static auto* gate = new std::counting_semaphore<>(1);  // lives as long as the process
  return *gate;
}

thread_local int turns_held = 0;

// How many files are extracted and embedded at once, each held until it is
// stored: the bound on the memory that prepared files take. A slow file
// (a long PDF, an hour of audio) holds one slot, not the others.
std::counting_semaphore<>& preparation_slots() {
  static auto* slots = new std::counting_semaphore<>(preparation_slot_count());  // lives as long as the process
  return *slots;
}

// How many prepared files may wait for the writer, and how much memory they
// may hold between them: the writer stores up to kMaxFilesPerTransaction of
// them in one transaction, and while it does, as many more get ready for the
// next, so each commit is paid once for many files. One file larger than
// the whole budget still goes, alone.
constexpr std::size_t kFilesWaitingForTheWriter = 256;
constexpr std::size_t kWaitingBytes = std::size_t{128} << 20;

// Roughly what a prepared file holds in memory.
std::size_t held_bytes(const PreparedDocument& document) {
  std::size_t bytes = document.text.size();
  for (const auto& chunk : document.chunks) bytes += chunk.size();
  for (const auto& vector : document.vectors) bytes += vector.size() * sizeof(float);
  if (document.terms)
    for (const auto& term : *document.terms) bytes += term.size();
  return bytes;
}

struct WaitingRoom {
  std::mutex mutex;
  std::condition_variable freed;
  std::size_t files = 0, bytes = 0;
};

WaitingRoom& waiting_room() {
  static auto* room = new WaitingRoom();  // lives as long as the process
  return *room;
}

class WaitingSlot {
 public:
  explicit WaitingSlot(std::size_t bytes) : bytes_(bytes) {
    WaitingRoom& room = waiting_room();
    std::unique_lock<std::mutex> lock(room.mutex);
    room.freed.wait(lock, [&] {
      return room.files == 0 || (room.files < kFilesWaitingForTheWriter && room.bytes + bytes_ <= kWaitingBytes);
    });
    ++room.files;
    room.bytes += bytes_;
  }
  ~WaitingSlot() {
    WaitingRoom& room = waiting_room();
    {
      std::lock_guard<std::mutex> lock(room.mutex);
      --room.files;
      room.bytes -= bytes_;
    }
    room.freed.notify_all();
  }
  WaitingSlot(const WaitingSlot&) = delete;
  WaitingSlot& operator=(const WaitingSlot&) = delete;

 private:
  std::size_t bytes_;
};

class PreparationSlot {
 public:
  PreparationSlot() { preparation_slots().acquire(); }
  ~PreparationSlot() { release(); }
  // A prepared file waiting for the writer leaves its slot to the next file.
  void release() {
    if (held_) preparation_slots().release();
    held_ = false;
  }
  PreparationSlot(const PreparationSlot&) = delete;
  PreparationSlot& operator=(const PreparationSlot&) = delete;

 private:
  bool held_ = true;
};

using Stored = common::Result<std::size_t, IngestionError>;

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

IngestionError storage_error(std::string_view what, const db::DbError& e) {
  return IngestionError::embedding(fmt::format("{}: {}", what, e.display()));
}

// One file's rows inside the writer's transaction, under a savepoint of
// its own: its old chunks go, its new chunks and tables, its graph link,
// its file-cache row, its timeline entry and its semantic stage come, all
// together or none (then the old chunks stay and the file, not cached, is
// processed again when next seen). The cache keeps the time and size read
// before processing began.
Stored store_file_rows(db::Connection& conn, const std::string& path, const std::string& db_path,
                       const PreparedDocument& document, const std::string& mtime, std::int64_t size,
                       const ProgressReporter& reporter) {
  auto savepoint = db::Transaction::savepoint(conn, "file");
  if (!savepoint) return common::Err(storage_error("Cannot open database for chunk storage", db::query_error(savepoint.error())));
  if (auto cleared = db::delete_file_embeddings(db_path, path); !cleared)
    return common::Err(storage_error("Cannot remove the earlier chunks", cleared.error()));
  Stored stored = std::size_t{0};
  try {
    stored = store_prepared_document(document, db_path, reporter);
  } catch (const std::exception& e) {
    stored = common::Err(IngestionError::document_extraction(path, e.what()));
  }
  if (!stored) return stored;
  const std::size_t chunks = *stored;
  if (chunks >= 1) {
    relink_cached_file_to_graph(db_path, path);
    if (auto cached = db::update_file_cache(db_path, path, mtime, size); !cached)
      return common::Err(storage_error("Cannot record the indexed file", cached.error()));
    const std::string text =
        fmt::format("Indexed {} ({} chunk{})", display_name_of(path), chunks, chunks == 1 ? "" : "s");
    if (auto logged = db::insert_timeline_event(db_path, "File_Added", text); !logged)
      common::log_error("Could not add the timeline entry for {}: {}", path, logged.error().display());
    try {
      finish_stored_document(document, chunks, db_path, reporter);
    } catch (const std::exception& e) {
      common::log_error("Semantic stage failed for {}: {}", path, e.what());
    }
  } else if (auto cached = db::update_file_cache_skipped(db_path, path, mtime, size, db::kNoExtractableContentReason);
             !cached) {
    common::log_error("Could not cache skipped file {}: {}", path, cached.error().display());
  }
  if (auto released = savepoint->commit(); !released)
    return common::Err(storage_error("Cannot commit the file's index", db::query_error(released.error())));
  return chunks;
}

// A prepared file waiting for the writer, and what became of it.
struct StoreJob {
  const std::string& path;
  const std::string& db_path;
  const PreparedDocument& document;
  const std::string& mtime;
  std::int64_t size;
  const ProgressReporter& reporter;
  std::optional<Stored> outcome;  // written by the writer
  bool done = false;              // set under the queue's lock once the outcome is final
};

// The files waiting for the writer. One thread of its own stores
// everything queued, a database at a time: files prepared side by side
// share one transaction (each under its own savepoint), so storage pays one
// commit for several files. Being always the same thread, its memory (the
// pages of its large cache) is taken again from where it was given back,
// instead of from whichever thread's heap happened to write last. When no
// writer thread can be had, a waiting thread writes itself.
struct WriterQueue {
  std::mutex mutex;
  std::condition_variable written;  // a batch is done
  std::condition_variable queued;   // a file waits for the writer thread
  std::deque<StoreJob*> waiting;
  bool writing = false;
  bool writer_thread = false;
};

WriterQueue& writer_queue() {
  static auto* queue = new WriterQueue();  // lives as long as the process
  return *queue;
}

// At most this many files in one transaction. Each commit writes again
// every page of the indexes its rows touched (the chunk ids fall all over
// theirs), so fewer, larger commits write far less; a few thousand chunks
// per commit still keep the log and the time to the first result small.
constexpr std::size_t kMaxFilesPerTransaction = 128;

// Stores the batch in one transaction. With `together`, the chunk rows of
// all its files join the index at the end in one statement (see
// HeldChunkRows); if that statement fails, nothing is committed and the
// answer is false, so that the caller can store the batch again a file at
// a time, where a bad row fails only its own file.
bool write_batch_once(const std::vector<StoreJob*>& batch, bool together) {
  const std::string& db_path = batch.front()->db_path;
  auto unit = db::UnitOfWork::begin(db_path, db::Durability::Rebuildable);
  if (!unit) {
    for (StoreJob* job : batch)
      job->outcome = common::Err(storage_error("Cannot open database for chunk storage", unit.error()));
    return true;
  }
  std::optional<HeldChunkRows> held;
  if (together) {
    auto opened = HeldChunkRows::open(unit->connection());
    if (!opened) return false;
    held.emplace(std::move(opened).value());
  }
  std::vector<StoreJob*> stored;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    StoreJob& job = *batch[i];
    job.outcome = store_file_rows(unit->connection(), job.path, db_path, job.document, job.mtime, job.size,
                                  job.reporter);
    if (*job.outcome) stored.push_back(&job);
    // A failure that ends the whole transaction (the disk full, say) leaves
    // nothing for the rest of the batch to join: they fail as it did.
    if (!unit->connection().in_transaction()) {
      const IngestionError lost = IngestionError::embedding("Cannot commit the file's index: the transaction was rolled back");
      for (StoreJob* earlier : stored) earlier->outcome = common::Err(lost);
      for (std::size_t k = i + 1; k < batch.size(); ++k) batch[k]->outcome = common::Err(lost);
      return true;
    }
  }
  if (held) {
    if (auto released = held->release(); !released) {
      common::log_info("The chunk rows of {} files could not join the index together ({}); storing them a file at a time",
                       batch.size(), released.error().display());
      return false;
    }
  }
  if (auto committed = unit->commit(); !committed) {
    for (StoreJob* job : stored)
      job->outcome = common::Err(storage_error("Cannot commit the file's index", committed.error()));
  }
  return true;
}

void write_batch(const std::vector<StoreJob*>& batch) {
  ProcessingTurn turn;
  if (write_batch_once(batch, true)) return;
  for (StoreJob* job : batch) job->outcome.reset();
  write_batch_once(batch, false);
}

// The next batch of queued files of one database, taken off the queue.
std::vector<StoreJob*> take_batch(WriterQueue& queue) {
  std::vector<StoreJob*> batch;
  const std::string& batch_db = queue.waiting.front()->db_path;
  for (auto it = queue.waiting.begin(); it != queue.waiting.end() && batch.size() < kMaxFilesPerTransaction;) {
    if ((*it)->db_path != batch_db) {
      ++it;
      continue;
    }
    batch.push_back(*it);
    it = queue.waiting.erase(it);
  }
  return batch;
}

// Writes one batch with the queue's lock released; only once its
// transaction has ended may the waiting threads go on: each job lives on
// its thread's stack.
void write_and_release(WriterQueue& queue, std::unique_lock<std::mutex>& lock) {
  queue.writing = true;
  const std::vector<StoreJob*> batch = take_batch(queue);
  lock.unlock();
  write_batch(batch);
  lock.lock();
  for (StoreJob* written : batch) written->done = true;
  queue.writing = false;
  queue.written.notify_all();
}

// How long the writer thread waits for more files before it ends.
constexpr auto kWriterIdle = std::chrono::seconds(5);

void writer_thread_body() {
  WriterQueue& queue = writer_queue();
  std::unique_lock<std::mutex> lock(queue.mutex);
  for (;;) {
    if (!queue.queued.wait_for(lock, kWriterIdle, [&] { return !queue.waiting.empty() && !queue.writing; })) {
      if (queue.waiting.empty()) break;
      continue;
    }
    write_and_release(queue, lock);
  }
  queue.writer_thread = false;
  // A file queued after the last wait timed out finds no writer thread
  // and writes itself.
  queue.written.notify_all();
}

Stored store_file(const std::string& path, const std::string& db_path, const PreparedDocument& document,
                  const std::string& mtime, std::int64_t size, const ProgressReporter& reporter) {
  StoreJob job{path, db_path, document, mtime, size, reporter, std::nullopt, false};
  WriterQueue& queue = writer_queue();
  std::unique_lock<std::mutex> lock(queue.mutex);
  queue.waiting.push_back(&job);
  if (!queue.writer_thread) {
    try {
      std::thread(writer_thread_body).detach();
      queue.writer_thread = true;
    } catch (const std::system_error& e) {
      common::log_error("No writer thread ({}): this file is stored by the thread that prepared it", e.what());
    }
  }
  queue.queued.notify_one();
  while (!job.done) {
    if (queue.writer_thread || queue.writing) {
      queue.written.wait(lock);
      continue;
    }
    write_and_release(queue, lock);
  }
  return std::move(*job.outcome);
}

}  // namespace

ProcessingTurn::ProcessingTurn() {
  if (turns_held++ == 0) processing_gate().acquire();
}

ProcessingTurn::~ProcessingTurn() {
  if (--turns_held == 0) processing_gate().release();
}

common::PoisonMutex<std::set<std::string>>& processing_paths() {
  static auto* set = new common::PoisonMutex<std::set<std::string>>();  // lives as long as the process
  return *set;
}

void relink_cached_file_to_graph(const std::string& db_path, const std::string& path) {
  if (auto linked = db::ensure_file_attended_triple(db_path, path); !linked)
    common::log_error("Failed to relink cached file to graph: {}", linked.error().display());
}

std::size_t files_in_flight_count() { return preparation_slot_count() + kFilesWaitingForTheWriter; }

std::size_t preparation_slot_count() {
  return std::clamp<std::size_t>(common::usable_cores(), 1, 8);
}

void process_file_with_status(const std::string& path, const std::string& db_path, const common::AppHandle& app) {
  InFlight guard(path);
  if (guard.duplicate()) {
    common::log_info("Skipping duplicate in-flight ingestion for: {}", path);
    return;
  }
  // The values from before processing go into the cache, so an edit made
  // while the file is processed shows as a change at the next discovery.
  const auto [mtime, size] = db::file_mtime_and_size(path);
  PreparationSlot slot;
  emit_status(app, path, "processing", std::nullopt, std::nullopt, std::string("Starting ingestion..."));

  // Progress goes to the window's file list; the console keeps one line
  // per outcome (a step per chunk would flood a service's journal).
  ProgressReporter reporter = std::make_shared<const std::function<void(const std::string&)>>(
      [app, path](const std::string& text) {
        emit_status(app, path, "processing", std::nullopt, std::nullopt, text);
      });
  auto prepared = prepare_guarded(path, db_path, reporter);
  if (!prepared) {
    emit_status(app, path, "failed", prepared.error().display());
    return;
  }
  WaitingSlot waiting(held_bytes(*prepared));
  slot.release();
  auto outcome = store_file(path, db_path, *prepared, mtime, static_cast<std::int64_t>(size), reporter);
  if (!outcome) {
    emit_status(app, path, "failed", outcome.error().display());
    return;
  }
  const std::size_t chunks = *outcome;
  if (chunks >= 1) {
    emit_status(app, path, "completed", std::nullopt, chunks);
    return;
  }
  const std::string reason = db::kNoExtractableContentReason;
  common::log_info("Skipped {}: {}", path, reason);
  emit_status(app, path, "skipped", std::nullopt, std::uint64_t{0}, reason);
}

void handle_discovered_file(const std::string& path, const std::string& db_path, const common::AppHandle& app) {
  if (db::path_is_ignored(path)) return;
  if (is_recorded_profile_file(path)) {
    sync_profile_file(path, db_path, app);
    return;
  }
  if (!db::is_supported_vault_file(path)) return;

  // Reads only: the file's transaction removes its old chunks.
  const auto [mtime, size] = db::file_mtime_and_size(path);
  const auto signed_size = static_cast<std::int64_t>(size);
  auto valid = db::is_file_cache_valid(db_path, path, mtime, signed_size);
  if (!valid || !*valid) {
    common::log_info("Ingesting or updating changed file: {}", path);
    process_file_with_status(path, db_path, app);
    return;
  }

  auto skip = db::file_cache_skip_reason(db_path, path, mtime, signed_size);
  if (skip && *skip) return;  // recorded as skipped at this very time and size
  if (!skip) common::log_error("Could not check cached skip outcome for {}: {}", path, skip.error().display());

  auto has_chunks = db::file_has_embeddings(db_path, path);
  if (!has_chunks) {
    common::log_error("Could not verify embeddings for {}: {}", path, has_chunks.error().display());
    process_file_with_status(path, db_path, app);
    return;
  }
  if (*has_chunks) {
    common::log_info("Skipping unmodified cached file: {}", path);
    relink_cached_file_to_graph(db_path, path);
    emit_status(app, path, "skipped");
    return;
  }
  common::log_info("Stale cache entry (no embeddings) \u2014 re-ingesting: {}", path);
  process_file_with_status(path, db_path, app);
}

}  // namespace ingestion
