// The fact record, its JSON object, loading facts, and how every facts
// operation opens the database and words its failures.
//
// A fact is one row of `facts` plus the derived `disputed` flag: not
// rejected, in a dispute group, and at least two non-rejected facts share
// that group. Stored JSON of the wrong shape never fails a read: bad
// `fields` read as {}, bad `tags`/`sources` as [] (tags keep only texts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::facts {

// The columns every fact read selects, in this order.
inline constexpr const char* kFactColumns =
    "id, domain, kind, statement, fields, tags, sources, status, version, parent_id, dispute_group, updated_at";

struct Fact {
  std::string id;
  std::string domain;
  std::string kind;
  std::string statement;
  common::Json fields = common::Json::object();
  std::vector<std::string> tags;
  std::vector<common::Json> sources;
  std::string status;
  std::int64_t version = 1;
  std::optional<std::string> parent_id;
  std::optional<std::string> dispute_group;
  std::string updated_at;
  bool disputed = false;

  // A row holding kFactColumns in order; `disputed` false.
  static SqlResult<Fact> from_row(const Statement& row);
  // The fact object: id, ref, domain, kind, statement, fields, do_not_alter,
  // tags, status, version, sources, parent_id, dispute_group, updated_at,
  // disputed.
  common::Json to_json() const;
  // "{id}@v{version}".
  std::string ref() const;
};

common::Json to_json(const std::vector<Fact>& facts);

DbResult<Connection> open(const std::string& db_path);
DbError query_err(const SqlError& e);
DbError err(std::string message);

// Compact JSON text of stored values; never fails on our values (invalid
// UTF-8 is replaced), kept fallible for the callers' single error path.
DbResult<std::string> to_text(const common::Json& value);
DbResult<std::string> to_text(const std::vector<std::string>& values);
DbResult<std::string> to_text(const std::vector<common::Json>& values);

// The fact with `disputed` computed; absent when no row has the id.
DbResult<std::optional<Fact>> load_fact(Connection& conn, const std::string& id);
// Every readable fact in storage order with `disputed` computed; a row that
// does not read as a fact is left out. A failed step is an error, not the
// end of the list: a silently shortened list would let the duplicate test
// miss a fact and the device merge take local facts for missing.
DbResult<std::vector<Fact>> load_all(Connection& conn);

// Order-insensitive equality of JSON objects (nested too); other values
// compare as they are.
bool same_json(const common::Json& a, const common::Json& b);

}  // namespace db::facts
