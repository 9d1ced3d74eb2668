// Helpers shared by the structured-table store, query and aggregation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace db {


// The first header equal to `name` under ASCII case folding.
std::optional<std::size_t> find_header(const std::vector<std::string>& headers, std::string_view name);

}  // namespace db

namespace db {

// What a row is sorted by: its sort cell as a number (when it reads as one)
// and as display text.
struct SortKey {
  std::optional<double> number;
  std::string text;
};

// Sorts `order` (indexes into `keys`) stably by the table query's cell
// order, ascending or descending. The order is not consistent for mixed
// numeric and other texts or NaN; the sort still returns every index once.
void merge_sort_rows(std::vector<std::size_t>& order, const std::vector<SortKey>& keys, bool ascending);

}  // namespace db
