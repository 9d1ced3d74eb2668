#include "ingestion/watcher/rescan.hpp"
#include "ingestion/watcher/live_count.hpp"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "common/cores.hpp"
#include "common/log.hpp"
#include "common/owned_threads.hpp"
#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/checkpoint.hpp"
#include "db/connection_pool.hpp"
#include "db/chunk_store.hpp"
#include "db/graph_links.hpp"
#include "db/purge.hpp"
#include "db/settings.hpp"
#include "db/tombstone_purges.hpp"
#include "db/vault_files.hpp"
#include "db/watch_roots.hpp"
#include "ingestion/index_status.hpp"
#include "ingestion/vault_walk.hpp"
#include "ingestion/watcher/indexing_progress.hpp"
#include "ingestion/watcher/ingest_file.hpp"
#include "ingestion/watcher/preparers.hpp"
#include "ingestion/watcher/profile_file.hpp"
#include "ingestion/watcher/sync_manifest.hpp"
#include "ingestion/watcher/watch_root_fields.hpp"
#include "ingestion/watcher/watcher.hpp"
#include "ingestion/writers/task_mirror_files.hpp"
#include "platform/atomic_file.hpp"
#include "platform/data_dir.hpp"

namespace ingestion {

namespace fs = std::filesystem;

namespace {

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
  auto [in_path, in_prefix] = std::mismatch(path.begin(), path.end(), prefix.begin(), prefix.end());
  (void)in_path;
  return in_prefix == prefix.end();
}

// Whether `path` is `root` or below it, whole components compared on the
// canonical forms (so "/v" does not hold "/v2").
bool contains_componentwise(const std::string& root, const std::string& path) {
  const std::string r = db::canonical_file_path(root);
  const std::string p = db::canonical_file_path(path);
  if (p.size() < r.size() || p.compare(0, r.size(), r) != 0) return false;
  return p.size() == r.size() || p[r.size()] == '/' || r.back() == '/';
}

std::atomic<std::size_t>& walks_running() {
  static auto* count = new std::atomic<std::size_t>(0);  // lives as long as the process
  return *count;
}

// A first index of a folder leaves a log as large as the writes; the
// background checkpoints fold it in but never shrink the file. The walk is
// done once everything is folded into the database; the file is cut after.
void fold_log_after_walk(const std::string& db_path) {
  if (auto folded = db::checkpoint_restart(db_path); !folded)
    common::log_error("Could not checkpoint the database after indexing: {}", folded.error().display());
}

void cut_log_after_walk(const std::string& db_path) {
  if (auto cut = db::checkpoint_truncate(db_path); !cut)
    common::log_error("Could not checkpoint the database after indexing: {}", cut.error().display());
}

common::OwnedThreads& walk_threads() {
  static auto* threads = new common::OwnedThreads();  // never destroyed: a walk may start during exit
  return *threads;
}

// Starts `body` on a thread of its own that counts as a background walk.
template <class F>
bool spawn_walk(F body) {
  auto count = std::make_shared<LiveCount>(walks_running());
  try {
    walk_threads().start([count, body = std::move(body)]() mutable {
      common::name_this_thread("ra-walk");
      const db::ReadsBesideSearches not_searches;
      body();
    });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// What the primary root needs before its walk. The manifest's rescan rides
// on the walk that indexes the folder: a walk of its own first, and the
// hashing of every file, held the start of indexing back by a quarter of
// the whole pass on short notes.
std::unique_ptr<SyncManifestWalk> primary_steps(const std::string& root, const std::string& db_path) {
  ensure_profile_vault_file_exists(root, db_path);
  restore_missing_task_mirror_files(root, db_path);
  auto manifest = sync_manifest_hooks().begin_rescan(root, db_path);
  if (!manifest) {
    common::log_error("Sync manifest rescan failed: {}", manifest.error());
    return nullptr;
  }
  return std::move(*manifest);
}

// The purges of old tombstones, once the primary root is indexed: none of
// them is anything indexing waits for.
void purge_old_tombstones(const std::string& db_path) {
  if (auto purged = sync_manifest_hooks().purge_old_tombstones(db_path)) {
    if (*purged > 0) common::log_info("Purged {} tombstone(s) older than the retention window", *purged);
  } else {
    common::log_error("Tombstone purge failed: {}", purged.error());
  }
  if (auto purged = db::purge_old_task_tombstones(db_path)) {
    if (*purged > 0) common::log_info("Purged {} task tombstone(s) older than the retention window", *purged);
  } else {
    common::log_error("Task tombstone purge failed: {}", purged.error().display());
  }
  if (auto purged = db::facts::purge_old_fact_tombstones(db_path)) {
    if (*purged > 0) common::log_info("Purged {} fact tombstone(s) older than the retention window", *purged);
  } else {
    common::log_error("Fact tombstone purge failed: {}", purged.error().display());
  }
  if (auto purged = db::postings::purge_old_posting_tombstones(db_path)) {
    if (*purged > 0) common::log_info("Purged {} posting tombstone(s) older than the retention window", *purged);
  } else {
    common::log_error("Posting tombstone purge failed: {}", purged.error().display());
  }
}

void end_manifest_walk(SyncManifestWalk& manifest) {
  auto counts = manifest.walk_ended();
  if (!counts) {
    common::log_error("Sync manifest rescan failed: {}", counts.error());
    return;
  }
  if (counts->added + counts->updated + counts->deleted > 0)
    common::log_info("Sync manifest updated: {} added, {} updated, {} deleted, {} unchanged", counts->added,
                     counts->updated, counts->deleted, counts->unchanged);
}

void rescan_body(const std::string& db_path, const common::AppHandle& app) {
  auto listed = db::list_watch_roots(db_path);
  if (!listed) {
    common::log_error("Could not load watch roots for rescan: {}", listed.error().display());
    return;
  }
  const std::vector<common::Json>& roots = *listed;
  common::log_info("Rescanning {} watch root(s)", roots.size());

  if (std::size_t purged = purge_stale_file_records(db_path, roots); purged > 0)
    common::log_info("Cleaned up {} stale file record(s) for files no longer on disk", purged);

  std::optional<std::string> sync_folder;
  if (auto sync = db::sync_root(db_path); sync && *sync) sync_folder = **sync;

  for (std::size_t index = 0; index < roots.size(); ++index) {
    const auto root_id = watch_root_id(roots[index]);
    if (!root_id || !watch_root_enabled(roots[index])) continue;
    const bool primary = sync_folder ? db::is_same_root_path(*root_id, *sync_folder) : index == 0;
    std::error_code ec;
    if (fs::exists(*root_id, ec)) {
      (void)db::mark_watch_root_missing(db_path, *root_id, false);
      if (primary)
        index_primary_root(*root_id, db_path, app);
      else
        ingest_root_directory(*root_id, db_path, app);
    } else if (!primary) {
      common::log_info("Watch directory missing, flagging rather than recreating: {}", *root_id);
      (void)db::mark_watch_root_missing(db_path, *root_id, true);
    } else {
      std::error_code mk;
      fs::create_directories(*root_id, mk);
      if (mk) {
        common::log_error("Cannot access watch directory {}: {}", *root_id, mk.message());
        continue;
      }
      index_primary_root(*root_id, db_path, app);
    }
  }

  if (auto backfill = db::backfill_attended_triples(db_path); !backfill)
    common::log_error("Graph backfill after rescan failed: {}", backfill.error().display());
  fold_log_after_walk(db_path);
  common::log_info("Vault rescan completed for {} root(s)", roots.size());
  cut_log_after_walk(db_path);
}

// The files of one walk in the hands of the preparing threads: the walk
// waits for the last of them before it returns. How far it has come is the
// pass's to say (indexing_progress.hpp), a line per batch.
struct Outstanding {
  std::mutex mutex;
  std::condition_variable none_left;
  std::size_t files = 0;  // handed over, not yet done

  void handed_over() {
    std::lock_guard<std::mutex> lock(mutex);
    ++files;
  }
  // Notified under the lock: the walk may end (and this go) as soon as it
  // is released.
  void finished() {
    std::lock_guard<std::mutex> lock(mutex);
    if (--files == 0) none_left.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    none_left.wait(lock, [&] { return files == 0; });
  }
};

// The manifest's row of a file, hashed on the preparing thread that
// handles it.
std::optional<db::SyncManifestRow> read_manifest_row(const SyncManifestHooks& sync, const std::string& path,
                                                     const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  auto row = sync.manifest_row(path, *key);
  if (row) return std::move(*row);
  // Its row (if any) stands until the file can be read again.
  common::log_error("Sync manifest rescan: {}", row.error());
  return std::nullopt;
}

std::optional<fs::path> canonical_of(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

}  // namespace

std::size_t background_walks_running() { return walks_running().load(); }

void end_walks() { walk_threads().stop(); }

void rescan_all_watch_roots(const std::string& db_path, const common::AppHandle& app) {
  if (!spawn_walk([db_path, app] { rescan_body(db_path, app); }))
    common::log_error("Could not start the vault rescan: no thread available");
}

void index_primary_root(const std::string& root, const std::string& db_path, const common::AppHandle& app) {
  const std::unique_ptr<SyncManifestWalk> manifest = primary_steps(root, db_path);
  ingest_root_directory(root, db_path, app, manifest.get());
  purge_old_tombstones(db_path);
}

// Each file goes to the preparing threads as the walk finds it, at the pace
// they take them, so that indexing starts with the walk, one slow file
// never holds up the rest, and the prepared files wait for the writer
// without a thread each.
void ingest_root_directory(const std::string& root, const std::string& db_path, const common::AppHandle& app,
                           SyncManifestWalk* manifest) {
  Outstanding outstanding;
  const SyncManifestHooks sync = sync_manifest_hooks();
  note_walk_begun(app, root);
  walk_vault_files(
      root,
      [&](const fs::path& file) {
        // A write of ours cut short by a kill leaves its temporary file; one
        // older than this process belongs to no write still running.
        if (platform::is_stale_own_temporary(file)) {
          std::error_code ec;
          if (fs::remove(file, ec))
            common::log_info("Removed a temporary file left by an interrupted write: {}",
                             common::utf8_lossy(file.string()));
          return true;
        }
        std::optional<std::string> key = manifest ? manifest->file_found(file) : std::nullopt;
        // A name the database cannot hold: its replaced form names no file,
        // but the manifest may still want its row.
        if (!common::is_valid_utf8(file.native())) {
          if (db::is_supported_vault_file(common::utf8_lossy(file.native())) && !db::path_is_ignored(file.native()))
            note_left_out(LeftOut::NameNotUtf8, file);
          if (!key) return true;
          outstanding.handed_over();
          post_preparation_when_room([&outstanding, &sync, db_path, path = file.string(), key = std::move(key)] {
            if (auto row = read_manifest_row(sync, path, key))
              submit_manifest_row(path, db_path, std::move(*row), [&outstanding] { outstanding.finished(); });
            else
              outstanding.finished();
          });
          return true;
        }
        outstanding.handed_over();
        note_files_found(app, root, 1);
        post_preparation_when_room([&outstanding, &sync, file = file.string(), db_path, app, key = std::move(key)] {
          handle_discovered_file_without_waiting(file, db_path, app, [&outstanding, app] {
            note_file_done(app);
            outstanding.finished();
          }, read_manifest_row(sync, file, key));
        });
        return true;
      },
      [&](const fs::path& folder, std::error_code error) {
        if (manifest) manifest->folder_unreadable(folder, error);
      },
      [](const fs::path& entry, PassedOver why) {
        note_left_out(why == PassedOver::IgnoredFolder ? LeftOut::IgnoredFolder : LeftOut::Symlink, entry);
      });
  if (manifest) end_manifest_walk(*manifest);
  note_walk_ended(app);
  outstanding.wait();
}

std::size_t purge_stale_file_records(const std::string& db_path, const std::vector<common::Json>& roots) {
  auto files = db::list_recorded_file_paths(db_path);
  if (!files) {
    common::log_error("Could not list ingested files for stale-record cleanup: {}", files.error().display());
    return 0;
  }
  std::vector<std::string> root_ids;
  std::set<std::string> existing;
  for (const common::Json& root : roots) {
    auto id = watch_root_id(root);
    if (!id) continue;
    root_ids.push_back(*id);
    std::error_code ec;
    if (fs::exists(*id, ec)) existing.insert(*id);
  }

  std::vector<std::string> stale;
  for (const std::string& path : *files) {
    const std::string* owner = nullptr;
    for (const std::string& root : root_ids)
      if (contains_componentwise(root, path) && (!owner || root.size() > owner->size())) owner = &root;
    // A missing root is flagged, not emptied.
    if (owner && !existing.count(*owner)) continue;
    if (existing.empty()) continue;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || db::path_is_ignored(path)) stale.push_back(path);
  }
  if (stale.empty()) return 0;
  auto purged = db::purge_files_batch(db_path, stale);
  if (!purged) {
    common::log_error("Stale-record purge failed: {}", purged.error().display());
    return 0;
  }
  return *purged;
}

std::vector<std::string> protected_watch_folders() {
  std::vector<std::string> folders;
  if (const char* home = g_get_home_dir()) folders.emplace_back(home);
  if (const char* config = g_get_user_config_dir()) folders.emplace_back(config);
  if (const char* data = g_get_user_data_dir()) {
    folders.emplace_back(data);
    folders.emplace_back(data);  // the local-data folder is the data folder here
  }
  folders.push_back(platform::data_dir().string());
  for (const char* system : {"/", "/etc", "/usr", "/System", "/Library"}) folders.emplace_back(system);
  return folders;
}

common::Result<common::Json, std::string> add_watch_root(const std::string& db_path, const std::string& path,
                                                         const common::AppHandle& app) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) return common::Err(fmt::format("'{}' is not accessible: {}", path, ec.message()));
  if (status.type() != fs::file_type::directory) return common::Err(fmt::format("'{}' is not a directory", path));
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return common::Err(fmt::format("Could not resolve '{}': {}", path, ec.message()));

