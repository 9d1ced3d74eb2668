// Small helpers for the storage tests: raw SQL against a test database.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/crypto.hpp"
#include "db/sqlite.hpp"

namespace db_test {

inline db::Connection open(const std::string& path) {
  auto conn = db::crypto::open_encrypted(path);
  EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().message);
  return std::move(conn).value();
}

inline void exec(db::Connection& conn, const std::string& sql) {
  auto r = conn.execute_batch(sql);
  ASSERT_TRUE(r.ok()) << r.error().message << "\n" << sql;
}

// Every row of a query, each column as text ("NULL" for NULL), joined by "|".
inline std::vector<std::string> rows(db::Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << (stmt.ok() ? "" : stmt.error().message) << "\n" << sql;
  if (!stmt.ok()) return out;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row.ok());
    if (!row.ok() || !*row) break;
    std::string line;
    for (int c = 0; c < stmt->column_count(); ++c) {
      if (c) line += "|";
      line += stmt->as_text(c).value_or("NULL");
    }
    out.push_back(line);
  }
  return out;
}

inline std::string one(db::Connection& conn, const std::string& sql) {
  auto r = rows(conn, sql);
  return r.empty() ? "<none>" : r.front();
}

}  // namespace db_test
