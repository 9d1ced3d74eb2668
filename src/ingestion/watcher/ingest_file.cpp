#include "ingestion/watcher/ingest_file.hpp"

#include <filesystem>
#include <functional>
#include <exception>
#include <memory>
#include <semaphore>

#include "common/log.hpp"
#include "common/runtime_paths.hpp"
#include "common/text.hpp"
#include "db/chunk_store.hpp"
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

namespace {

// Whether the path is the profile file: named "profile.md" in any ASCII case
// and lying directly in the recorded vault folder, both folders compared
// with their links resolved.
bool is_recorded_profile_file(const std::string& path) {
  auto paths = common::get_runtime_paths();
  if (!paths || paths->watch_path.empty()) return false;
  const fs::path file(path);
  const std::string name = file.filename().string();
  if (!is_valid_utf8(name) || !common::ascii_iequals(name, "profile.md")) return false;
  std::error_code ec;
  const fs::path parent = fs::canonical(file.parent_path().empty() ? fs::path(".") : file.parent_path(), ec);
  if (ec) return false;
  const fs::path vault = fs::canonical(paths->watch_path, ec);
  if (ec) return false;
  return parent == vault;  // component by component
}

std::string display_name_of(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return !name.empty() && is_valid_utf8(name) ? name : path;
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

// One file's database work at a time. Every newly settled path has a thread
// of its own, so a folder of a thousand files dropped into the vault would
// otherwise run a thousand cache checks and processings against one
// database at once. Their writes then fail with "database is locked": a
// chunk insert that already reads (its full-text trigger) gets SQLITE_BUSY
// at once, without waiting out the busy timeout, whenever another writer is
// committing. Two writers are enough for that, so the others wait for a turn.
std::counting_semaphore<>& processing_gate() {
  static auto* gate = new std::counting_semaphore<>(1);  // lives as long as the process
  return *gate;
}

thread_local int turns_held = 0;

// An exception out of the processing (a read that fails part-way, say)
// would end this thread and with it the program; it becomes the file's
// extraction failure instead.
common::Result<std::size_t, IngestionError> process_guarded(const std::string& path, const std::string& db_path,
                                                            const ProgressReporter& reporter) {
  try {
    return process_document_inner(path, db_path, reporter);
  } catch (const std::exception& e) {
    return common::Err(IngestionError::document_extraction(path, e.what()));
  }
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

void process_file_with_status(const std::string& path, const std::string& db_path, const common::AppHandle& app) {
  InFlight guard(path);
  if (guard.duplicate()) {
    common::log_info("Skipping duplicate in-flight ingestion for: {}", path);
    return;
  }
  // The values from before processing go into the cache, so an edit made
  // while the file is processed shows as a change at the next discovery.
  const auto [mtime, size] = db::file_mtime_and_size(path);
  ProcessingTurn turn;
  emit_status(app, path, "processing", std::nullopt, std::nullopt, std::string("Starting ingestion..."));

  ProgressReporter reporter = std::make_shared<const std::function<void(const std::string&)>>(
      [app, path](const std::string& text) {
        common::log_info("[{}] {}", path, text);
        emit_status(app, path, "processing", std::nullopt, std::nullopt, text);
      });
  auto outcome = process_guarded(path, db_path, reporter);

  if (!outcome) {
    emit_status(app, path, "failed", outcome.error().display());
    return;
  }
  const std::size_t chunks = *outcome;
  const auto signed_size = static_cast<std::int64_t>(size);
  if (chunks >= 1) {
    (void)db::update_file_cache(db_path, path, mtime, signed_size);
    const std::string text =
        fmt::format("Indexed {} ({} chunk{})", display_name_of(path), chunks, chunks == 1 ? "" : "s");
    (void)db::insert_timeline_event(db_path, "File_Added", text);
    emit_status(app, path, "completed", std::nullopt, chunks);
    return;
  }
  const std::string reason = db::kNoExtractableContentReason;
  if (auto cached = db::update_file_cache_skipped(db_path, path, mtime, signed_size, reason); !cached)
    common::log_error("Could not cache skipped file {}: {}", path, cached.error().display());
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
  ProcessingTurn turn;

  const auto [mtime, size] = db::file_mtime_and_size(path);
  const auto signed_size = static_cast<std::int64_t>(size);
  auto valid = db::is_file_cache_valid(db_path, path, mtime, signed_size);
  if (!valid || !*valid) {
    common::log_info("Ingesting or updating changed file: {}", path);
    (void)db::delete_file_embeddings(db_path, path);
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
  (void)db::remove_file_cache(db_path, path);
  (void)db::delete_file_embeddings(db_path, path);
  process_file_with_status(path, db_path, app);
}

}  // namespace ingestion
