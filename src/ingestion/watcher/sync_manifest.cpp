/*
 * Holds one process-wide set of callbacks behind a mutex, starting from defaults that do no work.
 * Setting replaces the whole set and reading copies it out, so a caller runs its callbacks with
 * the lock released. A caller that already took a copy keeps using the old callbacks after a
 * replacement.
 */
#include "ingestion/watcher/sync_manifest.hpp"

#include <mutex>

namespace ingestion {

namespace {

// Wants no file and marks none.
class NoManifestWalk final : public SyncManifestWalk {
 public:
  std::optional<std::string> file_found(const std::filesystem::path&) override { return std::nullopt; }
  void folder_unreadable(const std::filesystem::path&, std::error_code) override {}
  common::Result<SyncManifestCounts, std::string> walk_ended() override { return SyncManifestCounts{}; }
};

struct Slot {
  std::mutex mutex;
  SyncManifestHooks hooks = default_sync_manifest_hooks();
};

Slot& slot() {
  static auto* s = new Slot();  // lives as long as the process
  return *s;
}

}  // namespace

// Gives each hook a callable, because calling an empty std::function throws; a hook added to the
// struct needs a default here too.
SyncManifestHooks default_sync_manifest_hooks() {
  SyncManifestHooks h;
  // An error, not an empty path: the watcher's manifest writes take it as nothing to do and return
  // success, so no retry is queued.
  h.primary_watch_root = [](const std::string&) -> common::Result<std::string, std::string> {
    return common::Err(std::string("no watch root configured yet"));
  };
  h.update_single_file = [](const std::string&, const std::string&, const std::string&)
      -> common::Result<void, std::string> { return {}; };
  h.tombstone_single_file = [](const std::string&, const std::string&, const std::string&)
      -> common::Result<void, std::string> { return {}; };
  h.tombstone_files = [](const std::string&, const std::vector<std::string>&, const std::string&)
      -> common::Result<void, std::string> { return {}; };
  h.begin_rescan = [](const std::string&,
                      const std::string&) -> common::Result<std::unique_ptr<SyncManifestWalk>, std::string> {
    // A walk that does nothing, not a null pointer, so it can be called like a real one.
    return std::unique_ptr<SyncManifestWalk>(std::make_unique<NoManifestWalk>());
  };
  h.manifest_row = [](const std::string&, const std::string&)
      -> common::Result<std::optional<db::SyncManifestRow>, std::string> { return std::nullopt; };
  h.purge_old_tombstones = [](const std::string&) -> common::Result<std::size_t, std::string> {
    return std::size_t{0};
  };
  return h;
}

void set_sync_manifest_hooks(SyncManifestHooks hooks) {
  std::lock_guard<std::mutex> lock(slot().mutex);
  slot().hooks = std::move(hooks);
}

SyncManifestHooks sync_manifest_hooks() {
  std::lock_guard<std::mutex> lock(slot().mutex);
  // The copy is complete before the lock is released, so it never mixes two sets.
  return slot().hooks;
}

}  // namespace ingestion
