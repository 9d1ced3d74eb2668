// The structured table store: one row of `structured_tables` per sheet of a
// spreadsheet or CSV file, its header and rows as compact JSON text, so that
// agents can filter, sort and aggregate a table without reading it as text.
//
// Rows of one `source_file` are written only by
// replace_structured_tables_for_file, all together in one transaction (the
// file's purge deletes them with the same statement). `source_file` is kept
// exactly as the writer is given it.
//
// The three cell helpers are what the table query and the aggregation read
// cells with; they are pure and never fail.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db {

// One sheet: name, header names, rows of cell values (null, boolean, number
// or string). The one sheet record: ingestion's readers make it (as
// ingestion::TabularSheet, with the stricter shape that header says) and the
// store keeps it. A row may be shorter or longer than the header; it is
// stored as it came.
struct StructuredSheet {
  std::string name;
  std::vector<std::string> headers;
  std::vector<std::vector<common::Json>> rows;

  bool operator==(const StructuredSheet&) const = default;
};

// Replaces every stored sheet of `source_file` with `sheets` (in order), in
// one deferred transaction: on any failure the file keeps exactly the sheets
// it had. Two sheets of one call with the same name fail the whole call.
// Connection failures are the connection variant, every statement failure
// the query variant.
DbResult<void> replace_structured_tables_for_file(const std::string& db_path, const std::string& source_file,
                                                  const std::vector<StructuredSheet>& sheets);

// A cell as a number: a JSON number as a double; a string trimmed of white
// space, with every "$" and "," removed, read as a decimal literal (".5",
// "5.", "1e3", "inf", "nan" in any case); nothing for anything else.
std::optional<double> json_cell_as_f64(const common::Json& cell);

// A cell as text: "" for null, "true"/"false", a string without quotes, and
// any other value as compact JSON (integers plain, floats in their shortest
// round-trip form: "2.0", "0.5", "1e21").
std::string json_cell_display(const common::Json& cell);

// A row as an object keyed by the header names, in header order; a short
// row gives nulls and cells beyond the header are dropped. With `columns`,
// only the header names equal to one of them (ASCII case-insensitive) are
// kept; an empty list keeps none. A repeated header name keeps its first
// position and its last value.
common::Json structured_row_to_object(const std::vector<std::string>& headers, const std::vector<common::Json>& row,
                                      const std::optional<std::vector<std::string>>& columns);

}  // namespace db
