// The job-postings side of keeping paired devices in step: the postings
// section a device serves ({postings, documents, tombstones}), the write of
// one peer posting with its document links, and the merge of a peer's
// section.
//
// Posting sync object: the raw columns id, company, title, url,
// posting_text, status, notes, created_by, created_at, updated_at,
// applied_at (text or null). Document link: {posting_id, relative_path (below
// the vault root, "/"-separated; the stored path itself, "\" as "/", when it
// lies outside the root), doc_type, fact_refs (parsed; [] when unreadable),
// linked_at}; the absolute path never leaves the device. Tombstone:
// {posting_id, deleted_at}.
//
// Merge rules (last writer wins, both devices alike): times are updated_at
// / deleted_at through facts::normalize_timestamp, compared byte by byte,
// missing = "" (older than all). A peer posting newer than a local
// tombstone comes back; one unknown here is inserted; equal versions
// (posting and links, times normalised) change nothing; otherwise the newer
// side wins, a tie going to the device with the smaller id, and the
// conflict is recorded. A peer tombstone newer than the local posting
// deletes it with its links; tombstones for postings unknown or already
// deleted here are stored. The local state is read once at the start.
//
// The merge runs in one write transaction: the comparisons see what it
// writes over, and a failure leaves the store as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sync_diagnostics/conflict.hpp"

namespace db::postings {

inline constexpr std::size_t kMaxSyncItems = 50000;
inline constexpr std::size_t kMaxSyncPostingTextBytes = 120000;

struct PostingsSyncLists {
  common::Json postings = common::Json::array();
  common::Json documents = common::Json::array();
};

struct PostingsSyncStats {
  std::uint64_t postings_inserted = 0;
  std::uint64_t postings_updated = 0;
  std::uint64_t postings_deleted = 0;
  std::uint64_t posting_conflicts = 0;
  std::vector<sync_diagnostics::SyncConflict> conflict_details;  // the first 10

  common::Json to_json() const;
};

// Postings by id; links by posting id, then file path. Unreadable rows are
// left out.
DbResult<PostingsSyncLists> list_all_postings_for_sync(const std::string& db_path, const std::string& root);
// By deleted_at (text order).
DbResult<common::Json> list_posting_tombstones(const std::string& db_path);
// {postings, documents, tombstones}: the section a device serves.
DbResult<common::Json> postings_sync_section(const std::string& db_path, const std::string& root);

// Inserts or overwrites one tombstone, whatever the stored date.
DbResult<void> record_posting_tombstone(const std::string& db_path, const std::string& posting_id,
                                        const std::string& deleted_at);

// Writes the peer's posting (upsert on id; status "saved", empty company or
// title when missing; updated_at normalised, now when missing), replaces its
// links by those of `documents` that join safely under `root`, and clears
// its tombstone. "missing posting id" when the posting has no text id.
DbResult<void> apply_synced_posting(const std::string& db_path, const std::string& root, const common::Json& posting,
                                    const common::Json& documents);

DbResult<PostingsSyncStats> merge_synced_postings(const std::string& db_path, const std::string& root,
                                                  const std::string& peer_device_id,
                                                  const std::string& own_device_id, const common::Json& postings,
                                                  const common::Json& documents, const common::Json& tombstones);

// A received section within bounds: at most kMaxSyncItems postings and
// documents ("postings section exceeds maximum items limit"), no text
// posting_text over kMaxSyncPostingTextBytes ("a job posting's text exceeds
// the maximum size limit"). The error text, or nothing.
std::optional<std::string> validate_postings_section(const common::Json& postings, const common::Json& documents);

}  // namespace db::postings
