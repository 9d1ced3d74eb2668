// How complete the vault's index is: the database's counts, and a walk of
// every enabled watch root that sorts each supported file into indexed (it
// has chunks under its canonical path), skipped (its skip record still holds
// the file's current time text and size) or pending. Only reads.
//
// Report keys, in order: watch_roots, indexed_files, total_chunks, entities,
// graph_triples, vault_files_on_disk, pending_count,
// files_pending_index_sample, truncated, skipped_count,
// files_skipped_index_sample, skipped_truncated, left_out, problem_count,
// status, and only when a concept file was counted or a root is a concept
// bundle: okf_bundle_detected, okf_concept_files, regular_files.
//
// `left_out` names what the index holds only in part or not at all, by
// reason, each as {count, sample (the first kLeftOutSample paths, sorted)}:
// cut_at_chunk_cap (files with kMaxChunksPerFile chunks: the rest of their
// text is not indexed), over_size_limit (files indexed by name only, too
// large to read), unreadable (files indexed by name only: their text could
// not be read), ignored_folders (folders never entered for their name),
// symlinks_not_followed, names_not_utf8 (supported files whose name is not
// UTF-8 and so cannot be indexed). `problem_count` is the number of
// unreadable files; with none pending and some problems the status is
// "incomplete".
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "db/error.hpp"

namespace ingestion {

inline constexpr std::size_t kLeftOutSample = 5;

db::DbResult<common::Json> get_index_status(const std::string& db_path);

// Why something of a vault is not in the index (beyond the skip records).
enum class LeftOut { IgnoredFolder, Symlink, NameNotUtf8, Unreadable };

// One console line the first time in the process each reason is met, naming
// that first path; the index status counts them all.
void note_left_out(LeftOut why, const std::filesystem::path& path);

// Whether a stored chunk text is the stub of a file whose text could not
// be read.
bool is_unreadable_stub(std::string_view chunk_text);

}  // namespace ingestion
