// A fresh encrypted database with the full schema, for the graph tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "db/schema.hpp"
#include "db_test_util.hpp"
#include "test_support.hpp"

namespace graph_test {

// GoogleTest builds a new fixture object for each test, so no test sees rows of another. A derived
// SetUp must call this one first, since its inserts need the tables.
class GraphDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = db::initialize_schema(db());
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }
  const std::string& db() const { return db_path_; }
  void exec(const std::string& sql) {
    auto conn = db_test::open(db());
    db_test::exec(conn, sql);
  }
  std::vector<std::string> rows(const std::string& sql) {
    auto conn = db_test::open(db());
    return db_test::rows(conn, sql);
  }
  std::string one(const std::string& sql) {
    auto conn = db_test::open(db());
    return db_test::one(conn, sql);
  }

  // Must stay declared above db_path_: members are initialised in declaration order, and the path
  // is taken from the vault.
  test_support::TempVault vault;
  std::string db_path_ = vault.db_path();
};

inline common::Json json(const char* text) { return common::Json::parse(text); }

}  // namespace graph_test
