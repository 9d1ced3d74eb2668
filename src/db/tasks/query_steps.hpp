// Statement steps of the task, chat and feed stores. Every access-layer
// failure there is the query variant of DbError carrying SQLite's text, so
// the steps convert once here instead of at every call.
#pragma once

#include <string_view>
#include <utility>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace db::tasks_detail {

template <class T>
DbResult<T> as_query(SqlResult<T>&& result) {
  if (!result) return common::Err(query_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

inline DbResult<Statement> prepare(Connection& conn, std::string_view sql) {
  return as_query(conn.prepare(sql));
}

// Prepares, binds and runs one statement; gives the number of changed rows.
template <class... Args>
DbResult<int> execute(Connection& conn, std::string_view sql, const Args&... args) {
  return as_query(conn.execute(sql, args...));
}

inline DbResult<Transaction> begin_write(Connection& conn) {
  return as_query(Transaction::begin_immediate(conn));
}

inline DbResult<void> commit(Transaction& tx) { return as_query(tx.commit()); }

}  // namespace db::tasks_detail

// TRY for an access-layer result inside a function that gives DbResult.
#define TRY_SQL(expr) TRY(::db::tasks_detail::as_query(expr))
#define TRY_SQL_ASSIGN(lhs, expr) TRY_ASSIGN(lhs, ::db::tasks_detail::as_query(expr))
