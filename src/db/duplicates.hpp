// The duplicate-file report: over the indexed files that still exist on
// disk, groups of byte-identical copies (same size and SHA-256) and groups of
// diverged versions (same parent-folder and file name, lower-cased, with
// different contents), plus the indexed paths gone from disk.
//
// Only files sharing a non-zero size with another one are read, smallest
// first, each streamed in 64 KiB blocks, until the per-call byte budget is
// spent. Hashes are cached in `file_content_hashes` under (path, modification
// text, size), so a later call takes them for free and continues where this
// one stopped; `summary.complete` says whether every needed file was read.
// The report changes nothing else. Synchronous; one connection per run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::duplicates {

// One indexed file present on disk as a regular file.
struct FileEntry {
  std::string path;      // as the index lists it
  std::string modified;  // modification-time text; empty when unavailable
  std::int64_t chunks = 0;
  std::uint64_t size = 0;
};

struct ReportContext {
  Connection* conn = nullptr;  // holds `file_content_hashes`
  std::uint64_t bytes_hashed = 0;
  std::uint64_t budget_bytes = 0;
};

// The budget callers derive from a number of mebibytes: at most 16384,
// 1024 when none is given.
std::uint64_t hash_budget_bytes(std::optional<std::uint64_t> mebibytes);

DbResult<common::Json> duplicate_report(const std::string& db_path, std::uint64_t budget_bytes);

// Hashes, groups and writes the report object. Never fails: problems with
// single files show in the counts.
common::Json build_report(const std::vector<FileEntry>& files, const std::vector<std::string>& missing,
                          const std::vector<std::string>& roots, ReportContext& ctx);

// The root that holds the path ("\" read as "/", case-insensitive, whole
// components), the longest of several (the later on a tie), as listed.
std::optional<std::string> root_of(const std::vector<std::string>& roots, std::string_view path);

}  // namespace db::duplicates
