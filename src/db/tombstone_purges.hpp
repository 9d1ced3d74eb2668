// Retention of deletion markers: tasks, facts and job postings each keep a
// tombstone per deleted record for 30 days, long enough for paired devices
// to learn of the deletion; the rescan of the primary watch root drops older
// ones. Each gives the number of rows deleted. The cut-off is compared as
// text against SQLite's "YYYY-MM-DD HH:MM:SS", so a tombstone from the
// cut-off's own day stays until a later purge.
#pragma once

#include <cstddef>
#include <string>

#include "db/error.hpp"

namespace db {
DbResult<std::size_t> purge_old_task_tombstones(const std::string& db_path);
}  // namespace db

namespace db::facts {
DbResult<std::size_t> purge_old_fact_tombstones(const std::string& db_path);
}  // namespace db::facts

namespace db::postings {
DbResult<std::size_t> purge_old_posting_tombstones(const std::string& db_path);
}  // namespace db::postings
