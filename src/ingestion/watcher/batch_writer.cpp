/* The batch writer's invariants and steps:
 *   - a job is waiting (in `waiting`), being written (in the batch in hand)
 *     or finished, and counts in the room (`files`, `bytes`) until its
 *     `finished` has run;
 *   - at most one batch is in hand (`writing`), on the writer thread or on
 *     a thread that writes its own job; no batch begins once stopping;
 *   - a batch: the unit of work begins (waiting for the write gate), files
 *     are stored one by one until the budget is spent, the held chunk rows
 *     join the index and their words the vocabulary (each word once per
 *     batch), the kept files' file-cache rows, graph links and timeline
 *     entries are written, the unit commits; the files the budget left go back
 *     to the front of the queue, unwritten; the concept files' write-backs
 *     run for the files that committed; then every finished job's
 *     `finished` runs, outside the queue's lock;
 *   - whatever a batch throws fails the files of that batch that have no
 *     outcome yet, and the queue goes on.
 */
#include "ingestion/watcher/batch_writer.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <filesystem>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/cores.hpp"
#include "common/log.hpp"
#include "common/owned_threads.hpp"
#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/checkpoint.hpp"
#include "db/chunk_rows.hpp"
#include "db/chunk_store.hpp"
#include "db/connection_pool.hpp"
#include "db/entity_upsert_hook.hpp"
#include "db/file_cache.hpp"
#include "db/graph_links.hpp"
#include "db/purge.hpp"
#include "db/timeline.hpp"
#include "db/write_batch_budget.hpp"
#include "db/write_gate.hpp"
#include "ingestion/watcher/freed_memory.hpp"
#include "ingestion/watcher/indexing_progress.hpp"
#include "ingestion/watcher/ingest_file.hpp"
#include "ingestion/watcher/preparers.hpp"

