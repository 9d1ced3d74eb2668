/*
 * Adapts common::to_lower to SQLite's scalar-function interface: registration installs the
 * callback on one connection, and SQL run there can then call it with one argument.
 */
#include "db/tasks/unicode_lower.hpp"

#include <sqlite3.h>

#include <string>

#include "common/text.hpp"

namespace db {
namespace {

void unicode_lower_fn(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  // Read after sqlite3_value_text, which may convert the value: the count is then that of the
  // UTF-8 bytes.
  const int size = sqlite3_value_bytes(argv[0]);
  const std::string lowered = common::to_lower(std::string_view(bytes ? bytes : "", static_cast<std::size_t>(size)));
  // SQLITE_TRANSIENT makes SQLite copy the bytes, since `lowered` is destroyed on return.
  sqlite3_result_text(ctx, lowered.data(), static_cast<int>(lowered.size()), SQLITE_TRANSIENT);
}

}  // namespace

SqlResult<void> register_unicode_lower(Connection& conn) {
  const int rc = sqlite3_create_function_v2(conn.raw(), "unicode_lower", 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            unicode_lower_fn, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return common::Err(last_error(conn.raw(), rc));
  return {};
}

}  // namespace db
