// Statement helpers shared by the agent stores (scopes, tokens, access
// requests): every SQL failure there is the query variant of DbError.
#pragma once

#include <string_view>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::agent_sql {

inline DbResult<Statement> prepare(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return common::Err(query_error(stmt.error()));
  return std::move(stmt).value();
}

// For the checks of every tool call: kept prepared by the handle.
inline DbResult<Statement> prepare_cached(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return common::Err(query_error(stmt.error()));
  return std::move(stmt).value();
}

}  // namespace db::agent_sql
