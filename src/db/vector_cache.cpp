// The process-wide cache of decoded vectors: a few snapshots per database,
// brought forward through the change log by the searches that need them, or
// loaded whole by the background worker (search_catch_up.hpp) when the log
// does not reach them (see vector_index.hpp, invariant 3). One lock, never
// held while rows are read; loaded snapshots are shared read-only by
// concurrent searches.
#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "db/search_catch_up.hpp"
#include "db/search_timing.hpp"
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

// What the searches of the calling thread did to the vectors themselves.
thread_local VectorIndexStats this_thread_stats;

class Registry {
 public:
  static Registry& instance() {
    static auto* registry = new Registry();  // never destroyed: the catch-up worker uses it until exit
    return *registry;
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

  // The snapshot at `key`: one kept, or the newest kept that the change log
  // reaches brought forward by the rows changed since, read on `conn` (the
  // caller's read transaction at `key`) outside the lock, so concurrent
  // searches never wait for one another's reading. Null when none is kept
  // that the log reaches: the whole load is then left to the background
  // worker and the caller answers from the database.
  DbResult<std::shared_ptr<const VectorSnapshot>> vectors(Connection& conn, const EmbeddingsChangeKey& key,
                                                          const std::string& db_path) {
    std::vector<std::shared_ptr<const VectorSnapshot>> kept;
    {
      std::lock_guard lock(mu_);
      CacheEntry& e = entry(key);
      for (const auto& snapshot : e.snapshots)
        if (snapshot->counter == key.counter) return snapshot;
      kept = e.snapshots;
    }
    TRY_ASSIGN(std::shared_ptr<VectorSnapshot> next, vector_detail::follow_changes(conn, kept, key));
    if (!next) {
      note_search_step(kept.empty() ? "vectors: none kept" : "vectors: too far behind");
      load_in_background(key, db_path);
      return std::shared_ptr<const VectorSnapshot>();
    }
    note_search_step(fmt::format("vectors: followed {} rows", next->followed_rows));
    count_followed(next->followed_rows, false);
    return publish(key, std::move(next), false);
  }

  // On the background worker, in its read transaction at `key`: the
  // snapshot at `key` followed or loaded, and kept unless the database's
  // entry went to another history meanwhile (a reset while it read).
  DbResult<void> catch_up(Connection& conn, const EmbeddingsChangeKey& key) {
    std::vector<std::shared_ptr<const VectorSnapshot>> kept;
    {
      std::lock_guard lock(mu_);
      const CacheEntry* e = find(key);
      if (!e || !same_history(e->key, key)) return {};
      for (const auto& snapshot : e->snapshots)
        if (snapshot->counter == key.counter) return {};
      kept = e->snapshots;
    }
    TRY_ASSIGN(std::shared_ptr<VectorSnapshot> next, vector_detail::follow_changes(conn, kept, key));
    const bool loaded = !next;
    if (loaded) {
      TRY_ASSIGN(next, vector_detail::load_snapshot(conn));
    }
    if (catch_up_stopping()) return {};
    if (loaded) {
      std::lock_guard lock(mu_);
      ++stats_.full_loads;
      ++stats_.background_loads;
    } else {
      count_followed(next->followed_rows, true);
    }
    (void)publish(key, std::move(next), loaded);
    return {};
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
  void count_followed(std::size_t rows, bool background) {
    std::lock_guard lock(mu_);
    ++stats_.followed_changes;
    stats_.followed_rows += rows;
    if (background) {
      ++stats_.background_follows;
    } else {
      ++this_thread_stats.followed_changes;
      this_thread_stats.followed_rows += rows;
    }
  }

  // Keeps `next` at `key` among the entry's snapshots (oldest first, the
  // oldest going when full) and gives the one kept at that key: another
  // search may have kept one first. A full load shares nothing with the
  // snapshots kept so far: keeping them would hold several copies of every
  // vector. Nothing is kept when the entry is of another history by now.
  std::shared_ptr<const VectorSnapshot> publish(const EmbeddingsChangeKey& key, std::shared_ptr<VectorSnapshot> next,
                                                bool full_load) {
    next->counter = key.counter;
    next->log_seq = key.log_seq;
    std::lock_guard lock(mu_);
    CacheEntry* e = find(key);
    if (!e || !same_history(e->key, key)) return next;
    for (const auto& snapshot : e->snapshots)
      if (snapshot->counter == key.counter) return snapshot;
    if (full_load) e->snapshots.clear();
    if (key.counter > e->key.counter) e->key = key;
    e->snapshots.push_back(next);
    std::stable_sort(e->snapshots.begin(), e->snapshots.end(),
                     [](const auto& a, const auto& b) { return a->counter < b->counter; });
    if (e->snapshots.size() > kSnapshotsPerDatabase) e->snapshots.erase(e->snapshots.begin());
    return next;
  }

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

  static void load_in_background(const EmbeddingsChangeKey& key, const std::string& db_path);

  std::mutex mu_;
  std::vector<CacheEntry> entries_;
  std::uint64_t clock_ = 0;
  VectorIndexStats stats_;
};

void Registry::load_in_background(const EmbeddingsChangeKey& key, const std::string& db_path) {
  catch_up_in_background(CatchUpTarget{db_path, key.device, key.inode}, "vectors", [db_path](Connection& conn) {
    // The key as the worker's transaction sees it: the newest rows.
    const std::optional<EmbeddingsChangeKey> now = read_embeddings_change_key(conn, db_path);
    if (now) (void)Registry::instance().catch_up(conn, *now);
  });
}

}  // namespace

bool embeddings_fts_known_populated(const EmbeddingsChangeKey& key) {
  return Registry::instance().fts_populated(key);
}

void note_embeddings_fts_populated(const EmbeddingsChangeKey& key) {
  Registry::instance().note_fts_populated(key);
}

DbResult<std::shared_ptr<const VectorSnapshot>> cached_vectors(Connection& conn, const EmbeddingsChangeKey& key,
                                                               const std::string& db_path) {
  return Registry::instance().vectors(conn, key, db_path);
}

void clear_vector_index_cache() {
  // A load in hand would otherwise keep its vectors after the clear.
  stop_search_catch_up();
  Registry::instance().clear();
  vector_detail::clear_change_key_facts();
}

VectorIndexStats vector_index_stats() { return Registry::instance().stats(); }

VectorIndexStats vector_index_stats_of_this_thread() { return this_thread_stats; }

}  // namespace db