namespace ingestion {

namespace fs = std::filesystem;

namespace {

// What the heap gives for one block beyond what was asked: its header and
// its rounding, roughly.
constexpr std::size_t kPerBlock = 16;

// A string's own bytes and, past what it keeps inline, its block.
std::size_t string_bytes(const std::string& text) {
  const bool inline_text = text.capacity() < sizeof(std::string);
  return sizeof(std::string) + (inline_text ? 0 : text.capacity() + 1 + kPerBlock);
}

template <class T>
std::size_t vector_bytes(const std::vector<T>& items) {
  return sizeof(items) + (items.capacity() ? items.capacity() * sizeof(T) + kPerBlock : 0);
}

std::size_t strings_bytes(const std::vector<std::string>& texts) {
  std::size_t bytes = vector_bytes(texts) - texts.capacity() * sizeof(std::string);
  for (const auto& text : texts) bytes += string_bytes(text);
  return bytes + (texts.capacity() - texts.size()) * sizeof(std::string);
}

std::size_t vectors_bytes(const std::vector<std::vector<float>>& vectors) {
  std::size_t bytes = vector_bytes(vectors);
  for (const auto& vector : vectors) bytes += vector_bytes(vector) - sizeof(vector);
  return bytes;
}

// A map node: its two texts and the tree's links.
std::size_t metadata_bytes(const std::map<std::string, std::string>& metadata) {
  std::size_t bytes = 0;
  for (const auto& [key, value] : metadata) bytes += string_bytes(key) + string_bytes(value) + 32 + kPerBlock;
  return bytes;
}

}  // namespace

// Counted as the heap holds it (each text's and vector's own block and
// overhead, their capacity rather than their length), since a file of many
// short words or chunks holds several times its text in such overhead.
std::size_t held_bytes(const PreparedDocument& document) {
  std::size_t bytes = sizeof(PreparedDocument) + string_bytes(document.text) + string_bytes(document.file_path);
  bytes += strings_bytes(document.chunks) + vectors_bytes(document.vectors);
  bytes += strings_bytes(document.chunk_ids);
  if (document.terms) bytes += strings_bytes(*document.terms);
  if (document.sheets)
    for (const auto& sheet : *document.sheets) {
      bytes += strings_bytes(sheet.headers);
      for (const auto& row : sheet.rows) {
        bytes += vector_bytes(row);
        for (const auto& cell : row) bytes += cell.is_string() ? string_bytes(cell.get_ref<const std::string&>()) + kPerBlock : 0;
      }
    }
  if (document.semantic) {
    if (document.semantic->found) {
      for (const auto& entity : document.semantic->found->entities)
        bytes += sizeof(entity) + string_bytes(entity.id) + string_bytes(entity.entity_type) + string_bytes(entity.name) +
                 metadata_bytes(entity.metadata);
      for (const auto& relationship : document.semantic->found->relationships)
        bytes += sizeof(relationship) + string_bytes(relationship.subject_id) + string_bytes(relationship.predicate) +
                 string_bytes(relationship.object_id) + metadata_bytes(relationship.metadata);
    }
    for (const auto& line : document.semantic->memberships)
      bytes += sizeof(line) + string_bytes(line.person) + string_bytes(line.organisation);
  }
  if (document.okf) {
    bytes += string_bytes(document.okf->document.body);
    bytes += strings_bytes(document.okf->chunks) + vectors_bytes(document.okf->vectors);
  }
  return bytes;
}

namespace {

// How many prepared files may wait for the writer, and how much memory they
// may hold between them: the writer stores up to kMaxFilesPerTransaction of
// them in one transaction, and while it does, as many more get ready for the
// next, so each commit is paid once for many files.
constexpr std::size_t kFilesWaitingForTheWriter = 4096;
// A file of 8 MB without a space holds about 20 MB once prepared (its
// 4,000-byte chunks twice over, as texts and as terms, and their vectors):
// at 64 MB three of them waited beside the one being written, the most of
// the service's peak; short notes meet the count long before these bytes.
constexpr std::size_t kWaitingBytes = std::size_t{32} << 20;

// At most this many files in one transaction. Each commit writes again
// every page of the indexes its rows touched (the chunk ids fall all over
// theirs), so fewer, larger commits write far less. The time budget, not
// this, is what ends a batch of small notes: a cap of 128 ended them after
// a third of it, and ten thousand short notes paid three times the commits
// (a third more of the writer's time) for it.
constexpr std::size_t kMaxFilesPerTransaction = 2048;

// A writer that has caught up with the preparing threads would otherwise
// commit each few files as they come: at one core a run of documents took a
// commit every 25 ms, each writing again the leaves of the chunk ids' index
// and a segment of the full-text index, a sixth of the run's CPU time. So
// once a batch has stored all it took, the next waits, outside the write
// gate, while files are still being prepared, until this long after it
// ended or until the files waiting make a batch worth its commit. A save on
// its own, or the last file of a run, is stored at once.
constexpr auto kGatherWindow = std::chrono::milliseconds(150);
constexpr std::size_t kGatherFiles = 256;
constexpr std::size_t kGatherBytes = std::size_t{16} << 20;
// The preparing threads are asked this often whether any file is still on
// its way (they do not wake the writer when they run out).
constexpr auto kGatherLook = std::chrono::milliseconds(10);
// How long the writer thread waits for more files before it ends.
constexpr auto kWriterIdle = std::chrono::seconds(5);
// A run of writing is over once no file came for this long: the memory it
// took is given back then, not kept for files that may never come. Files of
// a run follow each other far faster.
constexpr auto kRunOver = std::chrono::milliseconds(500);

// What joining the held chunk rows to the index at the end of a batch
// costs per chunk, as the last batches found: that time counts against the
// budget too, before it is spent.
std::atomic<double> join_seconds_per_chunk{0.0};
std::atomic<bool> writer_thread_allowed{true};
std::atomic<std::size_t> commits_of_batches{0};

IngestionError storage_error(std::string_view what, const db::DbError& e) {
  return IngestionError::embedding(fmt::format("{}: {}", what, e.display()));
}

// How long the writer waits before it tries again after a write failed for
// lack of space or an I/O error: growing from the first to the longest.
constexpr auto kFirstWriteRetry = std::chrono::milliseconds(500);
constexpr auto kLongestWriteRetry = std::chrono::seconds(5);

constexpr std::string_view kRolledBack = "the transaction was rolled back";

// A failed outcome that is the store's fault, not the file's: the disk full
// or an I/O error (as the database library words them), or a file whose
// rows went with a transaction another file's failure ended. The file is
// kept and stored again; nothing about the file itself is wrong.
enum class WriteFault { None, DiskFull, Io, RolledBack };

WriteFault write_fault_of(const Stored& outcome) {
  if (outcome) return WriteFault::None;
  const std::string& text = outcome.error().message();
  if (text.find(db::kDiskFullText) != std::string::npos) return WriteFault::DiskFull;
  if (text.find("disk I/O error") != std::string::npos) return WriteFault::Io;
  if (text.find(kRolledBack) != std::string::npos) return WriteFault::RolledBack;
  return WriteFault::None;
}

struct Queued {
  std::unique_ptr<StoreJob> job;
  std::size_t bytes = 0;
  std::optional<Stored> outcome;
  std::vector<db::DeferredUpsertHooks::Call> after_commit;  // the file's concept write-backs
  std::shared_ptr<bool> done = std::make_shared<bool>(false);  // under the queue's lock
  bool held_back = false;  // waited while writes were paused; under the queue's lock
  bool stood_in = false;   // its file's rows are a later job's of its batch
};

struct WriterQueue {
  std::mutex mutex;
  std::condition_variable changed;  // a job came, a batch ended, room was freed, the writer thread ended
  std::deque<std::unique_ptr<Queued>> waiting;
  std::size_t files = 0, bytes = 0;  // the room taken: jobs waiting and in hand
  bool writing = false;
  bool writer_thread = false;
  bool stopping = false;
  // Writes fail for lack of space or an I/O error: said once, and the files
  // wait for a later try, at `retry_delay`. Near the edge of a full disk a
  // smaller batch may still fit (the log's tail the failed one grew is
  // there to reuse) before the disk fills again, so the pause ends only
  // once every file it held back (`held_back` of them wait) is stored:
  // one pause, one resume, however the writes flicker meanwhile.
  bool paused = false;
  std::size_t held_back = 0;
  std::chrono::milliseconds retry_delay = kFirstWriteRetry;
  // Files per batch: halved after each batch that failed for lack of space,
  // so that whatever space there is gets used, and doubled again after
  // each that commits.
  std::size_t batch_files = kMaxFilesPerTransaction;
  // When the writer thread's last batch ended, and whether its budget left
  // files of it unwritten (the writer is behind: no reason to wait).
  std::chrono::steady_clock::time_point last_batch_end{};
  bool last_batch_cut = false;
  common::OwnedThreads threads;  // the writer thread, joined once it has ended
};

WriterQueue& writer_queue() {
  static auto* queue = new WriterQueue();  // lives as long as the process
  return *queue;
}

// One file's rows inside the writer's transaction, under a savepoint of
// its own: its old chunks go, its new chunks and tables, its graph link,
// its file-cache row, its timeline entry and its semantic stage come, all
// together or none (then the old chunks stay and the file, not cached, is
// processed again when next seen). The cache keeps the time and size read
// before processing began. With `rows`, the timeline entry and the
// file-cache row are handed back there instead, once the savepoint is
// released, for the batch to write with the others (as it does the graph
// links it holds).
struct BatchRows {
  std::vector<std::string> timeline;  // the stored files' "File_Added" entries
  std::vector<db::FileCacheRow> cache;
};

// `no_rows` (when given) holds the canonical paths of the batch that had
// no chunk rows when the batch began: the first file of such a path has no
// earlier rows to remove (the batch holds the write lock throughout), and
// takes its path out so that a second file of it in the batch looks again.
Stored store_file_rows(db::Connection& conn, const StoreJob& job, BatchRows* rows,
                       std::unordered_set<std::string>* no_rows) {
  const std::string& path = job.path;
  const std::string& db_path = job.db_path;
  auto savepoint = db::Transaction::savepoint(conn, "file");
  if (!savepoint) return common::Err(storage_error("Cannot open database for chunk storage", db::query_error(savepoint.error())));
  // Deleted or moved away while it was read: the watcher's purge may have
  // run already, so the rows of this pass must not outlive the file. Looked
  // at inside the transaction: a removal after this waits for the commit
  // before its purge can write.
  if (std::error_code ec; !fs::is_regular_file(path, ec)) {
    if (auto purged = db::purge_file_records_conn(conn, path); !purged)
      return common::Err(storage_error("Cannot remove the index of a removed file", purged.error()));
    if (auto released = savepoint->commit(); !released)
      return common::Err(storage_error("Cannot commit the file's index", db::query_error(released.error())));
    return common::Err(IngestionError::document_extraction(path, std::string(kRemovedBeforeStored)));
  }
  const bool none_earlier = no_rows && no_rows->erase(db::canonical_file_path(path)) > 0;
  if (!none_earlier)
    if (auto cleared = db::delete_file_embeddings(db_path, path); !cleared)
      return common::Err(storage_error("Cannot remove the earlier chunks", cleared.error()));
  Stored stored = std::size_t{0};
  try {
    stored = store_prepared_document(job.document, db_path, job.reporter);
  } catch (const std::exception& e) {
    stored = common::Err(IngestionError::document_extraction(path, e.what()));
  }
  if (!stored) return stored;
  const std::size_t chunks = *stored;
  std::string entry;
  std::optional<db::FileCacheRow> cache_row;
  if (chunks >= 1) {
    relink_cached_file_to_graph(db_path, path);
    if (rows)
      cache_row = db::FileCacheRow{path, job.mtime, job.size, std::nullopt};
    else if (auto cached = db::update_file_cache(db_path, path, job.mtime, job.size); !cached)
      return common::Err(storage_error("Cannot record the indexed file", cached.error()));
    const std::string name = fs::path(path).filename().string();
    const std::string shown = !name.empty() && common::is_valid_utf8(name) ? name : path;
    entry = fmt::format("Indexed {} ({} chunk{})", shown, chunks, chunks == 1 ? "" : "s");
    if (!rows)
      if (auto logged = db::insert_timeline_event(db_path, "File_Added", entry); !logged)
        common::log_error("Could not add the timeline entry for {}: {}", path, logged.error().display());
    try {
      finish_stored_document(job.document, chunks, db_path, job.reporter);
    } catch (const std::exception& e) {
      common::log_error("Semantic stage failed for {}: {}", path, e.what());
    }
  } else if (rows) {
    cache_row = db::FileCacheRow{path, job.mtime, job.size, std::string(db::kNoExtractableContentReason)};
  } else if (auto cached =
                 db::update_file_cache_skipped(db_path, path, job.mtime, job.size, db::kNoExtractableContentReason);
             !cached) {
    common::log_error("Could not cache skipped file {}: {}", path, cached.error().display());
  }
  if (auto released = savepoint->commit(); !released)
    return common::Err(storage_error("Cannot commit the file's index", db::query_error(released.error())));
  if (rows && !entry.empty()) rows->timeline.push_back(std::move(entry));
  if (cache_row) rows->cache.push_back(std::move(*cache_row));
  return chunks;
}

// The manifest rows the first `taken` jobs carry (but those of jobs that
// go back to the queue), through one statement; a failure is logged, as
// the manifest's own writes log theirs, and the next rescan finds those
// files changed again.
void write_manifest_rows(db::Connection& conn, const std::vector<Queued*>& batch, std::size_t taken,
                         const std::vector<std::size_t>& stored_as) {
  std::vector<db::SyncManifestRow> rows;
  for (std::size_t i = 0; i < taken; ++i)
    if (batch[i]->job->manifest_row && stored_as[i] < taken) rows.push_back(*batch[i]->job->manifest_row);
  if (auto written = db::upsert_sync_manifest_entries(conn, rows); !written)
    common::log_error("Could not record {} file(s) in the sync manifest: {}", rows.size(), written.error().display());
}

// For each job of the batch, the job whose rows stand for its file: the
// last of the batch with the same canonical path (the file as it was read
// last), itself for most. Rows of the same file from two jobs of one
// transaction would all stand (the held rows of the first are not yet in
// the index when the second removes the file's earlier rows), and the
// file's chunks would be stored twice: the earlier job stores nothing and
// ends with the later one's outcome. Rows of device sync's manifest are
// written for every job.
std::vector<std::size_t> later_job_of_each_file(const std::vector<Queued*>& batch) {
  std::vector<std::size_t> stored_as(batch.size());
  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t i = batch.size(); i-- > 0;) {
    stored_as[i] = i;
    if (batch[i]->job->manifest_only) continue;
    const auto [at, first_seen] = last.try_emplace(db::canonical_file_path(batch[i]->job->path), i);
    if (!first_seen) stored_as[i] = at->second;
  }
  return stored_as;
}

// Stores a leading part of the batch in one transaction: files are added
// until the budget is spent (the first stored always goes), and the ones left get
// no outcome. With `together`, the chunk rows of all its files join the
// index at the end in one statement (see HeldChunkRows); if that statement
// fails, nothing is committed and the answer is false, so that the caller
// can store the batch again a file at a time, where a bad row fails only
// its own file.
bool write_batch_once(const std::vector<Queued*>& batch, bool together) {
  const std::string& db_path = batch.front()->job->db_path;
  auto unit = db::UnitOfWork::begin(db_path, db::Durability::Rebuildable);
  // The writers' turn did not come in time (the console names who holds
  // it): the files go back to the queue for the next try.
  if (!unit && unit.error().text().find(db::kDatabaseLockedText) != std::string::npos) return true;
  if (!unit) {
    for (Queued* queued : batch)
      queued->outcome = common::Err(storage_error("Cannot open database for chunk storage", unit.error()));
    return true;
  }
  // The wait for the gate does not count: the budget is the time this
  // batch keeps the others waiting.
  const auto began = std::chrono::steady_clock::now();
  const auto budget = db::write_batch_budget();
  // An agent's or the window's write waiting for the turn ends the batch
  // after the file in hand: a batch that gathered its files spends its whole
  // budget, which someone waiting would otherwise sit through.
  const db::WriteGate* gate = db::write_gate_for(db_path);
  std::optional<db::HeldChunkRows> held;
  std::optional<db::HeldFileLinks> links;
  if (together) {
    auto opened = db::HeldChunkRows::open(unit->connection());
    if (!opened) return false;
    held.emplace(std::move(opened).value());
    links.emplace();
  }
  std::vector<Queued*> stored;
  BatchRows rows;  // when together
  const std::vector<std::size_t> stored_as = later_job_of_each_file(batch);
  // Which of the batch's paths have no chunk rows, asked once for them all:
  // a file new to the index then skips the removal of rows it never had
  // (after the file cache was cleared a file new to the cache may still
  // have rows, so the cache cannot tell). Without the answer each file
  // removes its rows as it would alone.
  std::optional<std::unordered_set<std::string>> no_rows;
  if (together) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (!batch[i]->job->manifest_only && stored_as[i] == i) paths.push_back(db::canonical_file_path(batch[i]->job->path));
    if (auto holding = db::sources_with_chunk_rows(db_path, paths)) {
      no_rows.emplace();
      for (std::string& path : paths)
        if (!holding->contains(path)) no_rows->insert(std::move(path));
    }
  }
  std::size_t held_chunks = 0, taken = 0, attempted = 0;
  const double join_cost = together ? join_seconds_per_chunk.load() : 0.0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // A job that a later one of the batch stands for takes no time: it is
    // taken whatever is left of the budget.
    if (stored_as[i] != i) {
      taken = i + 1;
      continue;
    }
    const auto joining = std::chrono::duration<double>(join_cost * static_cast<double>(held_chunks));
    if (attempted > 0 &&
        (std::chrono::steady_clock::now() - began + joining >= budget || db::foreground_writer_waiting(gate)))
      break;
    Queued& queued = *batch[i];
    db::DeferredUpsertHooks write_backs;
    taken = i + 1;
    ++attempted;
    queued.outcome = queued.job->manifest_only ? Stored(std::size_t{0})
                                               : store_file_rows(unit->connection(), *queued.job, together ? &rows : nullptr,
                                                               no_rows ? &*no_rows : nullptr);
    if (held) held->end_file(queued.outcome->ok());
    if (links) links->end_file(queued.outcome->ok());
    if (*queued.outcome) {
      queued.after_commit = write_backs.take();
      stored.push_back(&queued);
      held_chunks += **queued.outcome;
    }
    // A failure that ends the whole transaction (the disk full, say) leaves
    // nothing for the rest of the batch to join: they fail as it did.
    if (!unit->connection().in_transaction()) {
      const IngestionError lost =
          IngestionError::embedding(fmt::format("Cannot commit the file's index: {}", kRolledBack));
      for (Queued* earlier : stored) earlier->outcome = common::Err(lost);
      for (std::size_t k = i + 1; k < batch.size(); ++k) batch[k]->outcome = common::Err(lost);
      for (Queued* each : batch) each->after_commit.clear();
      return true;
    }
  }
  if (held) {
    const auto joined = std::chrono::steady_clock::now();
    auto released = held->release();
    if (released && held_chunks > 0) {
      const double per_chunk =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - joined).count() / static_cast<double>(held_chunks);
      join_seconds_per_chunk.store(join_cost > 0 ? (join_cost + per_chunk) / 2 : per_chunk);
    }
    if (!released) {
      common::log_info("The chunk rows of {} files could not join the index together ({}); storing them a file at a time",
                       stored.size(), released.error().display());
      return false;
    }
    // The stored files' outcomes, all at once; they fail as a file's own
    // would, so a failure stores the batch again a file at a time.
    if (auto cached = db::record_file_cache_rows(db_path, rows.cache); !cached) {
      common::log_info("The file-cache rows of {} files could not be written together ({}); storing them a file at a time",
                       rows.cache.size(), cached.error().display());
      return false;
    }
    // The stored files' graph links, all at once; a failure is logged, as
    // for one file.
    if (auto written = links->write(db_path); !written)
      common::log_error("Failed to relink cached file to graph: {}", written.error().display());
    if (!rows.timeline.empty())
      if (auto logged = db::insert_timeline_events(db_path, "File_Added", rows.timeline); !logged)
        common::log_error("Could not add the timeline entries of {} files: {}", rows.timeline.size(),
                          logged.error().display());
  }
  // A job whose later one the budget left goes back to the queue with it.
  write_manifest_rows(unit->connection(), batch, taken, stored_as);
  if (auto committed = unit->commit(); !committed) {
    for (Queued* queued : stored) {
      queued->outcome = common::Err(storage_error("Cannot commit the file's index", committed.error()));
      queued->after_commit.clear();
    }
  } else {
    commits_of_batches.fetch_add(1, std::memory_order_relaxed);
  }
  for (std::size_t i = 0; i < taken; ++i)
    if (stored_as[i] != i && stored_as[i] < taken) {
      batch[i]->outcome = batch[stored_as[i]]->outcome;
      batch[i]->stood_in = true;
    }
  return true;
}

