// The one writer of ingestion outcomes. A prepared file is handed over as a
// StoreJob and the writer thread stores the files that wait, a database at
// a time, in batches: one transaction per batch, each file under a
// savepoint of its own (its old chunks removed, its new chunks and tables,
// the file cache with the time and size read before processing began and
// the semantic stage's entities), so a failure leaves that file as it was
// and the others of the batch unaffected; the graph links and "File_Added"
// timeline entries of the files kept, and the sync manifest rows the jobs
// carry, are written together at the end of the batch, in its transaction. A batch ends after db::write_batch_budget() of
// writing or 2,048 files, whichever comes first; the writer then asks for the
// database again behind every writer that waited meanwhile (the write gate
// serves them in order), so no other writer waits longer than one batch.
// Vault files that storing a concept writes back are written once its
// batch has committed, never for rows that were rolled back.
//
// Once a job's outcome is final (its batch committed, or it failed), its
// `finished` runs on the writing thread, outside any transaction and lock.
// When no writer thread can be had, the thread that hands a job over writes
// batches itself until its own job is finished.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "db/sync_manifest.hpp"
#include "ingestion/extract/tabular_error.hpp"
#include "ingestion/pipeline.hpp"

namespace ingestion {

using Stored = common::Result<std::size_t, IngestionError>;

struct StoreJob {
  std::string path;
  std::string db_path;
  PreparedDocument document;
  std::string mtime;  // read before processing began
  std::int64_t size = 0;
  ProgressReporter reporter;
  std::function<void(Stored)> finished;
  // The file's row of device sync's manifest, hashed when it was read:
  // written in the batch whatever becomes of the file's index.
  std::optional<db::SyncManifestRow> manifest_row;
  // Only the manifest row: the file needs no indexing (its outcome is 0).
  bool manifest_only = false;
};

// The outcome of a file that was no longer on disk when its turn to be
// stored came: none of its rows are kept, and those of an earlier pass are
// purged with it, so the index never holds a path that has gone.
inline constexpr std::string_view kRemovedBeforeStored = "File does not exist on disk";
bool removed_before_stored(const Stored& outcome);

// Hands the job to the writer. Returns once there is room for it among
// the files waiting (at most 4,096 of them, and 32 MB between them; a file
// larger than that goes alone), and, without a writer thread, once the job
// is finished. After stop_storing it never returns: the process is ending.
void submit_store_job(std::unique_ptr<StoreJob> job);

// How many batches have committed in this process (each a transaction).
std::size_t batches_committed();

// No batch begins after this; returns once the batch in hand (if any) has
// committed or rolled back and the writer thread has ended. Files not yet written stay unwritten, to be
// indexed when next seen. For the end of the process.
void stop_storing();
bool storing_stopped();

// Whether a writer thread may be started (true unless set): with false,
// every file is stored by the thread that hands it over, as when the
// system has no thread to give, and the call returns once the writer
// thread running (if any) has written what waits and ended (and is
// joined). For tests of that path.
void allow_writer_thread(bool allowed);

// Roughly what a prepared file holds on the heap.
std::size_t held_bytes(const PreparedDocument& document);

}  // namespace ingestion
