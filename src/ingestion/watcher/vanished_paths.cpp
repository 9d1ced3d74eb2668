#include "ingestion/watcher/vanished_paths.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/cores.hpp"
#include "common/log.hpp"
#include "common/owned_threads.hpp"
#include "db/purge.hpp"
#include "db/write_gate.hpp"
#include "ingestion/watcher/ingest_file.hpp"
#include "ingestion/watcher/retried_writes.hpp"
#include "ingestion/watcher/sync_manifest.hpp"
#include "ingestion/watcher/watcher.hpp"

namespace ingestion {

namespace fs = std::filesystem;

namespace {

// Far more than one sync pass deletes at once, little memory.
constexpr std::size_t kDefaultRoom = 8192;

struct Queue {
  std::mutex mutex;
  std::vector<VanishedPath> paths;
  std::size_t room = kDefaultRoom;
  bool thread = false;
  common::OwnedThreads owned;
};

Queue& queue() {
  static auto* q = new Queue();  // never destroyed: the watcher may offer a path during exit
  return *q;
}

bool still_gone(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// A full disk, or the database held by another writer past the longest
// wait: every path's purge would fail alike, each after waiting as long.
bool fails_every_write(const std::string& error) {
  return error.find(db::kDiskFullText) != std::string::npos ||
         error.find(db::kDatabaseLockedText) != std::string::npos;
}

// The group is tried again whole, in few transactions, by the retries
// (retried_writes.hpp): a path by path try now would cost a wait for each
// path (a stop would wait for them all), and thousands of single purges
// once the disk has room again. The console hears of it once.
void keep_group_for_retries(const std::string& db_path, const std::vector<std::string>& paths,
                            const std::string& error) {
  static std::atomic<std::uint64_t> groups{0};
  keep_for_retries(std::string(kPurgeWriteKey) + "deleted group " + std::to_string(++groups),
                   fmt::format("Removing the index of {} deleted path(s)", paths.size()), error,
                   [db_path, paths]() -> common::Result<void, std::string> {
                     auto purged = db::purge_vanished_paths(
                         db_path, paths, [](const std::string& path) { return !still_gone(path); });
                     if (!purged) return common::Err(purged.error().display());
                     return {};
                   });
}

// The same for the group's deletions in the sync manifest: tried again
// whole, each path still gone then marked, and then each looked at alone as
// after the group's write (a folder's rows go).
void keep_tombstones_for_retries(const std::string& db_path, const std::vector<std::string>& paths,
                                 const std::string& error) {
  static std::atomic<std::uint64_t> groups{0};
  keep_for_retries(
      std::string(kManifestWriteKey) + "deleted group " + std::to_string(++groups),
      fmt::format("Recording {} deletion(s) in the sync manifest", paths.size()), error,
      [db_path, paths]() -> common::Result<void, std::string> {
        const SyncManifestHooks hooks = sync_manifest_hooks();
        auto root = hooks.primary_watch_root(db_path);
        if (!root) return {};
        std::vector<std::string> gone;
        for (const auto& path : paths)
          if (still_gone(path)) gone.push_back(path);
        if (gone.empty()) return {};
        TRY(hooks.tombstone_files(*root, gone, db_path));
        for (const auto& path : gone) TRY(hooks.tombstone_single_file(*root, path, db_path));
        return {};
      },
      paths.size());
}

void handle_group(const std::string& db_path, const std::vector<std::string>& paths) {
  for (const auto& path : paths) note_removal_in_flight(path);
  // Peers learn of the deletions first; the index's purge is this side's own.
  std::optional<std::string> every_write_fails;  // the manifest's write met it: the purge would too
  if (paths.size() >= 2) {
    const SyncManifestHooks hooks = sync_manifest_hooks();
    if (auto root = hooks.primary_watch_root(db_path)) {
      // On failure each path's own note below records its deletion.
      if (auto done = hooks.tombstone_files(*root, paths, db_path); !done) {
        if (fails_every_write(done.error())) {
          keep_tombstones_for_retries(db_path, paths, done.error());
          every_write_fails = done.error();
        } else {
          common::log_error("Could not record {} deletion(s) in the sync manifest at once: {}", paths.size(),
                            done.error());
        }
      }
    }
  }
  // A row the group's write marked is only read here; a folder's rows go.
  if (every_write_fails) {
    // Not tried now: it would wait for the database as long again.
    keep_group_for_retries(db_path, paths, *every_write_fails);
    return;
  }
  for (const auto& path : paths) note_primary_root_manifest_change(db_path, path, true);
  auto purged = db::purge_vanished_paths(db_path, paths, [](const std::string& path) { return !still_gone(path); });
  if (purged) return;
  const std::string error = purged.error().display();
  if (fails_every_write(error)) {
    keep_group_for_retries(db_path, paths, error);
    return;
  }
  common::log_error("Could not remove the index of {} deleted path(s) at once: {}", paths.size(), error);
  for (const auto& path : paths) purge_removed_path(path, db_path);
}

void thread_body() {
  common::name_this_thread("ra-vanished");
  Queue& q = queue();
  std::unique_lock<std::mutex> lock(q.mutex);
  while (!q.paths.empty()) {
    std::vector<VanishedPath> taken;
    taken.swap(q.paths);
    lock.unlock();
    std::map<std::string, std::vector<std::string>> by_db;
    for (const auto& vanished : taken) by_db[vanished.db_path].push_back(vanished.path);
    for (const auto& [db_path, paths] : by_db) handle_group(db_path, paths);
    for (auto& vanished : taken)
      if (vanished.done) vanished.done();
    taken.clear();  // what they captured goes off the lock
    lock.lock();
  }
  q.thread = false;
}

}  // namespace

bool offer_vanished_path(VanishedPath& vanished) {
  Queue& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  if (q.paths.size() >= q.room) return false;
  if (!q.thread) {
    try {
      q.owned.start(thread_body);
      q.thread = true;
    } catch (const std::system_error& e) {
      common::log_error("Cannot start the thread that removes deleted files from the index: {}", e.what());
      return false;  // offered again later
    }
  }
  q.paths.push_back(std::move(vanished));
  return true;
}

void set_vanished_queue_room(std::size_t room) {
  Queue& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.room = room == 0 ? kDefaultRoom : room;
}

void end_vanished_thread() { queue().owned.stop(); }

}  // namespace ingestion