void write_batch(const std::vector<Queued*>& batch) {
  if (write_batch_once(batch, true)) return;
  for (Queued* queued : batch) {
    queued->outcome.reset();
    queued->after_commit.clear();
    queued->stood_in = false;
  }
  write_batch_once(batch, false);
}

// The next batch of queued files of one database, taken off the queue.
std::vector<std::unique_ptr<Queued>> take_batch(WriterQueue& queue) {
  std::vector<std::unique_ptr<Queued>> batch;
  const std::string batch_db = queue.waiting.front()->job->db_path;
  for (auto it = queue.waiting.begin(); it != queue.waiting.end() && batch.size() < queue.batch_files;) {
    if ((*it)->job->db_path != batch_db) {
      ++it;
      continue;
    }
    batch.push_back(std::move(*it));
    it = queue.waiting.erase(it);
  }
  return batch;
}

// What a finished file's report needs once its job is gone.
struct Report {
  std::string path;
  std::string line;  // "Processed ..." when stored, else empty
  Stored outcome;
  std::vector<db::DeferredUpsertHooks::Call> after_commit;
  std::function<void(Stored)> finished;
};

// The reports of one batch, in its order: first every line (the debug
// log's), then every write-back, then every callback, as the writer ran
// them; then the console's one line for the batch.
void run_reports(std::vector<Report>& reports) {
  for (const Report& report : reports)
    if (!report.line.empty()) common::log_detail_line(report.line);
  for (Report& report : reports) {
    try {
      db::DeferredUpsertHooks::run(report.after_commit);
    } catch (...) {
      common::log_error("Writing back the concept file {} failed", report.path);
    }
  }
  for (Report& report : reports) {
    try {
      report.finished(std::move(report.outcome));
    } catch (...) {
      common::log_error("Reporting the outcome of {} failed", report.path);
    }
  }
  note_batch_stored();
}

