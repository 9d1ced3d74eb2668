// The table query. Steps:
//   1. open a connection; find the indexed files whose stored path contains
//      the name (LIKE), grouped by canonical path; none -> "not_found"
//   2. narrow to one file (ambiguity is a DbError)
//   3. load every stored sheet of that file's stored variants, by name;
//      none -> "not_tabular"
//   4. choose the sheet (by name, or the only one) -> else "sheet_required",
//      or an "error" naming the sheets when the named one does not exist
//   5. every column the query names (filters, columns, sort) must be one of
//      the sheet's, else an "error" naming them: a misspelt column would
//      otherwise filter everything away, return empty rows or not sort
//   6. filter in stored order; sort (stable merge sort)
//   7. aggregate all matching rows, or page them into row objects
//
// The sort order compares cells numerically when both read as numbers and
// by display bytes otherwise. That is not a consistent order when a column
// mixes numeric and other texts ("10" < "1a" < "9" < "10") or holds NaN, so
// the rows are sorted with a merge sort of our own, which finishes and keeps
// every row exactly once whatever the comparison answers; std::sort has
// undefined behaviour for such a comparison.
#include "db/structured_tables_query.hpp"

#include <cmath>

#include "common/text.hpp"
#include "db/crypto.hpp"
#include "db/source_matching.hpp"
#include "db/structured_tables.hpp"
#include "db/structured_tables_internal.hpp"

namespace db {
namespace {

using common::Json;
using Row = std::vector<Json>;

constexpr const char* kNotTabularHint =
    "No structured table data indexed for this file yet \u2014 it may predate spreadsheet support, or isn't a "
    "spreadsheet/CSV. Call reindex_file to (re-)parse it, or use fetch_document for its text content.";

constexpr double kEpsilon = 2.220446049250313e-16;

struct LoadedSheet {
  std::string name;
  std::vector<std::string> headers;
  std::vector<Row> rows;
};

const Json& cell_at(const Row& row, std::size_t index) {
  static const Json kNull = nullptr;
  return index < row.size() ? row[index] : kNull;
}

std::vector<std::string> parse_headers(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, false);
  std::vector<std::string> headers;
  if (!parsed.is_array()) return headers;
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    headers.push_back(item.get<std::string>());
  }
  return headers;
}

std::vector<Row> parse_rows(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, false);
  std::vector<Row> rows;
  if (!parsed.is_array()) return rows;
  rows.reserve(parsed.size());
  for (auto& item : parsed) {
    if (!item.is_array()) return {};
    rows.push_back(std::move(item).get<Row>());
  }
  return rows;
}

DbResult<std::vector<LoadedSheet>> load_sheets(Connection& conn, const std::vector<std::string>& variants) {
  std::string placeholders;
  for (std::size_t i = 0; i < variants.size(); ++i) placeholders += i ? ",?" : "?";
  auto stmt = conn.prepare("SELECT sheet_name, headers, rows FROM structured_tables WHERE source_file IN (" +
                           placeholders + ") ORDER BY sheet_name ASC");
  if (!stmt) return common::Err(query_error(stmt.error()));
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (auto b = stmt->bind(static_cast<int>(i + 1), variants[i]); !b) return common::Err(query_error(b.error()));
  std::vector<LoadedSheet> sheets;
  while (true) {
    auto more = stmt->step();
    if (!more) return common::Err(query_error(more.error()));
    if (!*more) break;
    LoadedSheet sheet;
    sheet.name = stmt->as_text(0).value_or("");
    sheet.headers = parse_headers(stmt->as_text(1).value_or(""));
    sheet.rows = parse_rows(stmt->as_text(2).value_or(""));
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

bool cells_equal(const Json& cell, const Json& value) {
  auto x = json_cell_as_f64(cell), y = json_cell_as_f64(value);
  if (x && y) return std::fabs(*x - *y) < kEpsilon;
  return common::ascii_iequals(json_cell_display(cell), json_cell_display(value));
}

bool filter_accepts(const std::string& op, const Json& cell, const Json& value) {
  if (op == "eq") return cells_equal(cell, value);
  if (op == "neq") return !cells_equal(cell, value);
  if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
    auto x = json_cell_as_f64(cell), y = json_cell_as_f64(value);
    if (!x || !y) return false;
    if (op == "gt") return *x > *y;
    if (op == "gte") return *x >= *y;
    if (op == "lt") return *x < *y;
    return *x <= *y;
  }
  if (op == "contains")
    return common::to_lower(json_cell_display(cell)).find(common::to_lower(json_cell_display(value))) !=
           std::string::npos;
  return false;  // an unknown operator matches no row
}

int compare_keys(const SortKey& a, const SortKey& b) {
  if (a.number && b.number) {
    if (std::isnan(*a.number) || std::isnan(*b.number)) return 0;
    return *a.number < *b.number ? -1 : (*a.number > *b.number ? 1 : 0);
  }
  const int c = a.text.compare(b.text);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// A stable merge sort of `order` (indexes into `keys`) that makes no
// assumption about the comparison: an element is taken from the right run
// only when it compares strictly before the left one, and every merge moves
// each element exactly once, so the result is always a permutation.
void merge_sort_rows(std::vector<std::size_t>& order, const std::vector<SortKey>& keys, bool ascending) {
  const std::size_t n = order.size();
  std::vector<std::size_t> buffer(n);
  auto before = [&](std::size_t right, std::size_t left) {
    const int c = compare_keys(keys[right], keys[left]);
    return ascending ? c < 0 : c > 0;
  };
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, out = lo;
      while (i < mid && j < hi) buffer[out++] = before(order[j], order[i]) ? order[j++] : order[i++];
      while (i < mid) buffer[out++] = order[i++];
      while (j < hi) buffer[out++] = order[j++];
    }
    order.swap(buffer);
  }
}

