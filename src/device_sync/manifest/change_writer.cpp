#include "device_sync/manifest/change_writer.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "db/connection_pool.hpp"

namespace device_sync::manifest {

namespace {

struct Pending {
  ManifestChange change;
  std::optional<common::Result<bool, std::string>> outcome;
};
using Batch = std::vector<std::shared_ptr<Pending>>;

struct Writers {
  std::mutex mutex;
  std::condition_variable written;
  std::map<std::string, Batch> waiting;  // database path -> changes not yet taken
  std::set<std::string> writing;         // paths a caller is writing a batch for
};

Writers& writers() {
  static auto* w = new Writers();  // outlives every watcher thread
  return *w;
}

common::Result<bool, std::string> apply_change(const std::string& db_path, const ManifestChange& change) {
  if (change.live) {
    const db::SyncManifestRow& row = *change.live;
    if (auto up = db::upsert_sync_manifest_entry(db_path, change.key, row.content_hash, row.size, row.mtime); !up)
      return common::Err(up.error().display());
    return true;
  }
  auto marked = db::mark_sync_manifest_deleted(db_path, change.key);
  if (!marked) return common::Err(marked.error().display());
  return *marked;
}

// All of the batch in one transaction (the storage calls below borrow the
// unit's connection on this thread); false when it did not commit, and then
// nothing of it was written.
bool write_together(const std::string& db_path, const Batch& batch) {
  auto unit = db::UnitOfWork::begin(db_path, db::Durability::Rebuildable);
  if (!unit) return false;
  std::vector<bool> changed;
  changed.reserve(batch.size());
  for (const auto& pending : batch) {
    auto done = apply_change(db_path, pending->change);
    if (!done) return false;
    changed.push_back(*done);
  }
  if (!unit->commit()) return false;
  for (std::size_t idx = 0; idx < batch.size(); ++idx) batch[idx]->outcome = changed[idx];
  return true;
}

void write_batch(const std::string& db_path, const Batch& batch) {
  try {
    if (batch.size() > 1 && write_together(db_path, batch)) return;
    for (const auto& pending : batch) pending->outcome = apply_change(db_path, pending->change);
  } catch (const std::exception& e) {
    // Every caller of the batch waits for an outcome: each gets one.
    for (const auto& pending : batch)
      if (!pending->outcome) pending->outcome = common::Err(std::string("the manifest write failed: ") + e.what());
  }
}

}  // namespace

common::Result<bool, std::string> write_manifest_change(const std::string& db_path, ManifestChange change) {
  Writers& w = writers();
  auto mine = std::make_shared<Pending>(Pending{std::move(change), std::nullopt});
  std::unique_lock lock(w.mutex);
  w.waiting[db_path].push_back(mine);
  w.written.wait(lock, [&] { return mine->outcome.has_value() || !w.writing.contains(db_path); });
  if (mine->outcome) return std::move(*mine->outcome);
  // No one is writing for the path: this caller writes what has gathered.
  w.writing.insert(db_path);
  Batch batch = std::move(w.waiting[db_path]);
  w.waiting.erase(db_path);
  lock.unlock();
  write_batch(db_path, batch);
  lock.lock();
  w.writing.erase(db_path);
  w.written.notify_all();
  return std::move(*mine->outcome);
}

}  // namespace device_sync::manifest