// Whether this is the writer's own thread (not a thread writing its own
// job for want of one).
thread_local bool on_writer_thread = false;

void run_finished(Queued& queued) {
  try {
    queued.job->finished(std::move(*queued.outcome));
  } catch (...) {
    common::log_error("Reporting the outcome of {} failed", queued.job->path);
  }
}

// What a written batch tells of the pause, under the queue's lock: a batch
// that failed for lack of space or an I/O error begins one (or goes on
// with it) and holds back every file waiting; one that committed ends it
// once no file it held back still waits. The console hears once that
// writes fail, in plain words, and once that they succeed again.
struct PauseNews {
  bool paused = false, resumed = false;
  WriteFault fault = WriteFault::None;
  void say() const {
    if (paused && fault == WriteFault::DiskFull)
      common::log_error("disk full: indexing paused; the files waiting are stored once there is space again");
    else if (paused)
      common::log_error("write error (disk I/O): indexing paused; the files waiting are stored once writes succeed again");
    if (resumed) common::log_info("Writes succeed again: indexing resumed");
  }
};

PauseNews note_write_outcome(WriterQueue& queue, WriteFault fault, std::size_t faulted, bool committed) {
  PauseNews news;
  news.fault = fault;
  if (fault == WriteFault::DiskFull || fault == WriteFault::Io) {
    news.paused = !queue.paused;
    queue.paused = true;
    for (auto& queued : queue.waiting)
      if (!std::exchange(queued->held_back, true)) ++queue.held_back;
    queue.batch_files = std::max<std::size_t>(1, faulted / 2);
  } else if (fault == WriteFault::None && committed) {
    queue.batch_files = std::min(queue.batch_files * 2, kMaxFilesPerTransaction);
    queue.retry_delay = kFirstWriteRetry;
    if (queue.paused && queue.held_back == 0) {
      news.resumed = true;
      queue.paused = false;
    }
  }
  return news;
}

