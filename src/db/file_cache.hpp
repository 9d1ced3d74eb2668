// The file cache: per vault file, the modification-time text and size at
// which it was last processed and whether that indexed it or skipped it.
// Keys are canonical paths; time and size are opaque values compared exactly
// (the time as text, never parsed). Each call takes a pooled connection
// (the thread's unit of work's, when one is open).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

// The one reason the ingestion records for a skipped file.
inline constexpr const char* kNoExtractableContentReason =
    "No extractable content; no chunks were indexed.";

// Records the file as indexed, replacing any earlier outcome of the path.
DbResult<void> update_file_cache(const std::string& db_path, std::string_view file_path,
                                 const std::string& last_modified, std::int64_t size);

// Records the file as skipped with `reason`, replacing any earlier outcome.
DbResult<void> update_file_cache_skipped(const std::string& db_path, std::string_view file_path,
                                         const std::string& last_modified, std::int64_t size,
                                         const std::string& reason);

// One file's outcome as the two calls above record it: skipped (with its
// reason) when `skip_reason` holds one, else indexed.
struct FileCacheRow {
  std::string file_path;
  std::string last_modified;
  std::int64_t size = 0;
  std::optional<std::string> skip_reason;
};

// Records the outcomes in their order, as the calls above would one by one
// (a later row of a path replaces an earlier), all or none, in a few
// statements: a writer that stores many files at once pays a statement for
// many rows instead of one per file.
DbResult<void> record_file_cache_rows(const std::string& db_path, const std::vector<FileCacheRow>& rows);

// True when a row exists whose time text and size both equal the given ones,
// whatever its status. No row is false; a row with a NULL time or size is a
// query error.
DbResult<bool> is_file_cache_valid(const std::string& db_path, std::string_view file_path,
                                   const std::string& last_modified, std::int64_t size);
DbResult<bool> is_file_cache_valid(Connection& conn, std::string_view file_path, const std::string& last_modified,
                                   std::int64_t size);

// The stored reason of a skipped row matching path, time and size; no value
// when there is no such row or its reason is NULL.
DbResult<std::optional<std::string>> file_cache_skip_reason(const std::string& db_path,
                                                            std::string_view file_path,
                                                            const std::string& last_modified,
                                                            std::int64_t size);
DbResult<std::optional<std::string>> file_cache_skip_reason(Connection& conn, std::string_view file_path,
                                                            const std::string& last_modified, std::int64_t size);

// Removes the row of the path, also one whose key was stored with "\".
DbResult<void> remove_file_cache(const std::string& db_path, std::string_view file_path);

// Forgets every file's outcome, so each file is processed again when next
// seen. Only `file_cache` is emptied.
DbResult<void> clear_file_cache(const std::string& db_path);

}  // namespace db
