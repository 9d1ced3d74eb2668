// The statements a handle keeps prepared between uses (see
// Connection::prepare_cached). A handle's cache lives as long as the handle:
// close_handle finalizes its idle statements before closing it, so a handle
// opened later at the same address starts with none. A statement on loan when
// its handle closes is finalized when given back. The cache of a handle is
// touched only by the thread using the handle, except when a handle is closed
// under a statement still on loan; a mutex of its own covers that case.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace db {

struct StatementShelf {
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::mutex mutex;
  bool closed = false;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
};

namespace statement_cache {

// At most this many statements are kept per handle; beyond them a cached
// prepare gives a statement of its own, finalized when dropped.
inline constexpr std::size_t kMaxPerHandle = 64;

struct Taken {
  int rc = SQLITE_OK;
  sqlite3_stmt* stmt = nullptr;
  std::shared_ptr<StatementShelf> shelf;  // none: the statement is not kept
};

// The handle's statement for `sql`: the kept one when it is free, else a
// new one (kept when there is room and none is kept for the text yet).
Taken take(sqlite3* db, std::string_view sql);
// Back on its shelf, reset and with its parameters cleared; finalized when
// the shelf's handle has closed meanwhile.
void put_back(StatementShelf& shelf, sqlite3_stmt* stmt) noexcept;
// Finalizes the handle's idle statements and forgets its cache.
void drop(sqlite3* db) noexcept;
// How many statements the handle keeps (for tests).
std::size_t kept(sqlite3* db);

}  // namespace statement_cache
}  // namespace db