// The log is folded in once it holds this much and a quarter of the
// database, and has kept growing for kGrowthsBeforeFold batches (or takes
// kLogWorthSaying).
constexpr std::uintmax_t kLogFloor = std::uintmax_t{16} << 20;
constexpr int kGrowthsBeforeFold = 3;
// How long a fold between batches waits for readers to let go, holding the
// writers back meanwhile, and how many batches pass before a fold that a
// reader kept from happening is tried again.
constexpr std::chrono::milliseconds kFoldReaderWait{100};
constexpr int kBatchesBetweenFolds = 8;
// A log kept from being folded is said on the console once it reaches this
// and twice the database: by then it is taking disk space the user sees.
constexpr std::uintmax_t kLogWorthSaying = std::uintmax_t{256} << 20;

// A long run of batches (a first index) grows the write-ahead log with
// every commit: the background checkpoints fold it in, but with readers
// coming and going they never get to start it again from its beginning,
// and the log outgrew the database itself. Between batches, once the log
// holds more than a quarter of the database (and at least kLogFloor) and
// has grown batch after batch, the writer folds it in and cuts it. A log
// the background checkpoints do start again stops growing (its file keeps
// the size of the most it held, a batch or two) and is left alone: folding
// it from here waited for the background checkpoint and the disk each
// time, a quarter of the writer's time on short notes. A reader holding a
// snapshot keeps the fold from happening: the writer waits for it only
// briefly and tries again a few batches later, so the log is cut soon
// after the reader lets go (the file never grows again once the background
// checkpoints restart it from its beginning, so its size alone cannot say
// when to try again).
void keep_log_small(const std::string& db_path) {
  // What the writer knows of each database's log between batches.
  struct LogWatch {
    std::uintmax_t held = 0;      // what the log held after the last batch
    int growths = 0;              // batches in a row it grew past the bound
    std::optional<int> retry_in;  // batches before a fold a reader kept off is tried again
    bool said = false;            // the console was told the log has grown
  };
  // Never destroyed: the writer thread may still be here while the process
  // runs its exit handlers.
  static auto& mutex = *new std::mutex;
  static auto& watches = *new std::map<std::string, LogWatch>;
  std::error_code ec;
  const std::uintmax_t log = fs::file_size(db_path + "-wal", ec);
  if (ec) return;
  const std::uintmax_t database = fs::file_size(db_path, ec);
  if (ec) return;
  {
    std::lock_guard<std::mutex> guard(mutex);
    LogWatch& watch = watches[db_path];
    const std::uintmax_t bound = std::max(kLogFloor, database / 4);
    // What the log holds, not its file: the file keeps the size of the
    // most it ever held, and after a cut grows back for a few batches.
    const std::uintmax_t held = db::write_ahead_log_held_bytes(db_path);
    watch.growths = held >= bound && held > watch.held ? watch.growths + 1 : 0;
    watch.held = held;
    if (watch.retry_in && --*watch.retry_in > 0) return;
    if (log < bound) return;
    // A log the user would notice is cut however it got there.
    if (!watch.retry_in && watch.growths < kGrowthsBeforeFold && log < kLogWorthSaying) return;
  }
  auto cut = db::checkpoint_truncate(db_path, kFoldReaderWait);
  std::lock_guard<std::mutex> guard(mutex);
  LogWatch& watch = watches[db_path];
  if (cut) {
    if (std::exchange(watch.retry_in, std::nullopt))
      common::log_detail("The write-ahead log is folded into the database again");
    if (std::exchange(watch.said, false)) common::log_info("The write-ahead log is folded into the database again");
    return;
  }
  // Agents and the window reading while files are stored keep a fold off
  // now and then: that is the ordinary course, for the debug log. Only a
  // log that keeps growing is the user's concern (disk space).
  if (!watch.retry_in)
    common::log_detail("Could not fold the write-ahead log into the database ({}); trying again later",
                       cut.error().display());
  if (log >= std::max(kLogWorthSaying, 2 * database) && !std::exchange(watch.said, true))
    common::log_error("The write-ahead log has grown to {} MB beside a database of {} MB: readers keep it from "
                      "being folded in ({}); trying again as they let go",
                      log >> 20, database >> 20, cut.error().display());
  watch.retry_in = kBatchesBetweenFolds;
}

