#include "ingestion/watcher/watcher.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/cores.hpp"
#include "common/log.hpp"
#include "common/owned_threads.hpp"
#include "common/runtime_paths.hpp"
#include "common/text.hpp"
#include "db/purge.hpp"
#include "db/vault_files.hpp"
#include "db/watch_roots.hpp"
#include "ingestion/index_status.hpp"
#include "ingestion/watcher/batch_writer.hpp"
#include "ingestion/watcher/indexing_progress.hpp"
#include "ingestion/watcher/ingest_file.hpp"
#include "ingestion/watcher/placed_whole.hpp"
#include "ingestion/watcher/preparers.hpp"
#include "ingestion/watcher/profile_file.hpp"
#include "ingestion/watcher/rescan.hpp"
#include "ingestion/watcher/retried_writes.hpp"
#include "ingestion/watcher/sync_manifest.hpp"
#include "ingestion/watcher/vanished_paths.hpp"
#include "ingestion/watcher/watch_root_fields.hpp"
#include "platform/data_dir.hpp"
#include "platform/single_instance.hpp"

namespace ingestion {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kQuietInterval = std::chrono::milliseconds(500);

// Process-wide, created once and never destroyed: detached debounce and
// rescan threads may still use them while the process exits.
std::atomic<bool>& watcher_running() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}
common::PoisonMutex<std::optional<platform::FileLock>>& watcher_file_lock() {
  static auto* slot = new common::PoisonMutex<std::optional<platform::FileLock>>();
  return *slot;
}

void rescan_instead(const std::string& db_path, const common::AppHandle& app) { rescan_all_watch_roots(db_path, app); }

void print_already_running(const std::string& watch_path) {
  common::log_info("File watcher already running \u2014 rescanning vault at: {}", watch_path);
}

// One watcher per user and base folder: a lock file in the base folder's
// own configuration folder. Another installation (another user, another
// base folder) has a lock of its own, and no other program can take it by
// chance, as any program could take a shared port.
fs::path watcher_lock_path() { return platform::config_base_dir() / "VellumarkVault" / "watcher.lock"; }

void print_other_process(const std::string& watch_path) {
  common::log_info("File watcher active in another Vellumark process (it holds {}) \u2014 running one-shot rescan for {}",
                   watcher_lock_path().string(), watch_path);
}

// The changed paths waiting for their quiet interval, with when each last
// changed; one thread (started while any wait) hands each over once quiet.
struct PendingPath {
  SteadyClock::time_point last;
  std::string db_path;
  common::AppHandle app;
  bool counted = true;  // in the pass's count of files (a folder is not)
};
struct Debounce {
  std::mutex mutex;
  std::condition_variable wake;  // the thread is to end
  std::map<std::string, PendingPath> paths;
  bool thread = false;
  bool ending = false;
  bool recheck = false;  // a path became settled before its quiet interval ended
  common::OwnedThreads owned;
};
Debounce& debounce() {
  static auto* d = new Debounce();
  return *d;
}

// Paths waiting for their quiet interval or being handled after it, counted
// from their first event to the end of their handling, so a caller that
// waits for quiet also waits for them.
std::atomic<std::size_t> paths_in_hand{0};

// How far a burst of live changes (a folder copied in, a sync run) has come,
// and that it is done, is the pass's to say (indexing_progress.hpp).
void path_handled() { --paths_in_hand; }

// A settled path, handled on the preparing threads; `done` runs once its
// outcome is reported and device sync's manifest has heard of it.
void handle_watch_path_without_waiting(const std::string& path, const std::string& given_db_path,
                                       const common::AppHandle& app, std::function<void()> done);

std::string current_db_path(const std::string& given_db_path);

// How soon the debounce thread offers again the settled paths it found no
// room for.
constexpr auto kOfferAgainAfter = std::chrono::milliseconds(20);

using SettledPath = std::pair<std::string, PendingPath>;

std::function<void()> when_handled(const PendingPath& pending) {
  return [app = pending.app, counted = pending.counted] {
    if (counted) note_file_done(app);
    path_handled();
  };
}

PreparationTask handling_of(const SettledPath& settled) {
  return [path = settled.first, pending = settled.second] {
    handle_watch_path_without_waiting(path, pending.db_path, pending.app, when_handled(pending));
  };
}

