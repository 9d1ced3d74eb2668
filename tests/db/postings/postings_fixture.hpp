// A real encrypted database with the schema, for the job-posting tests.
#pragma once

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "db/postings/store.hpp"
#include "db/schema.hpp"
#include "../db_test_util.hpp"
#include "test_support.hpp"

namespace postings_test {

using common::Json;

// Each test builds its own object, so vault_ and the database in it start fresh. The helpers hold
// no open connection between calls.
class PostingsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::CaptureStdout quiet;
    auto r = db::initialize_schema(db());
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }
  std::string db() const { return vault_.db_path(); }
  // A failed save is recorded as a non-fatal failure and yields a null Json, so the caller runs on
  // and should expect no "posting" in the result.
  Json save(const Json& input) {
    auto r = db::postings::create_posting(db(), input, "user (desktop app)");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : Json();
  }
  std::string save_id(const Json& input) { return save(input)["posting"]["id"].get<std::string>(); }
  // A connection opened for this one query reads only what earlier calls have committed.
  std::string one(const std::string& query) {
    auto conn = db_test::open(db());
    return db_test::one(conn, query);
  }
  void sql(const std::string& statement) {
    auto conn = db_test::open(db());
    db_test::exec(conn, statement);
  }

  test_support::TempVault vault_;
};

}  // namespace postings_test