// Writes one batch with the queue's lock released, then reports what was
// finished and gives the rest back to the queue.
void write_one_batch(WriterQueue& queue, std::unique_lock<std::mutex>& lock) {
  queue.writing = true;
  std::vector<std::unique_ptr<Queued>> batch = take_batch(queue);
  const std::string batch_db = batch.front()->job->db_path;
  lock.unlock();
  std::vector<Queued*> jobs;
  for (auto& queued : batch) jobs.push_back(queued.get());
  // What was stored before a throw went with the rolled-back transaction.
  auto fail_all = [&](const std::string& why) {
    for (Queued* queued : jobs) {
      queued->outcome = common::Err(IngestionError::embedding("Cannot store the file: " + why));
      queued->after_commit.clear();
    }
  };
  try {
    write_batch(jobs);
  } catch (const std::exception& e) {
    fail_all(e.what());
  } catch (...) {
    fail_all("unexpected failure");
  }
  // A file that failed through no fault of its own goes back with those the
  // budget left, to be stored once writes succeed again.
  WriteFault fault = WriteFault::None;
  std::size_t faulted = 0;
  bool committed = false;
  for (auto& queued : batch) {
    if (!queued->outcome) continue;
    const WriteFault of_file = write_fault_of(*queued->outcome);
    committed = committed || queued->outcome->ok();
    if (of_file == WriteFault::None) continue;
    ++faulted;
    if (fault == WriteFault::None || of_file != WriteFault::RolledBack) fault = of_file;
    queued->outcome.reset();
    queued->after_commit.clear();
    queued->stood_in = false;
  }
  std::vector<std::unique_ptr<Queued>> finished, left;
  for (auto& queued : batch) (queued->outcome ? finished : left).push_back(std::move(queued));
  if (on_writer_thread) {
    // The lines, write-backs and callbacks of the batch go to a preparing
    // thread while this one writes the next batch: they were a tenth of the
    // writer's time on short notes. The files' room is freed at once (the
    // preparing threads that would run them may be waiting for it), so
    // what the reports keep of a file is only what they need.
    std::vector<Report> reports;
    reports.reserve(finished.size());
    for (auto& queued : finished) {
      const bool said = *queued->outcome && !queued->stood_in;
      Report report{queued->job->path, said ? stored_document_line(queued->job->document, **queued->outcome) : "",
                    std::move(*queued->outcome), std::move(queued->after_commit), std::move(queued->job->finished)};
      reports.push_back(std::move(report));
    }
    post_preparation([reports = std::make_shared<std::vector<Report>>(std::move(reports))] { run_reports(*reports); });
  } else {
    for (const auto& queued : finished)
      if (*queued->outcome && !queued->stood_in) report_stored_document(queued->job->document, **queued->outcome);
    for (auto& queued : finished) {
      try {
        db::DeferredUpsertHooks::run(queued->after_commit);
      } catch (...) {
        common::log_error("Writing back the concept file {} failed", queued->job->path);
      }
    }
    for (auto& queued : finished) run_finished(*queued);
    if (!finished.empty()) note_batch_stored();
  }
  std::size_t freed = 0;
  for (const auto& queued : finished) freed += queued->bytes;
  lock.lock();
  for (auto it = left.rbegin(); it != left.rend(); ++it) queue.waiting.push_front(std::move(*it));
  for (auto& queued : finished) {
    *queued->done = true;
    queue.held_back -= queued->held_back ? 1 : 0;
  }
  const PauseNews news = note_write_outcome(queue, fault, faulted, committed);
  queue.files -= finished.size();
  queue.bytes -= freed;
  queue.writing = false;
  if (on_writer_thread) {
    queue.last_batch_end = std::chrono::steady_clock::now();
    queue.last_batch_cut = !left.empty();
  }
  queue.changed.notify_all();
  // The jobs (and the prepared documents they hold) go once off the lock.
  lock.unlock();
  if (on_writer_thread) {
    // Freeing a batch's documents (their memory came from the preparing
    // threads' arenas, each free waiting for that arena's lock while its
    // thread allocates) and the walk over every arena that gives the pages
    // back took about a tenth of the writer's time on short notes: a
    // preparing thread does both while this one writes the next batch.
    post_preparation([jobs = std::make_shared<std::vector<std::unique_ptr<Queued>>>(std::move(finished)), freed] {
      jobs->clear();
      give_back_freed_memory(freed);
    });
  } else {
    finished.clear();
    give_back_freed_memory(freed);
  }
  news.say();
  if (fault == WriteFault::None) keep_log_small(batch_db);
  lock.lock();
  if (fault != WriteFault::None && fault != WriteFault::RolledBack) {
    // Paused: the next try waits, unless the process stops meanwhile. The
    // wait grows only once a single file no longer fits: a smaller batch
    // is worth trying soon.
    const auto delay = queue.retry_delay;
    if (faulted <= 1)
      queue.retry_delay = std::min(delay * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestWriteRetry));
    queue.changed.wait_for(lock, delay, [&] { return queue.stopping; });
  }
}

