// Queries on the stored sheets of one indexed file: filters, projection,
// sorting and paging of rows, or an aggregate over the matching rows.
//
// The reply is one JSON object whose `status` tells the agent what happened:
// "not_found", "not_tabular", "sheet_required", "error" or "ok". Storage
// failures and an ambiguous file name are DbErrors instead. Column, sheet
// and projected names match ASCII case-insensitively, the first match
// winning; operators and aggregate operations match exactly.
//
// Each call opens its own connection and only reads. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db {

struct TableFilter {
  std::string column;
  std::string op;  // "eq", "neq", "gt", "gte", "lt", "lte", "contains"
  common::Json value;
};

struct TableSort {
  std::string column;
  bool ascending = true;
};

struct TableAggregate {
  std::string op;  // "sum", "avg", "min", "max", "count"
  std::optional<std::string> column;
  std::optional<std::string> group_by;
};

DbResult<common::Json> query_structured_table(const std::string& db_path, const std::string& filename,
                                              const std::optional<std::string>& sheet,
                                              const std::vector<TableFilter>& filters,
                                              const std::optional<std::vector<std::string>>& columns,
                                              const std::optional<TableSort>& sort, std::uint64_t limit,
                                              std::uint64_t offset, const std::optional<TableAggregate>& aggregate);

// The figures of `op` over `rows` (the matching rows, in order): one
// {group, value, count} object per group of equal display text in the
// `group_by` column (one group of all rows without it), groups in byte order
// of their keys. Refuses, with the message for the agent, an unknown column
// or group column and a missing column for anything but "count".
std::variant<std::vector<common::Json>, std::string> aggregate_structured_rows(
    const std::vector<std::string>& headers, const std::vector<std::vector<common::Json>>& rows,
    const std::string& op, const std::optional<std::string>& column, const std::optional<std::string>& group_by);

}  // namespace db
