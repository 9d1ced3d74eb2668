// Aggregation of matching table rows. Steps:
//   1. find `column`, then `group_by` (refusal: unknown column)
//   2. without `column`, only "count" is allowed (refusal)
//   3. no rows: no groups
//   4. per row: group key = display text of the group cell ("" for a short
//      row or without group_by); count the row; keep the column cell's
//      number when it reads as one
//   5. a figure other than count over a column of text and no number is a
//      refusal
//   6. per group, in byte order of the key: the figure of `op`
#include <cmath>
#include <map>

#include "db/structured_tables.hpp"
#include "db/structured_tables_internal.hpp"
#include "db/structured_tables_query.hpp"

namespace db {
namespace {

std::string unknown_column(const std::string& name, const std::vector<std::string>& headers) {
  std::string list;
  for (std::size_t i = 0; i < headers.size(); ++i) list += (i ? ", " : "") + headers[i];
  return "Unknown column '" + name + "'. Available columns: " + list;
}

struct Group {
  std::int64_t count = 0;
  std::vector<double> values;
};

std::optional<double> figure(const std::string& op, const Group& group) {
  if (op == "count") return static_cast<double>(group.count);
  if (op == "sum" || op == "avg") {
    double sum = 0;
    for (double v : group.values) sum += v;
    if (op == "sum") return sum;
    if (group.values.empty()) return std::nullopt;
    return sum / static_cast<double>(group.values.size());
  }
  if (op == "min" || op == "max") {
    if (group.values.empty()) return std::nullopt;
    double best = group.values.front();
    for (std::size_t i = 1; i < group.values.size(); ++i) {
      const double v = group.values[i];
      // A comparison with not-a-number keeps the other operand.
      if (std::isnan(best)) {
        best = v;
      } else if (!std::isnan(v) && (op == "min" ? v < best : v > best)) {
        best = v;
      }
    }
    return best;
  }
  return std::nullopt;
}

}  // namespace

std::variant<std::vector<common::Json>, std::string> aggregate_structured_rows(
    const std::vector<std::string>& headers, const std::vector<std::vector<common::Json>>& rows,
    const std::string& op, const std::optional<std::string>& column, const std::optional<std::string>& group_by) {
  std::optional<std::size_t> column_index, group_index;
  if (column) {
    column_index = find_header(headers, *column);
    if (!column_index) return unknown_column(*column, headers);
  }
  if (group_by) {
    group_index = find_header(headers, *group_by);
    if (!group_index) return unknown_column(*group_by, headers);
  }
  if (!column && op != "count") return std::string("'column' is required for sum/avg/min/max");

  std::vector<common::Json> results;
  if (rows.empty()) return results;

  static const common::Json kNull = nullptr;
  std::map<std::string, Group> groups;  // std::string compares bytes, as the key order asks
  std::size_t numbers = 0;
  std::optional<std::string> text_cell;
  for (const auto& row : rows) {
    std::string key;
    if (group_index) key = json_cell_display(*group_index < row.size() ? row[*group_index] : kNull);
    Group& group = groups[key];
    ++group.count;
    if (column_index) {
      const common::Json& cell = *column_index < row.size() ? row[*column_index] : kNull;
      if (auto number = json_cell_as_f64(cell)) {
        group.values.push_back(*number);
        ++numbers;
      } else if (!text_cell && !json_cell_display(cell).empty()) {
        text_cell = json_cell_display(cell);
      }
    }
  }
  // A sum of words is no figure: a column that holds text and not one
  // number is refused rather than answered 0.
  if (op != "count" && numbers == 0 && text_cell)
    return "Column '" + *column + "' holds text (such as '" + *text_cell + "'), not numbers; " + op +
           " needs a numeric column. Use count, or group_by this column.";

  for (const auto& [key, group] : groups) {
    common::Json result = common::Json::object();
    result["group"] = group_by ? common::Json(key) : common::Json(nullptr);
    auto value = figure(op, group);
    result["value"] = value && std::isfinite(*value) ? common::Json(*value) : common::Json(nullptr);
    result["count"] = group.count;
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace db
