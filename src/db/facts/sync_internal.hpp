// What the facts export and the facts merge share, on a connection the
// caller holds (the merge's transaction). Not for other modules.
#pragma once

#include <cstdint>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::facts::sync_detail {

DbResult<common::Json> list_rows_on(Connection& conn);
DbResult<common::Json> list_tombstones_on(Connection& conn);
DbResult<void> apply_on(Connection& conn, const common::Json& row);
// A row's version as a signed 64-bit integer; 1 when absent, no integer or
// out of range.
std::int64_t version_of(const common::Json& row);

}  // namespace db::facts::sync_detail