// Hands a settled path on without waiting: a gone one to the purges of
// vanished paths (vanished_paths.hpp), any other to the preparing threads.
// False when there was no room; `preparers_full` then spares asking the
// preparing threads again in the same sweep.
bool hand_over(const SettledPath& settled, bool& preparers_full) {
  std::error_code ec;
  if (fs::symlink_status(settled.first, ec).type() == fs::file_type::not_found) {
    VanishedPath vanished{settled.first, current_db_path(settled.second.db_path), when_handled(settled.second)};
    return offer_vanished_path(vanished);
  }
  if (preparers_full) return false;
  PreparationTask task = handling_of(settled);
  if (try_post_preparation(task)) return true;
  preparers_full = true;
  return false;
}

// The debounce thread never waits for room: a later deletion must not wait
// behind the files being prepared. What found no room is held, oldest
// first, and offered again shortly; a new event of a held path debounces it
// anew beside it.
void debounce_thread_body() {
  common::name_this_thread("ra-debounce");
  Debounce& d = debounce();
  std::vector<SettledPath> held;
  std::unique_lock<std::mutex> lock(d.mutex);
  while (!d.paths.empty() || !held.empty()) {
    const auto now = SteadyClock::now();
    auto earliest = SteadyClock::time_point::max();
    std::vector<SettledPath> settled;
    settled.swap(held);
    for (auto it = d.paths.begin(); it != d.paths.end();) {
      if (now - it->second.last >= kQuietInterval) {
        settled.emplace_back(it->first, std::move(it->second));
        it = d.paths.erase(it);
      } else {
        earliest = std::min(earliest, it->second.last);
        ++it;
      }
    }
    lock.unlock();
    bool preparers_full = false;
    for (auto& path : settled)
      if (!hand_over(path, preparers_full)) held.push_back(std::move(path));
    settled.clear();
    // A path that changed again meanwhile only moves its own time later.
    lock.lock();
    auto wake_at = earliest == SteadyClock::time_point::max() ? earliest : earliest + kQuietInterval;
    if (!held.empty()) wake_at = std::min(wake_at, SteadyClock::now() + kOfferAgainAfter);
    if (wake_at != SteadyClock::time_point::max())
      d.wake.wait_until(lock, wake_at, [&] { return d.ending || d.recheck; });
    d.recheck = false;
    if (d.ending) {
      // Paths not yet quiet are dropped; their files are seen at the next
      // scan. Those settled go on, waiting for room now.
      paths_in_hand -= d.paths.size();
      d.paths.clear();
      lock.unlock();
      for (const auto& path : held) post_preparation_when_room(handling_of(path));
      held.clear();
      lock.lock();
    }
  }
  d.thread = false;
}

// Under the debounce lock: the path needs no quiet interval any more.
void settle_now(Debounce& d, PendingPath& pending) {
  pending.last = SteadyClock::now() - kQuietInterval;
  d.recheck = true;
  d.wake.notify_all();
}

// Ends the debounce thread (if one runs) and joins it.
void end_debounce_thread() {
  Debounce& d = debounce();
  d.owned.stop_waiters(d.mutex, d.ending, d.wake);
}

void on_delivery(const platform::WatchDelivery& delivery, const std::string& db_path, const common::AppHandle& app) {
  if (!delivery) {
    common::log_error("Watch error: {}", delivery.error());
    return;
  }
  const platform::WatchEvent& event = *delivery;
  if (event.kind == platform::WatchEventKind::Access || event.kind == platform::WatchEventKind::Other) return;
  for (const std::string& path : event.paths) {
    // An ignored name (a sync's temporary file, a lock, a backup) was never
    // indexed: its coming and going costs no purge and no count.
    if (db::path_is_ignored(path)) continue;
    if (common::is_valid_utf8(path))
      schedule_watch_path(path, db_path, app);
    else if (db::is_supported_vault_file(common::utf8_lossy(path)) && !db::path_is_ignored(path))
      note_left_out(LeftOut::NameNotUtf8, path);
  }
}

}  // namespace

common::PoisonMutex<std::unique_ptr<platform::RecursiveWatcher>>& active_watcher() {
  static auto* slot = new common::PoisonMutex<std::unique_ptr<platform::RecursiveWatcher>>();
  return *slot;
}

std::size_t pending_watch_path_count() { return paths_in_hand.load(); }

void purge_removed_path(const std::string& path, const std::string& db_path) {
  write_until_it_lands(std::string(kPurgeWriteKey) + path, "Removing the index of " + path,
                       [db_path, path]() -> common::Result<void, std::string> {
                         std::error_code ec;
                         if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return {};  // back again
                         // The path may have been a folder: all it held goes with it.
                         auto purged = db::purge_file_records(db_path, path);
                         if (!purged) return common::Err(purged.error().display());
                         auto below = db::purge_folder_records(db_path, path);
                         if (!below) return common::Err(below.error().display());
                         return {};
                       });
}

