/*
 * Keeps chunk rows in one process-wide `RowCache`, reached through the free functions at the end.
 * For each database, `follow` brings the kept rows to a search's change key, `find_all` looks rows
 * up at that key, and `add` stores rows read since. One mutex guards the map and the byte total,
 * and it is not held while the change log is read. Rows are handed out as shared pointers, so
 * dropping one here does not take it from a reader.
 */
#include "db/search_row_cache.hpp"

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace db {
namespace {

// Counts text lengths and the struct, not the map's own overhead. Stored rows never change, so
// removal subtracts exactly what `add` counted.
std::size_t row_bytes(const CachedChunkRow& row) {
  auto size = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
  return sizeof(CachedChunkRow) + row.chunk_id.size() + row.content.size() + size(row.source_file) +
         row.created_at.size() + size(row.title) + size(row.document_type);
}

// All rows here hold at `key`, and `bytes` is the sum of their `row_bytes`.
struct DatabaseRows {
  EmbeddingsChangeKey key;
  std::unordered_map<std::int64_t, std::shared_ptr<const CachedChunkRow>> rows;
  std::size_t bytes = 0;
};

class RowCache {
 public:
  static RowCache& instance() {
    static RowCache cache;
    return cache;
  }

  std::vector<std::shared_ptr<const CachedChunkRow>> find_all(const EmbeddingsChangeKey& key,
                                                              std::span<const std::int64_t> rowids) {
    // Slot i belongs to rowids[i] and stays null when that row is not kept.
    std::vector<std::shared_ptr<const CachedChunkRow>> found(rowids.size());
    std::lock_guard<std::mutex> lock(mutex_);
    auto db = databases_.find({key.device, key.inode});
    if (db == databases_.end() || !(db->second.key == key)) return found;
    for (std::size_t i = 0; i < rowids.size(); ++i) {
      auto row = db->second.rows.find(rowids[i]);
      if (row != db->second.rows.end()) found[i] = row->second;
    }
    return found;
  }

  void add(const EmbeddingsChangeKey& key, std::int64_t rowid, CachedChunkRow row) {
    // Measured before the row is moved from.
    const std::size_t bytes = row_bytes(row);
    // A row over the whole limit would empty the cache and still not fit.
    if (bytes > kSearchRowCacheBytes) return;
    auto shared = std::make_shared<const CachedChunkRow>(std::move(row));
    std::lock_guard<std::mutex> lock(mutex_);
    DatabaseRows& db = databases_[{key.device, key.inode}];
    // Rows of two keys must not mix, so those at another key go first. For a database just added
    // this only sets the key.
    if (!(db.key == key)) drop(db, key);
    // Empties every database, this one too, each keeping its key. The limit is 50331648 bytes:
    // with 50331000 held, a row of 1000 passes it, and `total_` ends at 1000.
    if (total_ + bytes > kSearchRowCacheBytes) {
      for (auto& [file, other] : databases_) drop(other, other.key);
    }
    auto [it, inserted] = db.rows.emplace(rowid, std::move(shared));
    // The row was already kept; counting it again would make the totals drift.
    if (!inserted) return;
    db.bytes += bytes;
    total_ += bytes;
  }

  void follow(Connection& conn, const EmbeddingsChangeKey& key) {
    EmbeddingsChangeKey held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto db = databases_.find({key.device, key.inode});
      // With no rows kept there is nothing to bring forward, and `add` sets the key when it next
      // stores one.
      if (db == databases_.end() || db->second.key == key || db->second.rows.empty()) return;
      held = db->second.key;
    }
    // The log is read outside the lock; the entries are changed only if no
    // other search moved them meanwhile.
    auto changed = embeddings_rows_changed_between(conn, held, key);
    std::lock_guard<std::mutex> lock(mutex_);
    auto db = databases_.find({key.device, key.inode});
    // The lock was released meanwhile. If the entry has gone or moved, the list read from `held`
    // no longer fits its rows.
    if (db == databases_.end() || !(db->second.key == held) || db->second.key.log_seq != held.log_seq) return;
    // A failed read and a log that cannot say are treated alike: every row may be stale.
    if (!changed || !*changed) {
      drop(db->second, key);
      return;
    }
    for (std::int64_t rowid : **changed) {
      auto row = db->second.rows.find(rowid);
      if (row == db->second.rows.end()) continue;
      const std::size_t bytes = row_bytes(*row->second);
      db->second.bytes -= bytes;
      total_ -= bytes;
      db->second.rows.erase(row);
    }
    // Set after the written rows are gone, as it declares the remaining ones valid at the new key.
    db->second.key = key;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    databases_.clear();
    total_ = 0;
  }

 private:
  // The caller holds the mutex.
  void drop(DatabaseRows& db, const EmbeddingsChangeKey& key) {
    total_ -= db.bytes;
    db.rows.clear();
    db.bytes = 0;
    db.key = key;
  }

  std::mutex mutex_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, DatabaseRows> databases_;  // by device and inode
  // Equals the sum of `bytes` over all databases.
  std::size_t total_ = 0;
};

}  // namespace

CachedChunkRow cached_row_of(std::string chunk_id, std::string content, std::optional<std::string> source_file,
                             std::string created_at) {
  CachedChunkRow row{std::move(chunk_id), std::move(content), std::move(source_file), std::move(created_at), {}, {}};
  // Reads the row's copy, since the argument has been moved from. Without a source file, title and
  // type stay empty.
  if (row.source_file) {
    row.title = search_hit_title(*row.source_file);
    row.document_type = search_document_type(*row.source_file);
  }
  return row;
}

SearchHit cached_row_hit(const CachedChunkRow& row, std::string_view search_type, std::int64_t rowid) {
  return undated_search_hit(row.chunk_id, row.content, row.source_file, row.created_at, search_type, rowid, row.title,
                            row.document_type);
}

std::vector<std::shared_ptr<const CachedChunkRow>> cached_chunk_rows(const EmbeddingsChangeKey& key,
                                                                     std::span<const std::int64_t> rowids) {
  return RowCache::instance().find_all(key, rowids);
}

void remember_chunk_row(const EmbeddingsChangeKey& key, std::int64_t rowid, CachedChunkRow row) {
  RowCache::instance().add(key, rowid, std::move(row));
}

// Must run before `cached_chunk_rows` at a new key, which otherwise finds nothing.
void follow_chunk_rows(Connection& conn, const EmbeddingsChangeKey& key) { RowCache::instance().follow(conn, key); }

void clear_search_row_cache() { RowCache::instance().clear(); }

}  // namespace db
