// Document provenance as paired devices exchange it: each mark keyed by its
// path below the vault root, merged by the newer set_at with a tie going to
// "derived" (a document one device knows to be generated stays so).
//
// Sync row: {relative_path, provenance, set_by, set_at}; set_at normalised
// (facts::normalize_timestamp), a NULL one sent as the moment of export.
// Incoming rows whose path does not join safely under the root, or whose
// provenance is neither "source" nor "derived" (missing = "derived"), are
// skipped. Every incoming row is judged against the table as it was when
// the merge began; the merge runs in one write transaction.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db {

struct ProvenanceSyncStats {
  std::uint64_t rows_written = 0;
};

// By stored path; rows that cannot be read are left out.
DbResult<common::Json> list_all_provenance_for_sync(const std::string& db_path, const std::string& root);

DbResult<ProvenanceSyncStats> merge_synced_provenance(const std::string& db_path, const std::string& root,
                                                      const common::Json& rows);

}  // namespace db
