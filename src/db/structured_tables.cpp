/*
 * Stores a file's sheets as rows of structured_tables, with headers and cells as JSON text, and
 * helps to interpret such cells. Writing deletes the file's earlier rows and inserts the new ones
 * in one transaction, so the old set is replaced whole or not at all. The other public functions
 * touch no database: they find a header, turn a cell into a number or display text, and build an
 * object from a row.
 */
#include "db/structured_tables.hpp"

#include <sqlite3.h>

#include "common/decimal.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "db/crypto.hpp"
#include "db/structured_tables_internal.hpp"

namespace db {
namespace {

// Compact JSON text of a value written from the pipeline's cells. Invalid
// UTF-8 inside a string is replaced rather than failing the write; any other
// failure of the writer stores the empty array.
std::string compact_json(const common::Json& value) {
  try {
    return value.dump(-1, ' ', false, common::Json::error_handler_t::replace);
  } catch (const common::Json::exception&) {
    return "[]";
  }
}

DbResult<void> replace_in_transaction(Connection& conn, const std::string& source_file,
                                      const std::vector<StructuredSheet>& sheets) {
  auto run = [&](auto&&... args) -> DbResult<void> {
    auto r = conn.execute(args...);
    if (!r) return common::Err(query_error(r.error()));
    return {};
  };
  // A savepoint inside the caller's transaction (a file's unit of work).
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return common::Err(query_error(tx.error()));
  // A TRY that returns early from here on destroys tx uncommitted, which undoes the delete and the
  // inserts made so far. An empty list of sheets just removes the file's rows.
  TRY(run("DELETE FROM structured_tables WHERE source_file = ?", source_file));
  for (const auto& sheet : sheets) {
    common::Json headers = common::Json::array();
    for (const auto& name : sheet.headers) headers.push_back(name);
    common::Json rows = common::Json::array();
    for (const auto& row : sheet.rows) rows.push_back(common::Json(row));
    TRY(run("INSERT INTO structured_tables (id, source_file, sheet_name, headers, rows, row_count) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            common::uuid_v4(), source_file, sheet.name, compact_json(headers), compact_json(rows),
            static_cast<std::int64_t>(sheet.rows.size())));
  }
  if (auto done = tx->commit(); !done) return common::Err(query_error(done.error()));
  return {};
}

}  // namespace

// The first match wins: with headers Name and NAME, looking for name gives 0.
std::optional<std::size_t> find_header(const std::vector<std::string>& headers, std::string_view name) {
  for (std::size_t i = 0; i < headers.size(); ++i)
    if (common::ascii_iequals(headers[i], name)) return i;
  return std::nullopt;
}

DbResult<void> replace_structured_tables_for_file(const std::string& db_path, const std::string& source_file,
                                                  const std::vector<StructuredSheet>& sheets) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  // A failure rolls the transaction back, so the file keeps its old sheets.
  return replace_in_transaction(conn, source_file, sheets);
}

// A "$" or "," is dropped wherever it stands: " $1,234.50 " is trimmed and cleaned to 1234.50, and
// "1,5" reads as 15. Null, booleans, arrays and objects give no number.
std::optional<double> json_cell_as_f64(const common::Json& cell) {
  if (cell.is_number()) return cell.get<double>();
  if (!cell.is_string()) return std::nullopt;
  std::string_view trimmed = common::trim(cell.get_ref<const std::string&>());
  std::string cleaned;
  cleaned.reserve(trimmed.size());
  for (char c : trimmed)
    if (c != '$' && c != ',') cleaned.push_back(c);
  return common::parse_decimal_f64(cleaned);
}

// Strings and nulls print differently by depth: at the top a string is bare and null is empty,
// while inside an array or object strings are quoted and null is spelled out, so ["a",null] prints
// as ["a",null].
std::string json_cell_display(const common::Json& cell) {
  switch (cell.type()) {
    case common::Json::value_t::null:
      return "";
    case common::Json::value_t::boolean:
      return cell.get<bool>() ? "true" : "false";
    case common::Json::value_t::string:
      return cell.get<std::string>();
    case common::Json::value_t::number_integer:
      return std::to_string(cell.get<std::int64_t>());
    case common::Json::value_t::number_unsigned:
      return std::to_string(cell.get<std::uint64_t>());
    case common::Json::value_t::number_float:
      return common::format_f64_shortest(cell.get<double>());
    case common::Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : cell) {
        if (!first) out.push_back(',');
        first = false;
        out += item.is_string() ? compact_json(item) : (item.is_null() ? "null" : json_cell_display(item));
      }
      return out + "]";
    }
    case common::Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : cell.items()) {
        if (!first) out.push_back(',');
        first = false;
        out += compact_json(common::Json(key));
        out.push_back(':');
        out += item.is_string() ? compact_json(item) : (item.is_null() ? "null" : json_cell_display(item));
      }
      return out + "}";
    }
    default:
      return compact_json(cell);
  }
}

// Keys take the header's spelling, not the one in columns. Headers A, B, C with row 1, 2 and
// columns b, c give {"B":2,"C":null}; cells beyond the headers are left out. Without columns every
// header is used, an empty list gives an empty object, and of two identical headers the later cell
// stays.
common::Json structured_row_to_object(const std::vector<std::string>& headers, const std::vector<common::Json>& row,
                                      const std::optional<std::vector<std::string>>& columns) {
  common::Json object = common::Json::object();
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string& name = headers[i];
    if (columns) {
      bool wanted = false;
      for (const auto& column : *columns)
        if (common::ascii_iequals(column, name)) {
          wanted = true;
          break;
        }
      if (!wanted) continue;
    }
    object[name] = i < row.size() ? row[i] : common::Json(nullptr);
  }
  return object;
}

}  // namespace db
