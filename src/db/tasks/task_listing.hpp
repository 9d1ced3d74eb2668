// Paged reads of `tasks` as task list entries: {tasks, total, limit, offset},
// limit and offset reported as passed. Count and page are two statements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db {

// All tasks, or those of exactly this status; due date ascending (none
// first), then newest created, then id.
DbResult<common::Json> list_tasks_page(const std::string& db_path, const std::optional<std::string>& status,
                                       std::uint64_t limit, std::uint64_t offset);

// Tasks whose title or description contains the query, letter case ignored
// with full Unicode rules on both sides; "%" and "_" in the query act as LIKE
// wildcards. Newest created first, then id.
DbResult<common::Json> search_tasks_page(const std::string& db_path, const std::string& query,
                                         std::uint64_t limit, std::uint64_t offset);

}  // namespace db
