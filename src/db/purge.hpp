// Forgetting what the index derived from a file: its chunks, file-cache
// entry, spreadsheet tables, file entity ("file:<canonical path>", type
// "Data_Source") with its triples, and for a task or outcome mirror file
// ("tasks/" or "outcomes/" directly under a watch root) its concept entity.
//
// Every stored variant of the path is purged: the texts in
// `embeddings.source_file` and `file_cache.file_path` that equal the
// canonical path, or do with "\" read as "/" (also with an upper-case drive
// letter). Statements run one by one without a transaction; the first
// failure stops the purge and what ran before it stays done. Provenance,
// the timeline, job-posting links and the file on disk are left alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db {

DbResult<void> purge_file_records_conn(Connection& conn, std::string_view file_path);

// Every path the index holds anything of, as stored: chunks, a file-cache
// outcome (a file skipped for having no text has no chunks) or spreadsheet
// tables. Each path once, in no particular order.
DbResult<std::vector<std::string>> list_recorded_file_paths(const std::string& db_path);

DbResult<void> purge_file_records(const std::string& db_path, std::string_view file_path);

// Purges each path in order on one connection; the first failure is returned
// (earlier paths stay purged). Gives the number of paths.
DbResult<std::size_t> purge_files_batch(const std::string& db_path, const std::vector<std::string>& file_paths);

// Every recorded path (as list_recorded_file_paths gives them) that is
// `folder` itself or lies below it, whole components compared on canonical
// text: "/a/b" holds "/a/b" and "/a/b/c.md", never "/a/bc.md". No path for
// a folder that is empty once its trailing "/" are gone.
DbResult<std::vector<std::string>> list_recorded_paths_under(const std::string& db_path, std::string_view folder);

// Purges every recorded path that is `folder` or lies below it (see
// list_recorded_paths_under), in one transaction, leaving those for which
// `keep` (when given) holds; gives the number purged. For a folder that was
// renamed, moved away or deleted, whose own name is all that is heard of it.
DbResult<std::size_t> purge_folder_records(const std::string& db_path, std::string_view folder,
                                           const std::function<bool(const std::string&)>& keep = {});

// Paths a transaction of purge_vanished_paths purges at most, and how long
// it holds the write turn before it commits after the path in hand: an
// agent's write waits about that long behind a burst of deletions.
inline constexpr std::size_t kPurgeUnitPaths = 256;
inline constexpr auto kPurgeUnitHold = std::chrono::milliseconds(200);

// For paths that are gone (files or folders): purges what purge_file_records
// and then purge_folder_records purge for each, a group of them per
// transaction (see kPurgeUnitPaths), skipping each path for which `back`
// (when given) holds as its turn comes. Gives the number of paths purged;
// on a failure, the transactions committed before it stay done.
DbResult<std::size_t> purge_vanished_paths(const std::string& db_path, const std::vector<std::string>& paths,
                                           const std::function<bool(const std::string&)>& back = {});

// What deleting a document does to the store: purge, forget its provenance
// (silently skipped on failure) and job-posting links, then, when asked and
// the path is a regular file, delete it ("Failed to delete file from disk:
// {}"). Where the path lies is the caller's check.
DbResult<void> delete_indexed_document(const std::string& db_path, std::string_view file_path,
                                       bool remove_from_disk);

}  // namespace db
