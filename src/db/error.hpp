// db::DbError: the one error of every storage operation.
// Four variants, each carrying one text. `to_string_unredacted` gives the full
// text; `display` (and fmt) hides file paths, because the text reaches the UI
// and agents and paths name the user's folders.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace db {

class DbError {
 public:
  enum class Kind { Connection = 0, Query = 1, Schema = 2, ReservedEntity = 3 };

  DbError() = default;
  DbError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static DbError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static DbError query(std::string text) { return {Kind::Query, std::move(text)}; }
  static DbError schema(std::string text) { return {Kind::Schema, std::move(text)}; }
  static DbError reserved_entity(std::string id) { return {Kind::ReservedEntity, std::move(id)}; }

  Kind kind() const { return kind_; }
  // The carried text alone, without the variant's template.
  const std::string& text() const { return text_; }

  std::string to_string_unredacted() const;
  std::string display() const;
  std::string to_string() const { return display(); }
  // What an agent or the user is told: the display form, but a failed
  // statement's message alone, since "Query execution failed: " tells a
  // reader nothing the message does not.
  std::string reader_text() const;

  bool operator==(const DbError& other) const = default;

 private:
  Kind kind_ = Kind::Query;
  std::string text_;
};

// The path redaction of the display form, exposed for the other error types
// that show storage texts: paths of the vault recorded for this process are
// shown relative to it, other paths as "<path>".
std::string redact_paths(std::string_view text);
// The same with the vault folder given.
std::string redact_paths(std::string_view text, std::string_view vault_folder);

// The one mapping from an access-layer error to the query variant.
inline DbError query_error(const SqlError& e) { return DbError::query(e.display()); }
// A failed open of the database.
inline DbError connection_error(const SqlError& e) { return DbError::connection(e.display()); }

template <class T>
using DbResult = common::Result<T, DbError>;

}  // namespace db

template <>
struct fmt::formatter<db::DbError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const db::DbError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