// Under the queue's lock, which it lets go while it waits.
template <typename Unwanted>
void gather_files(WriterQueue& queue, std::unique_lock<std::mutex>& lock, const Unwanted& unwanted) {
  if (queue.last_batch_cut) return;
  const auto until = queue.last_batch_end + kGatherWindow;
  while (!queue.stopping && !unwanted() && queue.files < kGatherFiles && queue.bytes < kGatherBytes) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    lock.unlock();
    const bool coming = preparing_any();
    lock.lock();
    if (!coming) return;
    queue.changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kGatherLook, until - now));
  }
}

void writer_thread_body() {
  common::name_this_thread("ra-writer");
  on_writer_thread = true;
  WriterQueue& queue = writer_queue();
  std::unique_lock<std::mutex> lock(queue.mutex);
  // Ends once idle for a while, or once no writer thread is allowed and
  // nothing waits (what waits when it ends would wait for nobody).
  const auto unwanted = [&] { return !writer_thread_allowed.load() && queue.waiting.empty() && !queue.writing; };
  bool run_memory_given_back = true;
  for (;;) {
    if (!queue.changed.wait_for(lock, run_memory_given_back ? kWriterIdle : kRunOver, [&] {
          return queue.stopping || unwanted() || (!queue.waiting.empty() && !queue.writing);
        })) {
      if (!queue.waiting.empty()) continue;
      if (run_memory_given_back) break;
      lock.unlock();
      give_back_idle_memory();
      lock.lock();
      run_memory_given_back = true;
      continue;
    }
    if (queue.stopping || unwanted()) break;
    gather_files(queue, lock, unwanted);
    if (queue.stopping || unwanted()) break;
    write_one_batch(queue, lock);
    run_memory_given_back = false;
  }
  queue.writer_thread = false;
  // A file queued after the last wait timed out finds no writer thread
  // and writes itself.
  queue.changed.notify_all();
}

