// What the postings export and the postings merge share, on a connection
// the caller holds (the merge's transaction). Not for other modules.
#pragma once

#include <string>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/postings/sync.hpp"
#include "db/sqlite.hpp"

namespace db::postings::sync_detail {

DbResult<PostingsSyncLists> lists_on(Connection& conn, const std::string& root);
DbResult<common::Json> tombstones_on(Connection& conn);
DbResult<void> record_tombstone_on(Connection& conn, const std::string& posting_id, const std::string& deleted_at);
DbResult<void> apply_on(Connection& conn, const std::string& root, const common::Json& posting,
                        const common::Json& documents);

}  // namespace db::postings::sync_detail