void note_primary_root_manifest_change(const std::string& db_path, const std::string& path, bool removed) {
  // Each try records the path as it is then: a retry after the file came
  // back (or went) must not record the state it had when the first try
  // failed.
  bool first = true;
  write_until_it_lands(std::string(kManifestWriteKey) + path, "Updating the sync manifest for " + path,
                       [db_path, path, removed, first]() mutable -> common::Result<void, std::string> {
                         const SyncManifestHooks hooks = sync_manifest_hooks();
                         auto root = hooks.primary_watch_root(db_path);
                         if (!root) return {};
                         bool gone = removed;
                         if (!first) {
                           std::error_code ec;
                           gone = fs::symlink_status(path, ec).type() == fs::file_type::not_found;
                         }
                         first = false;
                         return gone ? hooks.tombstone_single_file(*root, path, db_path)
                                     : hooks.update_single_file(*root, path, db_path);
                       });
}

namespace {

// A database switched while the program runs is followed.
std::string current_db_path(const std::string& given_db_path) {
  const auto recorded = common::get_runtime_paths();
  return recorded ? recorded->db_path : given_db_path;
}

enum class WatchedKind { Gone, Regular, Link, Other };

bool is_regular_now(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// What the path is now: a gone path's records are purged (and device
// sync's manifest hears of it) here; a folder's records of files no longer
// below it go too (a folder removed and made again at once).
WatchedKind look_at_watched_path(const std::string& path, const std::string& db_path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    note_removal_in_flight(path);
    // Peers learn of the deletion first; the index's purge is this side's own.
    note_primary_root_manifest_change(db_path, path, true);
    purge_removed_path(path, db_path);
    return WatchedKind::Gone;
  }
  if (status.type() == fs::file_type::regular) return WatchedKind::Regular;
  if (status.type() == fs::file_type::symlink) {
    common::log_detail("Skipping symlink from live watcher (not followed): {}", path);
    return WatchedKind::Link;
  }
  if (status.type() == fs::file_type::directory) {
    // A file of the folder's name may have been here before it.
    note_primary_root_manifest_change(db_path, path, false);
    write_until_it_lands(std::string(kPurgeWriteKey) + path, "Removing the index of files gone from " + path,
                         [db_path, path]() -> common::Result<void, std::string> {
                           auto purged = db::purge_folder_records(db_path, path, is_regular_now);
                           if (!purged) return common::Err(purged.error().display());
                           return {};
                         });
  }
  return WatchedKind::Other;
}

void handle_watch_path_without_waiting(const std::string& path, const std::string& given_db_path,
                                       const common::AppHandle& app, std::function<void()> done) {
  const std::string db_path = current_db_path(given_db_path);
  if (look_at_watched_path(path, db_path) != WatchedKind::Regular) {
    done();
    return;
  }
  // Peers are told of the file before it is indexed here: their copy and
  // this side's indexing then go on side by side.
  note_primary_root_manifest_change(db_path, path, false);
  handle_discovered_file_without_waiting(path, db_path, app, [done = std::move(done)] { post_preparation(done); });
}

}  // namespace

void handle_watch_path(const std::string& path, const std::string& given_db_path, const common::AppHandle& app) {
  const std::string db_path = current_db_path(given_db_path);
  if (look_at_watched_path(path, db_path) != WatchedKind::Regular) return;
  handle_discovered_file(path, db_path, app);
  note_primary_root_manifest_change(db_path, path, false);
}

namespace {
std::atomic<bool> watching_stopped{false};
}  // namespace

void stop_watching() {
  watching_stopped.store(true);
  std::unique_ptr<platform::RecursiveWatcher> gone;
  if (auto slot = active_watcher().lock()) gone = std::move(**slot);
  gone.reset();  // ends its reading thread, outside the slot's lock
  end_debounce_thread();
  // The deletions already heard of are purged before the database closes.
  end_vanished_thread();
}

void end_watcher_threads() {
  {
    std::unique_ptr<platform::RecursiveWatcher> gone;
    if (auto slot = active_watcher().lock()) gone = std::move(**slot);
  }
  end_debounce_thread();
  end_vanished_thread();
  end_walks();
  end_preparing_threads();
  allow_writer_thread(false);
  allow_writer_thread(true);
  end_retries();
}

namespace {
// The files folder a watched change is counted under in the window.
std::string watched_root_of(const std::string& path) {
  const auto recorded = common::get_runtime_paths();
  return recorded ? recorded->watch_path : fs::path(path).parent_path().string();
}
}  // namespace

