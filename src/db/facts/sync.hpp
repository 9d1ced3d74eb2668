// The facts store's side of keeping paired devices in step: the facts
// section a device serves ({rows, tombstones}) and the merge of a peer's
// section into this store.
//
// Sync row: the fact object (Fact::to_json) followed by proposed_by,
// proposed_at, confirmed_by, confirmed_at, reviewed_by and reviewed_at as
// stored (text or null). Tombstone: {fact_id, deleted_at} as stored. Rows
// go out with their stored values; the receiving side normalises time
// stamps (normalize_timestamp) before it compares them byte by byte.
//
// Merge rules (both devices apply them, each with its own id as "own"):
//  - a peer row newer than a local tombstone brings the fact back; one not
//    newer is ignored; a fact unknown here is inserted;
//  - equal rows (time stamps normalised, key order ignored) change nothing;
//  - otherwise the newer row wins; on equal times the row of the device with
//    the smaller id wins, so both devices keep the same one (with the same
//    content, a dispute group only one of them carries is kept);
//  - the version becomes the larger of the two, plus 1 when the content
//    (statement, fields) differs and the loser's version was not behind;
//  - a content conflict where either side is user-confirmed keeps both: the
//    loser is copied to a derived id ("fact-" + UUIDv5 of "{id}:{loser
//    device}:{loser updated_at}") in a shared dispute group ("dispute-" +
//    UUIDv5 of "dispute:{id}"), so both devices derive the same copy;
//  - a peer tombstone newer than the local row deletes it (children
//    detached); tombstones keep the later time;
//  - parents that no longer exist are cleared at the end of every merge.
//
// Peer rows must be what this store would have written: a row whose domain,
// kind, statement, fields, tags, sources or status the store's normalisers
// refuse or would change is not stored, and is counted and named in the
// stats. A local row that exists but cannot be read is never taken for
// missing: peer rows and tombstones for it are refused the same way.
//
// The whole merge runs in one write transaction on one connection: the
// comparison sees the store as it is when the merge writes, and a failure
// leaves the store as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sync_diagnostics/conflict.hpp"

namespace db::facts {

struct FactsSyncStats {
  std::uint64_t facts_inserted = 0;
  std::uint64_t facts_updated = 0;
  std::uint64_t facts_deleted = 0;
  std::uint64_t facts_status_changed = 0;
  std::uint64_t fact_conflicts = 0;
  std::uint64_t disputes_created = 0;
  std::vector<sync_diagnostics::SyncConflict> conflict_details;  // the first 10
  std::uint64_t facts_refused = 0;
  std::vector<std::string> refusals;  // "{id}: {reason}", the first 10

  // The counters in the order above, then conflict_details, facts_refused
  // and refusals.
  common::Json to_json() const;
};

// Every fact as a sync row, in storage order.
DbResult<common::Json> list_all_facts_for_sync(const std::string& db_path);
// Every tombstone {fact_id, deleted_at}, in storage order.
DbResult<common::Json> list_fact_tombstones(const std::string& db_path);
// {rows, tombstones}: the facts section a device serves.
DbResult<common::Json> facts_sync_section(const std::string& db_path);

DbResult<FactsSyncStats> merge_synced_facts(const std::string& db_path, const std::string& peer_device_id,
                                            const std::string& own_device_id, const common::Json& rows,
                                            const common::Json& tombstones);

// Writes one sync row as the fact with its id (every column replaced) and
// removes its tombstone. Values missing from the row take the defaults
// domain "career", kind "fact", status "inferred", version 1, updated_at now.
DbResult<void> apply_synced_fact(const std::string& db_path, const common::Json& row);

// "fact-" + UUIDv5 (OID name space) of "{fact id}:{device id}:{updated_at}".
std::string dispute_copy_id(const std::string& fact_id, const std::string& device_id, const std::string& updated_at);
// "dispute-" + UUIDv5 (OID name space) of "dispute:{fact id}".
std::string derived_dispute_group(const std::string& fact_id);

}  // namespace db::facts