bool has_room(const WriterQueue& queue, std::size_t bytes) {
  return queue.files == 0 || (queue.files < kFilesWaitingForTheWriter && queue.bytes + bytes <= kWaitingBytes);
}

}  // namespace

bool removed_before_stored(const Stored& outcome) {
  return !outcome && outcome.error().kind() == IngestionError::Kind::DocumentExtraction &&
         outcome.error().message() == kRemovedBeforeStored;
}

void allow_writer_thread(bool allowed) {
  WriterQueue& queue = writer_queue();
  std::unique_lock<std::mutex> lock(queue.mutex);
  writer_thread_allowed.store(allowed);
  queue.changed.notify_all();
  if (!allowed) {
    queue.changed.wait(lock, [&] { return !queue.writer_thread; });
    lock.unlock();
    queue.threads.stop();
  }
}

void submit_store_job(std::unique_ptr<StoreJob> job) {
  auto queued = std::make_unique<Queued>();
  queued->bytes = held_bytes(job->document);
  queued->job = std::move(job);
  const std::shared_ptr<bool> done = queued->done;
  WriterQueue& queue = writer_queue();
  std::unique_lock<std::mutex> lock(queue.mutex);
  queue.changed.wait(lock, [&] { return queue.stopping || has_room(queue, queued->bytes); });
  // The process is ending: nothing more is stored, and the caller waits
  // for the end.
  if (queue.stopping) queue.changed.wait(lock, [] { return false; });
  ++queue.files;
  queue.bytes += queued->bytes;
  if (queue.paused) {
    queued->held_back = true;
    ++queue.held_back;
  }
  queue.waiting.push_back(std::move(queued));
  if (!queue.writer_thread && writer_thread_allowed.load()) {
    try {
      queue.threads.start(writer_thread_body);
      queue.writer_thread = true;
    } catch (const std::system_error& e) {
      common::log_error("No writer thread ({}): this file is stored by the thread that prepared it", e.what());
    }
  }
  queue.changed.notify_all();
  while (!*done && !queue.writer_thread) {
    if (queue.stopping) queue.changed.wait(lock, [] { return false; });
    if (queue.writing) {
      queue.changed.wait(lock);
      continue;
    }
    write_one_batch(queue, lock);
  }
}

std::size_t batches_committed() { return commits_of_batches.load(std::memory_order_relaxed); }

void stop_storing() {
  WriterQueue& queue = writer_queue();
  std::unique_lock<std::mutex> lock(queue.mutex);
  queue.stopping = true;
  queue.changed.notify_all();
  queue.changed.wait(lock, [&] { return !queue.writing; });
  lock.unlock();
  queue.threads.stop();
}

bool storing_stopped() {
  WriterQueue& queue = writer_queue();
  std::lock_guard<std::mutex> lock(queue.mutex);
  return queue.stopping;
}

}  // namespace ingestion