void schedule_watch_path(const std::string& path, const std::string& db_path, const common::AppHandle& app) {
  if (watching_stopped.load()) return;
  // The user counts the files of a folder copied in, not the folder.
  std::error_code type_ec;
  const bool counted = fs::symlink_status(path, type_ec).type() != fs::file_type::directory;
  Debounce& d = debounce();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    // Taken under the debounce lock, as note_placed_whole looks: whichever
    // of the rename's event and the note comes second settles the path.
    const bool whole = take_placed_whole(path) || take_removed_whole(path);
    auto [it, inserted] = d.paths.try_emplace(path, PendingPath{SteadyClock::now(), db_path, app, counted});
    if (whole) settle_now(d, it->second);
    if (!inserted) {
      if (!whole) it->second.last = SteadyClock::now();  // the debounce thread sees the new time
      return;
    }
    ++paths_in_hand;
    if (counted) note_files_found(app, watched_root_of(path), 1);
    if (d.thread) return;
    try {
      d.owned.start(debounce_thread_body);
      d.thread = true;
      return;
    } catch (const std::system_error& e) {
      // Without a thread the path is handled here, undebounced.
      common::log_error("Cannot start the debounce thread for {}: {}", path, e.what());
      d.paths.erase(path);
    }
  }
  handle_watch_path(path, db_path, app);
  if (counted) note_file_done(app);
  path_handled();
}

namespace {
// Not heard of yet, the path's event finds the record.
void settle_if_pending(const std::string& path, bool (*take)(const std::string&)) {
  Debounce& d = debounce();
  std::lock_guard<std::mutex> lock(d.mutex);
  const auto pending = d.paths.find(path);
  if (pending == d.paths.end() || !take(path)) return;
  settle_now(d, pending->second);
}
}  // namespace

void note_placed_whole(const std::string& path) {
  if (remember_placed_whole(path)) settle_if_pending(path, take_placed_whole);
}

void note_removed_whole(const std::string& path) {
  remember_removed_whole(path);
  settle_if_pending(path, take_removed_whole);
}

common::Result<void, IngestionError> start_watcher(const std::string& watch_path, const std::string& db_path,
                                                   const common::AppHandle& app) {
  common::set_runtime_paths(db_path, watch_path);

  std::error_code ec;
  fs::create_directories(watch_path, ec);
  if (ec) return common::Err(IngestionError::watcher("Cannot create watch directory: " + ec.message()));

  if (auto roots = db::list_watch_roots(db_path); roots && roots->empty()) {
    if (auto seeded = db::add_watch_root(db_path, watch_path); !seeded)
      common::log_error("Could not seed primary watch root: {}", seeded.error().display());
  }

  if (watcher_running().load()) {
    print_already_running(watch_path);
    rescan_instead(db_path, app);
    return {};
  }

  auto lock = platform::FileLock::try_acquire(watcher_lock_path());
  if (!lock) common::log_error("Cannot take the file watcher's lock: {}", lock.error());
  if (!lock || !*lock) {
    print_other_process(watch_path);
    rescan_instead(db_path, app);
    return {};
  }
  {
    auto slot = watcher_file_lock().lock();
    if (!slot) {
      // The new lock is let go when `lock` goes out of scope.
      print_other_process(watch_path);
      rescan_instead(db_path, app);
      return {};
    }
    **slot = std::move(**lock);
  }

  if (watcher_running().exchange(true)) {
    print_already_running(watch_path);
    rescan_instead(db_path, app);
    return {};
  }

  ensure_profile_vault_file_exists(watch_path, db_path);
  rescan_all_watch_roots(db_path, app);

  auto created = platform::RecursiveWatcher::create(
      [db_path, app](const platform::WatchDelivery& delivery) { on_delivery(delivery, db_path, app); },
      [](std::string_view dir_name) { return db::is_ignored_folder_name(dir_name); });
  if (!created) return common::Err(IngestionError::watcher(created.error()));
  std::unique_ptr<platform::RecursiveWatcher> watcher = std::move(*created);

  std::size_t listed = 0, watched = 0;
  if (auto roots = db::list_watch_roots(db_path)) {
    listed = roots->size();
    for (const common::Json& root : *roots) {
      auto id = root.find("root_id");
      if (id == root.end() || !id->is_string() || !watch_root_enabled(root)) continue;
      const std::string root_id = id->get<std::string>();
      std::error_code dir_ec;
      if (!fs::is_directory(root_id, dir_ec)) continue;
      if (auto ok = watcher->watch(root_id))
        ++watched;
      else
        common::log_error("Cannot watch {}: {}", root_id, ok.error());
    }
  }
  common::log_info("File watcher started on {} of {} configured root(s)", watched, listed);

  if (auto slot = active_watcher().lock()) **slot = std::move(watcher);
  return {};
}

}  // namespace ingestion