  for (const std::string& listed : protected_watch_folders()) {
    auto guarded = canonical_of(listed);
    if (!guarded) continue;
    if (canonical == *guarded)
      return common::Err(fmt::format(
          "'{}' is a protected system or user-profile directory and cannot be watched directly. Choose a "
          "subdirectory instead.",
          path));
    if (path_starts_with(*guarded, canonical))
      return common::Err(fmt::format(
          "'{}' contains the protected directory '{}' and cannot be watched. Choose a more specific "
          "subdirectory instead.",
          path, listed));
  }

  auto stored = db::add_watch_root(db_path, path);
  if (!stored) return common::Err(stored.error().text());
  std::string root_id = path;
  if (auto id = stored->find("root_id"); id != stored->end() && id->is_string()) root_id = id->get<std::string>();

  if (auto slot = active_watcher().lock(); slot && **slot) {
    if (auto watched = (**slot)->watch(root_id); !watched)
      common::log_error("Cannot watch newly added root {}: {}", root_id, watched.error());
  }
  if (!spawn_walk([root_id, db_path, app] {
        ingest_root_directory(root_id, db_path, app);
        cut_log_after_walk(db_path);
      }))
    common::log_error("Could not start ingesting {}: no thread available", root_id);
  return *stored;
}

db::DbResult<std::size_t> remove_watch_root(const std::string& db_path, const std::string& root_id) {
  bool was_live = false;
  if (auto slot = active_watcher().lock(); slot && **slot) was_live = (**slot)->unwatch(root_id).ok();
  auto removed = db::remove_watch_root(db_path, root_id);
  // Refused by storage: the root is still configured, so it stays watched.
  if (!removed && was_live) {
    if (auto slot = active_watcher().lock(); slot && **slot) {
      if (auto watched = (**slot)->watch(root_id); !watched)
        common::log_error("Cannot watch {} again: {}", root_id, watched.error());
    }
  }
  return removed;
}

}  // namespace ingestion
