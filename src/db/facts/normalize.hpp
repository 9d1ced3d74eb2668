// The normalisers every value passes before it enters a fact, and the time
// stamps of the facts store. Each takes the raw JSON value of one argument,
// or nullptr when the caller's input has no such key (an explicit null is a
// value). Refusals are the query variant with a fixed message. White space
// is Unicode White_Space; lower-casing is the full Unicode mapping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::facts {

inline constexpr std::size_t kMaxSlugChars = 40;
inline constexpr std::size_t kMaxStatementChars = 1000;

// 1 to 40 of a-z, 0-9, "_", "-" after trimming, lower-casing and turning
// each white-space character into "_".
DbResult<std::string> normalize_slug(std::string_view name, const common::Json* value);
DbResult<std::string> normalize_statement(const common::Json* value);
DbResult<common::Json> normalize_fields(const common::Json* value);
DbResult<std::vector<std::string>> normalize_tags(const common::Json* value);
// Source objects {file, note?}; refuses a source that names a derived
// document (read from `document_provenance` on the caller's connection).
DbResult<std::vector<common::Json>> normalize_sources(Connection& conn, const common::Json* value);

// RFC 3339 UTC with three digits of fraction and "Z"; text order is time order.
std::string now_timestamp();
// A recognised date-time rewritten into that form; any other text trimmed.
std::string normalize_timestamp(std::string_view text);
// The top-level "*_at" texts of a record (or of each record of a list)
// through normalize_timestamp.
common::Json with_normalized_timestamps(const common::Json& value);
// White-space runs collapsed, lower-cased: two statements with equal keys
// are the same fact text.
std::string normalized_for_compare(std::string_view text);

// The member of an object, or nullptr when absent (or not an object).
inline const common::Json* member(const common::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace db::facts