DbResult<Json> query_structured_table(const std::string& db_path, const std::string& filename,
                                      const std::optional<std::string>& sheet,
                                      const std::vector<TableFilter>& filters,
                                      const std::optional<std::vector<std::string>>& columns,
                                      const std::optional<TableSort>& sort, std::uint64_t limit,
                                      std::uint64_t offset, const std::optional<TableAggregate>& aggregate) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(SourceFileGroups groups, group_source_file_matches(conn, filename));
  if (groups.empty()) {
    Json reply = Json::object();
    reply["status"] = "not_found";
    reply["filename"] = filename;
    return reply;
  }
  TRY_ASSIGN(auto chosen, narrow_source_file_groups(groups, filename));
  const std::string& resolved = chosen.first;
  TRY_ASSIGN(std::vector<LoadedSheet> sheets, load_sheets(conn, chosen.second));

  if (sheets.empty()) {
    Json reply = Json::object();
    reply["status"] = "not_tabular";
    reply["filename"] = filename;
    reply["resolved_source_file"] = resolved;
    reply["hint"] = kNotTabularHint;
    return reply;
  }
  Json available = Json::array();
  for (const auto& s : sheets) available.push_back(s.name);

  const LoadedSheet* table = nullptr;
  if (sheet) {
    for (const auto& s : sheets)
      if (common::ascii_iequals(s.name, *sheet)) {
        table = &s;
        break;
      }
  } else if (sheets.size() == 1) {
    table = &sheets.front();
  }
  auto error_reply = [&](std::string message) {
    Json reply = Json::object();
    reply["status"] = "error";
    reply["filename"] = filename;
    reply["message"] = std::move(message);
    return reply;
  };
  if (!table && sheet) {
    std::string names;
    for (const auto& s : sheets) names += (names.empty() ? "" : ", ") + s.name;
    Json reply = error_reply("No sheet named '" + *sheet + "' in '" + resolved + "'. Its sheets are: " + names);
    reply["available_sheets"] = available;
    return reply;
  }
  if (!table) {
    Json reply = Json::object();
    reply["status"] = "sheet_required";
    reply["filename"] = filename;
    reply["resolved_source_file"] = resolved;
    reply["available_sheets"] = available;
    return reply;
  }

  auto unknown_column = [&](const std::string& name, const char* where) {
    std::string list;
    for (std::size_t h = 0; h < table->headers.size(); ++h) list += (h ? ", " : "") + table->headers[h];
    return error_reply("Unknown column '" + name + "' in " + where + ". Available columns: " + list);
  };
  std::vector<std::size_t> filter_columns;
  for (const auto& f : filters) {
    auto index = find_header(table->headers, f.column);
    if (!index) return unknown_column(f.column, "filters");
    filter_columns.push_back(*index);
  }
  if (columns)
    for (const auto& name : *columns)
      if (!find_header(table->headers, name)) return unknown_column(name, "columns");
  std::optional<std::size_t> sort_column;
  if (sort) {
    sort_column = find_header(table->headers, sort->column);
    if (!sort_column) return unknown_column(sort->column, "sort");
  }

  std::vector<std::size_t> matching;
  for (std::size_t r = 0; r < table->rows.size(); ++r) {
    bool accepted = true;
    for (std::size_t k = 0; k < filters.size() && accepted; ++k)
      accepted = filter_accepts(filters[k].op, cell_at(table->rows[r], filter_columns[k]), filters[k].value);
    if (accepted) matching.push_back(r);
  }

  if (sort_column) {
    std::vector<SortKey> keys(table->rows.size());
    for (std::size_t r : matching) {
      const Json& cell = cell_at(table->rows[r], *sort_column);
      keys[r] = {json_cell_as_f64(cell), json_cell_display(cell)};
    }
    merge_sort_rows(matching, keys, sort->ascending);
  }

  Json reply = Json::object();
  reply["status"] = "ok";
  reply["filename"] = filename;
  reply["resolved_source_file"] = resolved;
  reply["sheet"] = table->name;
  reply["available_sheets"] = available;

  if (aggregate) {
    std::vector<Row> rows;
    rows.reserve(matching.size());
    for (std::size_t r : matching) rows.push_back(table->rows[r]);
    auto result = aggregate_structured_rows(table->headers, rows, aggregate->op, aggregate->column,
                                            aggregate->group_by);
    if (auto* refusal = std::get_if<std::string>(&result)) return error_reply(*refusal);
    reply["total_matching"] = matching.size();
    Json request = Json::object();
    request["op"] = aggregate->op;
    request["column"] = aggregate->column ? Json(*aggregate->column) : Json(nullptr);
    request["group_by"] = aggregate->group_by ? Json(*aggregate->group_by) : Json(nullptr);
    reply["aggregate"] = std::move(request);
    reply["results"] = std::get<std::vector<Json>>(std::move(result));
    return reply;
  }

  Json rows = Json::array();
  for (std::uint64_t i = offset; i < matching.size() && i - offset < limit; ++i)
    rows.push_back(structured_row_to_object(table->headers, table->rows[matching[i]], columns));
  reply["headers"] = table->headers;
  reply["total_matching"] = matching.size();
  reply["returned"] = rows.size();
  reply["offset"] = offset;
  reply["limit"] = limit;
  reply["rows"] = std::move(rows);
  return reply;
}

}  // namespace db
