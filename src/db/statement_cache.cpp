/*
 * Lends prepared statements out of a per-handle shelf and takes them back for reuse. One global
 * map leads from handle to shelf; its mutex is held only for the map access, and the shelf's own
 * mutex then guards the entries. A kept statement travels with a shared reference to its shelf, so
 * drop can remove the shelf from the map while statements are still out.
 */
#include "db/statement_cache.hpp"

namespace db::statement_cache {
namespace {

std::mutex shelves_mutex;
std::unordered_map<sqlite3*, std::shared_ptr<StatementShelf>>& shelves() {
  static auto* map = new std::unordered_map<sqlite3*, std::shared_ptr<StatementShelf>>();  // outlives static destructors
  return *map;
}

std::shared_ptr<StatementShelf> shelf_of(sqlite3* db) {
  std::lock_guard lock(shelves_mutex);
  auto& slot = shelves()[db];
  if (!slot) slot = std::make_shared<StatementShelf>();
  return slot;
}

Taken prepare(sqlite3* db, std::string_view sql) {
  Taken out;
  out.rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &out.stmt, nullptr);
  if (out.rc != SQLITE_OK && out.stmt) {
    sqlite3_finalize(out.stmt);
    out.stmt = nullptr;
  }
  return out;
}

}  // namespace

Taken take(sqlite3* db, std::string_view sql) {
  std::shared_ptr<StatementShelf> shelf = shelf_of(db);
  std::lock_guard lock(shelf->mutex);
  auto found = shelf->entries.find(sql);
  if (found != shelf->entries.end()) {
    if (found->second.lent) return prepare(db, sql);  // the same text twice at once: the second is not kept
    found->second.lent = true;
    return Taken{SQLITE_OK, found->second.stmt, std::move(shelf)};
  }
  Taken made = prepare(db, sql);
  // A statement that is not kept leaves made.shelf empty, which tells its owner to finalize it.
  // With 64 entries a new text is not kept, and no older one makes room for it.
  if (made.rc != SQLITE_OK || !made.stmt || shelf->entries.size() >= kMaxPerHandle) return made;
  shelf->entries.emplace(std::string(sql), StatementShelf::Entry{made.stmt, true});
  made.shelf = std::move(shelf);
  return made;
}

void put_back(StatementShelf& shelf, sqlite3_stmt* stmt) noexcept {
  std::lock_guard lock(shelf.mutex);
  // Entries are keyed by text, so the statement is looked for by pointer, among at most 64
  // entries.
  for (auto it = shelf.entries.begin(); it != shelf.entries.end(); ++it) {
    if (it->second.stmt != stmt) continue;
    if (shelf.closed) {
      sqlite3_finalize(stmt);
      shelf.entries.erase(it);
      return;
    }
    // Reset at once: a statement left mid-way holds a read snapshot that
    // stops checkpoints and hides later commits from the next use.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    it->second.lent = false;
    return;
  }
  sqlite3_finalize(stmt);  // not on the shelf: finalized as any other
}

void drop(sqlite3* db) noexcept {
  // Declared ahead of the lock on its mutex, so that the mutex is unlocked before the shelf that
  // contains it can be destroyed.
  std::shared_ptr<StatementShelf> shelf;
  {
    std::lock_guard lock(shelves_mutex);
    auto found = shelves().find(db);
    if (found == shelves().end()) return;
    shelf = std::move(found->second);
    shelves().erase(found);
  }
  std::lock_guard lock(shelf->mutex);
  shelf->closed = true;
  for (auto it = shelf->entries.begin(); it != shelf->entries.end();) {
    if (it->second.lent) {
      ++it;  // finalized when given back
      continue;
    }
    sqlite3_finalize(it->second.stmt);
    it = shelf->entries.erase(it);
  }
}

// Counts statements out on loan as well as idle ones.
std::size_t kept(sqlite3* db) {
  std::shared_ptr<StatementShelf> shelf;
  {
    std::lock_guard lock(shelves_mutex);
    auto found = shelves().find(db);
    if (found == shelves().end()) return 0;
    shelf = found->second;
  }
  std::lock_guard lock(shelf->mutex);
  return shelf->entries.size();
}

}  // namespace db::statement_cache
