// The process-wide cache of decoded vectors: a few snapshots per database,
// brought forward through the change log or loaded whole (see
// vector_index.hpp, invariant 3). One lock; loaded snapshots are shared
// read-only by concurrent searches.
#include <algorithm>
#include <mutex>
#include <vector>

#include "db/vector_changes.hpp"
#include "db/vector_index.hpp"
#include "db/vector_segments.hpp"

namespace db {
namespace {

// Snapshots kept per database: a search whose read transaction began before
// the latest change still finds the vectors of the rows it sees.
constexpr std::size_t kSnapshotsPerDatabase = 4;

struct CacheEntry {
  EmbeddingsChangeKey key;  // of the newest snapshot
  // Where the full-text back-fill last found nothing to do.
  std::optional<EmbeddingsChangeKey> fts_populated;
  std::vector<std::shared_ptr<const VectorSnapshot>> snapshots;  // oldest first
  std::uint64_t last_use = 0;
};

bool same_history(const EmbeddingsChangeKey& a, const EmbeddingsChangeKey& b) {
  return a.device == b.device && a.inode == b.inode && a.generation == b.generation &&
         a.schema_version == b.schema_version;
}

// A few databases at most: the program has one; tests and tools open more.
constexpr std::size_t kCachedDatabases = 4;

class Registry {
 public:
  static Registry& instance() {
    static Registry registry;
    return registry;
  }

  // Rows written since the back-fill last had nothing to do went through
  // the full-text triggers when those were in place all along: the same
  // schema version means they were neither dropped nor re-created.
  bool fts_populated(const EmbeddingsChangeKey& key) {
    std::lock_guard lock(mu_);
    const CacheEntry* e = find(key);
    if (!e || !e->fts_populated) return false;
    const EmbeddingsChangeKey& at = *e->fts_populated;
    return at == key || (same_history(at, key) && key.fts_triggers && at.fts_triggers && key.counter >= at.counter);
  }

  void note_fts_populated(const EmbeddingsChangeKey& key) {
    std::lock_guard lock(mu_);
    CacheEntry& e = entry(key);
    if (!e.fts_populated || key.counter >= e.fts_populated->counter) e.fts_populated = key;
  }

  DbResult<std::shared_ptr<const VectorSnapshot>> vectors(Connection& conn, const EmbeddingsChangeKey& key) {
    // Work under the lock keeps concurrent searches from loading twice; a
    // change costs the reading of its own rows only.
    std::lock_guard lock(mu_);
    CacheEntry& e = entry(key);
    for (const auto& snapshot : e.snapshots)
      if (snapshot->counter == key.counter) return snapshot;
    TRY_ASSIGN(std::shared_ptr<VectorSnapshot> next, vector_detail::follow_changes(conn, e.snapshots, key));
    if (next) {
      ++stats_.followed_changes;
    } else {
      TRY_ASSIGN(next, vector_detail::load_snapshot(conn));
      ++stats_.full_loads;
      // A full load shares nothing with the snapshots kept so far: keeping
      // them would hold several copies of every vector.
      e.snapshots.clear();
    }
    next->counter = key.counter;
    next->log_seq = key.log_seq;
    if (key.counter > e.key.counter) e.key = key;
    // Oldest first, by position in the history; the oldest goes when full.
    e.snapshots.push_back(next);
    std::stable_sort(e.snapshots.begin(), e.snapshots.end(),
                     [](const auto& a, const auto& b) { return a->counter < b->counter; });
    if (e.snapshots.size() > kSnapshotsPerDatabase) e.snapshots.erase(e.snapshots.begin());
    return std::shared_ptr<const VectorSnapshot>(std::move(next));
  }

  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

  VectorIndexStats stats() {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  CacheEntry* find(const EmbeddingsChangeKey& key) {
    for (auto& e : entries_)
      if (e.key.device == key.device && e.key.inode == key.inode) return &e;
    return nullptr;
  }

  // The entry of the key's database file, emptied when the key belongs to
  // another history (a reset, a restored file, a schema change).
  CacheEntry& entry(const EmbeddingsChangeKey& key) {
    CacheEntry* e = find(key);
    if (!e) {
      if (entries_.size() >= kCachedDatabases) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const auto& a, const auto& b) { return a.last_use < b.last_use; });
        entries_.erase(oldest);
      }
      entries_.emplace_back();
      e = &entries_.back();
      e->key = key;
    } else if (!same_history(e->key, key)) {
      *e = CacheEntry{};
      e->key = key;
    }
    e->last_use = ++clock_;
    return *e;
  }

  std::mutex mu_;
  std::vector<CacheEntry> entries_;
  std::uint64_t clock_ = 0;
  VectorIndexStats stats_;
};

}  // namespace

bool embeddings_fts_known_populated(const EmbeddingsChangeKey& key) {
  return Registry::instance().fts_populated(key);
}

void note_embeddings_fts_populated(const EmbeddingsChangeKey& key) {
  Registry::instance().note_fts_populated(key);
}

DbResult<std::shared_ptr<const VectorSnapshot>> cached_vectors(Connection& conn, const EmbeddingsChangeKey& key) {
  return Registry::instance().vectors(conn, key);
}

void clear_vector_index_cache() {
  Registry::instance().clear();
  vector_detail::clear_change_key_facts();
}

VectorIndexStats vector_index_stats() { return Registry::instance().stats(); }

}  // namespace db
